/*
 * Wraps std::jthread and its stop token: one function starts a named thread, and the other gives
 * its body a sleep that a stop request cuts short.
 */
#include "desktop/runtime/threads.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>

#include "shared/log.hpp"

namespace kiv_desktop {

namespace log = kiv_shared::log;

std::expected<std::jthread, std::string> start_thread(std::string name,
                                                      std::function<void(std::stop_token)> body) {
  // Covers only the failure to create the thread; what the body throws surfaces on the new thread,
  // out of reach here, hence the second try inside.
  try {
    return std::jthread([name, body = std::move(body)](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      try {
        body(std::move(stop));
      } catch (const std::exception& e) {
        log::error("kiv_desktop", "a background thread failed", {{"thread", name}, {"error", e.what()}});
      } catch (...) {
        log::error("kiv_desktop", "a background thread failed", {{"thread", name}, {"error", "unknown"}});
      }
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool pause_for(const std::stop_token& stop, std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate never holds, so a spurious wake-up resumes waiting.
  wake.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace kiv_desktop
