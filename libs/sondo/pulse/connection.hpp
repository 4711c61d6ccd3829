// One connection to the server on its own main loop, driven by whichever thread holds it (never two
// at once). Every wait takes a deadline.
#pragma once

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace sondo::pulse {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  // Connects to `server` (empty: the usual server), never spawning one. Fails with the server's
  // error code, or PA_ERR_TIMEOUT when the deadline passes first.
  static std::expected<std::unique_ptr<Connection>, int> open(const std::string& server,
                                                              const char* client_name,
                                                              Clock::time_point deadline);
  // Starts connecting without waiting: the connection is up once `ready` (run_until with it).
  // Fails at once only when the attempt cannot even begin.
  static std::expected<std::unique_ptr<Connection>, int> start(const std::string& server,
                                                               const char* client_name);
  bool ready() const noexcept;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_context* context() const noexcept { return context_; }
  pa_mainloop* mainloop() const noexcept { return mainloop_; }

  // 0 while the connection is good, else the code it failed with.
  int failure() const noexcept;
  // The code of the last failed call on this connection (PA_ERR_UNKNOWN when the server gave none).
  int last_error() const noexcept;
  // Handles whatever the server has sent so far, without waiting.
  void handle_pending() noexcept;

  // Runs the loop until `done` answers true (0), the connection fails (its code) or the deadline
  // passes (PA_ERR_TIMEOUT).
  int run_until(Clock::time_point deadline, const std::function<bool()>& done);
  // Waits for `operation` (taken over) to finish. On failure or time-out it is cancelled, so its
  // callback never runs afterwards. Null stands for a call that failed at once.
  int wait(pa_operation* operation, Clock::time_point deadline);

 private:
  Connection(pa_mainloop* mainloop, pa_context* context) noexcept : mainloop_(mainloop), context_(context) {}

  pa_mainloop* mainloop_;
  pa_context* context_;
};

// Whether the server let a question go unanswered past its bound, and has not answered since. Until
// it answers again every call gives it a short bound only: a server that hangs (stopped, or stuck)
// then costs each caller a moment rather than the whole bound, so a start on a hung server waits
// for it once, and a press of Play fails at once instead of hanging. Any thread.
class ServerSilence {
 public:
  // How long a call may wait on the server now, at most `full`.
  std::chrono::milliseconds bound(std::chrono::milliseconds full) const noexcept {
    return silent_.load(std::memory_order_relaxed) ? std::min(full, kWhileSilent) : full;
  }
  // The outcome of a call: the server's code, or 0 when it answered. Only a time-out makes it
  // silent; any answer (a refusal too) ends the silence.
  void note(int code) noexcept;
  bool silent() const noexcept { return silent_.load(std::memory_order_relaxed); }

  // Long enough for a server that merely woke up to answer a question or two.
  static constexpr std::chrono::milliseconds kWhileSilent{250};

 private:
  std::atomic<bool> silent_{false};
};

// One pass of the main loop: waits for server traffic or a wake-up at most until `deadline`.
// Answers false when the loop can no longer wait.
bool iterate(pa_mainloop* mainloop, Clock::time_point deadline) noexcept;

}  // namespace sondo::pulse
