#include "desktop/shell/display_hold.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace kiv_desktop::shell {

namespace {

using HoldClock = std::chrono::steady_clock;

// Between a connection the server closed unanswered and the next: a server starting itself again
// takes a few hundred milliseconds before it listens to anyone.
constexpr auto kHoldAgainAfter = std::chrono::milliseconds(50);

std::string display_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The local socket of a display named ":N" or "unix:N" (its path under /tmp/.X11-unix); empty for
// a display reached over the network, where nothing tells a server that is starting from none.
std::string display_socket_path(const std::string& display) {
  char* host = nullptr;
  int number = 0;
  if (!xcb_parse_display(display.c_str(), &host, &number, nullptr)) return {};
  const std::string_view h = host ? host : "";
  const bool local = h.empty() || h == "unix";
  std::free(host);
  return local ? "/tmp/.X11-unix/X" + std::to_string(number) : std::string();
}

bool socket_file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct XDisplayHoldState {
  std::mutex mutex;
  std::condition_variable changed;
  std::string display;
  HoldClock::time_point started = HoldClock::now();
  bool done = false;
  bool released = false;
  int hung_up = 0;  // connections the server closed before answering one
  DisplayWait result;
  xcb_connection_t* held = nullptr;

  // The hold's thread: a connection, again after each one closed unanswered, until one is answered
  // or the hold is let go.
  static void reach(const std::shared_ptr<XDisplayHoldState>& self) {
    ::pthread_setname_np(::pthread_self(), "kiv-display");
    const std::string socket = display_socket_path(self->display);
    for (;;) {
      {
        std::lock_guard lock(self->mutex);
        if (self->released) return;
      }
      // Waits as long as the server holds the connection unanswered; the caller's wait is bounded.
      xcb_connection_t* connection = xcb_connect(self->display.c_str(), nullptr);
      const bool answered = connection && xcb_connection_has_error(connection) == 0;
      std::unique_lock lock(self->mutex);
      if (answered && !self->released) {
        self->held = connection;
        self->finish(DisplayWait::Outcome::Answered);
        return;
      }
      if (connection) xcb_disconnect(connection);
      if (self->released) return;
      // Nothing listens there (or the display is not local, where a refusal says nothing more):
      // the windows' own opening says what is wrong, at once.
      if (socket.empty() || !socket_file_exists(socket)) {
        self->finish(DisplayWait::Outcome::NoServer);
        return;
      }
      ++self->hung_up;
      self->changed.wait_for(lock, kHoldAgainAfter, [&] { return self->released; });
    }
  }

  // Under the lock.
  void finish(DisplayWait::Outcome outcome) {
    result = now(outcome);
    done = true;
    changed.notify_all();
  }

  // Under the lock: where the hold stands.
  DisplayWait now(DisplayWait::Outcome outcome) const {
    DisplayWait w;
    w.outcome = outcome;
    w.display = display;
    w.waited = std::chrono::duration_cast<std::chrono::milliseconds>(HoldClock::now() - started);
    w.hung_up = hung_up;
    return w;
  }
};

class XDisplayHold final : public DisplayHold {
 public:
  explicit XDisplayHold(std::shared_ptr<XDisplayHoldState> state) : state_(std::move(state)) {}

  ~XDisplayHold() override {
    xcb_connection_t* held = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
      held = std::exchange(state_->held, nullptr);
    }
    state_->changed.notify_all();
    // Closing a connection waits on nobody.
    if (held) xcb_disconnect(held);
  }

  DisplayWait wait(std::chrono::milliseconds bound) override {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_until(lock, state_->started + bound, [&] { return state_->done; }))
      return state_->now(DisplayWait::Outcome::NotAnswered);
    return state_->result;
  }

 private:
  std::shared_ptr<XDisplayHoldState> state_;
};

}  // namespace

std::unique_ptr<DisplayHold> hold_x_display() {
  const std::string display = display_env("DISPLAY");
  if (display.empty()) return nullptr;
  // GTK opens a Wayland display first when there is one, unless asked for X.
  const std::string backend = display_env("GDK_BACKEND");
  if (!display_env("WAYLAND_DISPLAY").empty() && !backend.starts_with("x11")) return nullptr;
  return hold_x_display(display);
}

std::unique_ptr<DisplayHold> hold_x_display(std::string display) {
  auto state = std::make_shared<XDisplayHoldState>();
  state->display = std::move(display);
  try {
    std::thread([state] { XDisplayHoldState::reach(state); }).detach();
  } catch (const std::system_error&) {
    // No thread for it: the windows open the display themselves, as they would without the hold.
    std::lock_guard lock(state->mutex);
    state->finish(DisplayWait::Outcome::NoServer);
  }
  return std::make_unique<XDisplayHold>(std::move(state));
}


}  // namespace kiv_desktop::shell
