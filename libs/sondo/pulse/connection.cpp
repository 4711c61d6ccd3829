/*
 * Drives a PulseAudio context on a main loop that runs only while a caller pumps it, so replies
 * and callbacks arrive on the thread inside a wait. start creates the loop and context and begins
 * connecting; open adds a wait until the context is ready. Every blocking wait goes through
 * run_until, which alternates between testing its condition and running one iterate pass. Errors
 * travel as PulseAudio codes, with 0 for success.
 */
#include "sondo/pulse/connection.hpp"

#include <pulse/def.h>
#include <pulse/error.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <climits>

namespace sondo::pulse {

bool iterate(pa_mainloop* mainloop, Clock::time_point deadline) noexcept {
  // A passed deadline gives a negative count, clamped to 0 for a pass that doesn't block, since
  // the loop takes a negative timeout as no limit. With 1500.7 µs left, the cast truncates to 1500
  // and the pass waits at most 1501.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  // Round up, so that a loop woken just before its deadline does not spin.
  const int timeout_us = static_cast<int>(std::clamp<long long>(left + 1, 0, INT_MAX));
  if (::pa_mainloop_prepare(mainloop, timeout_us) < 0) return false;
  if (::pa_mainloop_poll(mainloop) < 0) return false;
  return ::pa_mainloop_dispatch(mainloop) >= 0;
}

std::expected<std::unique_ptr<Connection>, int> Connection::open(const std::string& server,
                                                                 const char* client_name,
                                                                 Clock::time_point deadline) {
  auto connection = start(server, client_name);
  if (!connection) return connection;
  if (int code = (*connection)->run_until(deadline, [&c = **connection] { return c.ready(); }); code != 0)
    return std::unexpected(code);
  return connection;
}

bool Connection::ready() const noexcept {
  return ::pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::expected<std::unique_ptr<Connection>, int> Connection::start(const std::string& server,
                                                                  const char* client_name) {
  pa_mainloop* mainloop = ::pa_mainloop_new();
  if (!mainloop) return std::unexpected(PA_ERR_INTERNAL);
  pa_context* context = ::pa_context_new(::pa_mainloop_get_api(mainloop), client_name);
  if (!context) {
    ::pa_mainloop_free(mainloop);
    return std::unexpected(PA_ERR_INTERNAL);
  }
  // From here the destructor releases both objects, so later failures need no cleanup by hand.
  std::unique_ptr<Connection> connection(new Connection(mainloop, context));
  if (::pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
    return std::unexpected(connection->last_error());
  return connection;
}

// Callbacks go first, so that disconnecting can't call into their owners. The context goes before
// the loop whose API it uses.
Connection::~Connection() {
  ::pa_context_set_state_callback(context_, nullptr, nullptr);
  ::pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  ::pa_context_disconnect(context_);
  ::pa_context_unref(context_);
  ::pa_mainloop_free(mainloop_);
}

int Connection::last_error() const noexcept {
  int code = ::pa_context_errno(context_);
  return code != 0 ? code : PA_ERR_UNKNOWN;
}

// States on the way to ready count as good, so run_until keeps waiting while a connection is being
// set up.
int Connection::failure() const noexcept {
  auto state = ::pa_context_get_state(context_);
  if (PA_CONTEXT_IS_GOOD(state)) return 0;
  int code = ::pa_context_errno(context_);
  // A connection the server closed without a word has simply gone.
  return code != 0 ? code : PA_ERR_CONNECTIONTERMINATED;
}

void Connection::handle_pending() noexcept {
  // A few passes without waiting take in what the server has sent, including a hang-up.
  for (int i = 0; i < 4; ++i)
    if (::pa_mainloop_iterate(mainloop_, 0, nullptr) <= 0) break;
}

int Connection::run_until(Clock::time_point deadline, const std::function<bool()>& done) {
  for (;;) {
    // Tested before failure, so a condition already met counts as success even if the connection
    // has since dropped.
    if (done()) return 0;
    if (int code = failure()) return code;
    if (Clock::now() >= deadline) {
      // The answer may have come while this thread was not running: take in what is there first.
      handle_pending();
      if (done()) return 0;
      if (int code = failure()) return code;
      return PA_ERR_TIMEOUT;
    }
    if (!iterate(mainloop_, deadline)) return PA_ERR_INTERNAL;
  }
}

// Relaxed order suffices because the flag guards no other data. After a time-out, bound turns 2000
// ms into 250 but leaves 100 alone.
void ServerSilence::note(int code) noexcept {
  silent_.store(code == PA_ERR_TIMEOUT, std::memory_order_relaxed);
}

int Connection::wait(pa_operation* operation, Clock::time_point deadline) {
  // last_error never returns 0, so a null operation can't pass for success.
  if (!operation) return last_error();
  int code = run_until(deadline,
                       [operation] { return ::pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  if (code != 0) ::pa_operation_cancel(operation);
  ::pa_operation_unref(operation);
  return code;
}

}  // namespace sondo::pulse
