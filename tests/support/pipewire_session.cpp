/*
 * Brings up a session bus, PipeWire, WirePlumber and pipewire-pulse as child processes whose
 * sockets and settings all lie in one temporary folder. Each start is followed by a wait for the
 * socket the next step needs, except for WirePlumber, whose work shows only when the sinks are
 * listed. The pids are kept in starting order, and both the ending order and the methods that
 * pause, resume or restart the PulseAudio service depend on it.
 */
#include "tests/support/pipewire_session.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "tests/support/bound_child.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/services.hpp"

namespace teska_testing {

namespace {

namespace fs = std::filesystem;

}  // namespace

// Sockets are made below this folder, and a Unix socket path has a small fixed limit (108 bytes on
// Linux), so the length of the base counts.
PrivatePipewireSession::PrivatePipewireSession() : folder_("teska-pipewire", socket_folder_base()) {}

PrivatePipewireSession::~PrivatePipewireSession() {
  stop();
}

std::vector<std::pair<std::string, std::string>> PrivatePipewireSession::env() const {
  const fs::path runtime = folder_ / "runtime";
  const fs::path home = folder_ / "home";
  // The session bus address must match the one dbus-daemon is told to listen on in start.
  return {
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"PIPEWIRE_RUNTIME_DIR", runtime.string()},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_STATE_HOME", (home / ".local" / "state").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_ / "bus").string()},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"},
      // The service's own clients (none here) must not find another server.
      {"PULSE_SERVER", ""},
  };
}

std::string PrivatePipewireSession::tools_env() const {
  const std::string runtime = (folder_ / "runtime").string();
  // Goes in front of a shell command: the trailing space parts the assignments from it.
  return "XDG_RUNTIME_DIR='" + runtime + "' PIPEWIRE_RUNTIME_DIR='" + runtime + "' ";
}

bool PrivatePipewireSession::started(std::vector<std::string> args, const char* log) {
  const pid_t pid = spawn_process(bound_to_parent(std::move(args), "TERM"), env(), folder_ / log);
  // Only children that really started are kept, so stop has no invalid pid to signal.
  if (pid > 0) pids_.push_back(pid);
  return pid > 0;
}

void PrivatePipewireSession::pause_pulse_service() {
  // The service is the last started.
  if (!pids_.empty() && ::kill(pids_.back(), SIGSTOP) == 0) paused_ = true;
}

void PrivatePipewireSession::resume_pulse_service() {
  if (!pids_.empty() && paused_) ::kill(pids_.back(), SIGCONT);
  paused_ = false;
}

bool PrivatePipewireSession::restart_pulse_service() {
  // The service is the last started.
  if (pids_.empty()) return false;
  // Clears paused_ as well, so that the mark does not pass to the new process.
  resume_pulse_service();
  end_child(pids_.back(), SIGKILL);
  pids_.pop_back();
  const fs::path native = folder_ / "runtime" / "pulse" / "native";
  if (!started({"pipewire-pulse"}, "pipewire-pulse.log")) return false;
  // A killed service cannot remove its socket file, so the file may be the old one; an answer to
  // pactl shows that the new service is there.
  return eventually([&] { return fs::exists(native) && pactl("info", address_).has_value(); });
}

bool PrivatePipewireSession::start(const std::vector<std::string>& sinks) {
  std::error_code ignored;
  const fs::path runtime = folder_ / "runtime";
  const fs::path home = folder_ / "home";
  for (const fs::path& f : {runtime, home}) fs::create_directories(f, ignored);
  fs::permissions(runtime, fs::perms::owner_all, ignored);
  const fs::path bus = folder_ / "bus";
  // When this or a later step fails, the children already started stay in pids_ until stop or the
  // destructor ends them.
  if (!started({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus.string()}, "dbus.log") ||
      !eventually([&] { return fs::exists(bus); }))
    return false;
  if (!started({"pipewire"}, "pipewire.log") || !eventually([&] { return fs::exists(runtime / "pipewire-0"); }))
    return false;
  if (!started({"wireplumber"}, "wireplumber.log")) return false;
  const fs::path native = runtime / "pulse" / "native";
  if (!started({"pipewire-pulse"}, "pipewire-pulse.log") || !eventually([&] { return fs::exists(native); }))
    return false;
  address_ = "unix:" + native.string();
  // The socket file can exist before the service answers on it, and the sinks below need an
  // answering service.
  if (!eventually([&] { return pactl("info", address_).has_value(); })) return false;
  for (const auto& sink : sinks) {
    if (!pactl("load-module module-null-sink sink_name=" + sink + " sink_properties=device.description=" + sink +
                   " rate=48000 channels=2",
               address_))
      return false;
  }
  // The session manager takes the new sinks in its own time: ready once the server lists them.
  return eventually([&] {
    // A failed listing counts as not ready yet and is tried again.
    const auto listed = pactl("list short sinks", address_);
    if (!listed) return false;
    for (const auto& sink : sinks)
      if (listed->find(sink) == std::string::npos) return false;
    return true;
  });
}

void PrivatePipewireSession::stop() {
  // A process held by SIGSTOP does not act on SIGTERM until it is continued.
  resume_pulse_service();
  // The last started first: the PulseAudio service, the session manager, PipeWire, the bus.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) end_child(*it, SIGTERM);
  // Leaves nothing for the destructor's own stop to signal again.
  pids_.clear();
}

}  // namespace teska_testing
