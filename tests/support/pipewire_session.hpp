// PipeWire with its PulseAudio service in a session of a test's own, as most desktops run their
// sound now: its own runtime folder, home and session bus, so that nothing of the machine's is
// touched, and its stream memory (the session manager's) kept in its folder. PulseAudio clients
// reach it at address().
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace teska_testing {

class PrivatePipewireSession {
 public:
  PrivatePipewireSession();
  ~PrivatePipewireSession();
  PrivatePipewireSession(const PrivatePipewireSession&) = delete;
  PrivatePipewireSession& operator=(const PrivatePipewireSession&) = delete;

  // Starts the bus, PipeWire, its session manager and its PulseAudio service, then loads a stereo
  // 48 kHz null sink of each name in `sinks` through the PulseAudio service; false when any of them
  // would not come up (the logs in folder() say why). Call it from a thread that lives as long as
  // the session: its processes end with that thread.
  bool start(const std::vector<std::string>& sinks);
  void stop();
  // Kills the PulseAudio service (SIGKILL: its clients are told nothing) and starts it again, once it
  // is gone, answering without the sinks loaded through it (they went with it). False when it would
  // not come back.
  bool restart_pulse_service();
  // Stops the PulseAudio service (SIGSTOP: it hangs, its clients' connections stand) and lets it run
  // again (SIGCONT). PipeWire itself and its graph run on meanwhile.
  void pause_pulse_service();
  void resume_pulse_service();
  // The PulseAudio address, in the PULSE_SERVER form.
  const std::string& address() const { return address_; }
  // What a shell command line puts before a PipeWire tool (pw-cli, pw-record) for it to reach this
  // session: its runtime folder, as variables.
  std::string tools_env() const;
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempDir folder_;
  std::string address_;
  std::vector<std::pair<std::string, std::string>> env() const;
  bool started(std::vector<std::string> args, const char* log);

  std::vector<pid_t> pids_;  // in the order started
  bool paused_ = false;
};

}  // namespace teska_testing
