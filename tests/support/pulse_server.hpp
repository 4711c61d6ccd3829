// A PulseAudio server of a test's or a benchmark's own, with its own socket, that may be stopped,
// hung and started again; and pactl against any server.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace teska_testing {

// The shell prefix that points a PulseAudio client at `server`; empty for the one in PULSE_SERVER.
std::string with_pulse_server(const std::string& server);

// Runs pactl with `args` against the server in PULSE_SERVER (or `server` when given) and answers
// its output, or nothing when it fails.
std::optional<std::string> pactl(const std::string& args, const std::string& server = {});

class PrivatePulseServer {
 public:
  // A server of this user's, as a desktop session runs it (with the stream memory that remembers
  // each stream's volume and mute), keeping its socket, log and database in a folder of its own,
  // removed with it. In an isolated run (TESKA_ISOLATED) the folder is in the run's own /dev/shm,
  // which goes with the run however it ends. Should this process be killed, the server and its
  // folder go within a second.
  PrivatePulseServer();
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  // The server's process, while it runs (-1 otherwise).
  pid_t pid() const { return pid_; }
  // Starts the server and loads a stereo 48 kHz null sink of each name in `sinks`; false when it
  // would not answer. Started again after stop() or kill(), it finds what it remembered.
  bool start(const std::vector<std::string>& sinks = {"stage"});
  // The same as a desktop's server is when its clients find it: its sinks already running. (A null
  // sink of its own asks a new stream for nothing until its first idle period, two seconds, is over;
  // a stream of silence keeps each sink running, and the server answers at its address only then.)
  bool start_with_sinks_running(const std::vector<std::string>& sinks);
  // The same with `modules` (the arguments of `pactl load-module`, or a whole pactl command line
  // such as "set-default-sink pa" where it starts with "set-") set up in order, and a stream of
  // silence keeping each sink in `running` running, before it answers at its address.
  bool start_with(const std::vector<std::string>& modules, const std::vector<std::string>& running);
  void stop();
  void kill();    // SIGKILL: the server vanishes without a word to its clients
  void pause();   // SIGSTOP: the server hangs
  void resume();  // SIGCONT
  const std::string& address() const { return address_; }
  // The folder of its socket and log.
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  bool launch(const std::filesystem::path& socket, const std::vector<std::string>& sinks);
  bool start_with(const std::vector<std::string>& modules, const std::vector<std::string>& sinks,
                  const std::vector<std::string>& running);
  void start_watchdog();
  void end(int signal);

  TempDir folder_;
  std::string address_;
  pid_t pid_ = -1;
  pid_t watchdog_ = -1;
  std::vector<pid_t> keepers_;  // the streams of silence that keep the sinks running
  bool paused_ = false;
};

}  // namespace teska_testing
