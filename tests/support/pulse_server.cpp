#include "tests/support/pulse_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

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
  std::vector<std::string> args{"pulseaudio",
                                "--system",
                                "--use-pid-file=false",
                                "--disallow-exit",
                                "--exit-idle-time=-1",
                                "--daemonize=no",
                                "-n",
                                "--disable-shm=true",
                                "--log-target=file:" + (folder_ / "pulse.log").string(),
                                "--load=" + load};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return false;
  }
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

void PrivatePulseServer::stop() {
  if (pid_ <= 0) return;
  resume();
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  std::error_code ignored;
  std::filesystem::remove(folder_ / "pulse.sock", ignored);
}

void PrivatePulseServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  paused_ = false;
  std::error_code ignored;
  std::filesystem::remove(folder_ / "pulse.sock", ignored);
}

void PrivatePulseServer::pause() {
  if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) paused_ = true;
}

void PrivatePulseServer::resume() {
  if (pid_ > 0 && paused_) ::kill(pid_, SIGCONT);
  paused_ = false;
}

}  // namespace teska_testing
