#include "tests/support/pulse_server.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "tests/support/bound_child.hpp"
#include "tests/support/services.hpp"

namespace teska_testing {

std::string with_pulse_server(const std::string& server) {
  return server.empty() ? "" : "PULSE_SERVER='" + server + "' ";
}

std::optional<std::string> pactl(const std::string& args, const std::string& server) {
  return run_command(with_pulse_server(server) + "timeout 10 pactl " + args + " 2>/dev/null");
}

PrivatePulseServer::PrivatePulseServer()
    : folder_("teska-pulse", socket_folder_base()), address_("unix:" + (folder_ / "pulse.sock").string()) {}

PrivatePulseServer::~PrivatePulseServer() {
  stop();
}

bool PrivatePulseServer::start(const std::vector<std::string>& sinks) {
  return launch(folder_ / "pulse.sock", sinks);
}

bool PrivatePulseServer::start_with_sinks_running(const std::vector<std::string>& sinks) {
  return start_with({}, sinks, sinks);
}

bool PrivatePulseServer::start_with(const std::vector<std::string>& modules, const std::vector<std::string>& running) {
  return start_with(modules, {}, running);
}

bool PrivatePulseServer::start_with(const std::vector<std::string>& modules, const std::vector<std::string>& sinks,
                                    const std::vector<std::string>& running) {
  const auto hidden = folder_ / "pulse.sock.starting";
  if (!launch(hidden, sinks)) return false;
  for (const auto& module : modules)
    if (!pactl((module.starts_with("set-") ? "" : "load-module ") + module, "unix:" + hidden.string())) return false;
  for (const auto& sink : running) {
    const pid_t keeper = spawn_process(
        bound_to_parent({"/bin/sh", "-c",
                         "exec pacat --device=" + sink +
                             " --latency-msec=20 --format=s16le --rate=48000 --channels=2 < /dev/zero"}),
        {{"PULSE_SERVER", "unix:" + hidden.string()}}, folder_ / "keepers.log");
    if (keeper > 0) keepers_.push_back(keeper);
  }
  // (A null sink asks a stream for nothing until its first idle period, two seconds, is over.)
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::error_code failed;
  std::filesystem::rename(hidden, folder_ / "pulse.sock", failed);
  return !failed;
}

bool PrivatePulseServer::launch(const std::filesystem::path& socket, const std::vector<std::string>& sinks) {
  // A server of this user's, as a desktop session runs it, with the stream memory every desktop
  // configuration loads: its database, like everything else of the server's, stays in the folder,
  // and outlives a restart of the server in it.
  std::error_code ignored;
  for (const char* sub : {"runtime", "state", "config"}) std::filesystem::create_directories(folder_ / sub, ignored);
  std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all, ignored);
  const std::string load = "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string();
  pid_ = spawn_process({"pulseaudio", "--use-pid-file=false", "--disallow-exit", "--exit-idle-time=-1",
                "--daemonize=no", "-n", "--disable-shm=true",
                "--log-target=file:" + (folder_ / "pulse.log").string(), "--load=" + load,
                "--load=module-stream-restore"},
               {{"HOME", folder_.path().string()},
                {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                {"XDG_RUNTIME_DIR", (folder_ / "runtime").string()},
                {"PULSE_RUNTIME_PATH", (folder_ / "runtime").string()},
                {"PULSE_STATE_PATH", (folder_ / "state").string()},
                // No session bus: a bus found through the display (its autolaunch) is shared by every
                // server started so, and one server there keeps the next from starting.
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                {"DISPLAY", ""}});
  if (pid_ <= 0) return false;
  start_watchdog();
  const std::string address = "unix:" + socket.string();
  // Ready once it answers; a bounded wait for start-up, not a measured time.
  for (int i = 0; i < 200; ++i) {
    if (pactl("info", address)) {
      for (const auto& sink : sinks) {
        if (!pactl("load-module module-null-sink sink_name=" + sink + " rate=48000 channels=2", address))
          return false;
      }
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A watchdog bound to this process ends the server, and removes its folder, if this process is
// killed (the server is not bound itself: the kernel would end it with the thread that started it).
// The watchdog looks once a second whether the server is still there and leaves when it is not.
void PrivatePulseServer::start_watchdog() {
  const std::string script =
      "trap 'kill -9 \"$1\"; rm -rf \"$2\"; exit' TERM; while kill -0 \"$1\" 2>/dev/null; do sleep 1; done";
  watchdog_ = spawn_process(bound_to_parent(
      {"/bin/sh", "-c", script, "teska-pulse-watchdog", std::to_string(pid_), folder_.path().string()},
      "TERM"));
}

void PrivatePulseServer::end(int signal) {
  for (const pid_t keeper : keepers_) end_child(keeper, SIGKILL);
  keepers_.clear();
  if (watchdog_ > 0) {
    ::kill(watchdog_, SIGKILL);
    ::waitpid(watchdog_, nullptr, 0);
    watchdog_ = -1;
  }
  if (pid_ <= 0) return;
  resume();
  end_child(pid_, signal);
  pid_ = -1;
  std::error_code ignored;
  std::filesystem::remove(folder_ / "pulse.sock", ignored);
}

void PrivatePulseServer::stop() {
  end(SIGTERM);
}

void PrivatePulseServer::kill() {
  end(SIGKILL);
}

void PrivatePulseServer::pause() {
  if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) paused_ = true;
}

void PrivatePulseServer::resume() {
  if (pid_ > 0 && paused_) ::kill(pid_, SIGCONT);
  paused_ = false;
}

}  // namespace teska_testing
