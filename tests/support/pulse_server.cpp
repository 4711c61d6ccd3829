#include "tests/support/pulse_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "tests/support/bound_child.hpp"
#include "tests/support/services.hpp"

extern char** environ;

namespace teska_testing {

std::string with_pulse_server(const std::string& server) {
  return server.empty() ? "" : "PULSE_SERVER='" + server + "' ";
}

std::optional<std::string> pactl(const std::string& args, const std::string& server) {
  return run_command(with_pulse_server(server) + "timeout 10 pactl " + args + " 2>/dev/null");
}

namespace {

std::filesystem::path socket_base() {
  const char* isolated = std::getenv("TESKA_ISOLATED");
  return isolated && std::string_view(isolated) == "1" ? "/dev/shm" : "/tmp";
}

// Starts the command line `args` (its program looked up in PATH): the child's process, or -1.
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

}  // namespace

PrivatePulseServer::PrivatePulseServer()
    : folder_("teska-pulse", socket_base()), address_("unix:" + (folder_ / "pulse.sock").string()) {}

PrivatePulseServer::~PrivatePulseServer() {
  stop();
}

bool PrivatePulseServer::start(const std::vector<std::string>& sinks) {
  // The "pulse" user must be able to make its socket and log here; without a pid file the server
  // runs beside the fixture's.
  std::filesystem::permissions(folder_.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const std::string load =
      "module-native-protocol-unix auth-anonymous=1 socket=" + (folder_ / "pulse.sock").string();
  pid_ = spawn({"pulseaudio", "--system", "--use-pid-file=false", "--disallow-exit", "--exit-idle-time=-1",
                "--daemonize=no", "-n", "--disable-shm=true",
                "--log-target=file:" + (folder_ / "pulse.log").string(), "--load=" + load});
  if (pid_ <= 0) return false;
  start_watchdog();
  // Ready once it answers; a bounded wait for start-up, not a measured time.
  for (int i = 0; i < 200; ++i) {
    if (pactl("info", address_)) {
      for (const auto& sink : sinks) {
        if (!pactl("load-module module-null-sink sink_name=" + sink + " rate=48000 channels=2", address_))
          return false;
      }
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The server drops to its own user on start, which clears a request to end it with this process;
// so a watchdog bound to this process ends it, and removes its folder, if this process is killed.
// The watchdog looks once a second whether the server is still there and leaves when it is not.
void PrivatePulseServer::start_watchdog() {
  const std::string script =
      "trap 'kill -9 \"$1\"; rm -rf \"$2\"; exit' TERM; while kill -0 \"$1\" 2>/dev/null; do sleep 1; done";
  watchdog_ = spawn(bound_to_parent(
      {"/bin/sh", "-c", script, "teska-pulse-watchdog", std::to_string(pid_), folder_.path().string()},
      "TERM"));
}

void PrivatePulseServer::end(int signal) {
  if (watchdog_ > 0) {
    ::kill(watchdog_, SIGKILL);
    ::waitpid(watchdog_, nullptr, 0);
    watchdog_ = -1;
  }
  if (pid_ <= 0) return;
  resume();
  ::kill(pid_, signal);
  // A server that does not end within its bound is killed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
