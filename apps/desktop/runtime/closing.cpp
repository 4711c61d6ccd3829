/*
 * Bounds shutdown with a detached timer thread that calls _exit unless `finished` is called first.
 * The timer and the watch share one State through a shared_ptr, so the thread may outlive the
 * watch. The step text sits apart in a process-wide string under its own mutex, and is read when
 * the bound has passed.
 */
#include "desktop/runtime/closing.hpp"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

constexpr std::string_view kTarget = "kiv_desktop";

std::mutex g_step_mutex;
std::string g_step = "the program";

std::string closing_step() {
  std::lock_guard lock(g_step_mutex);
  return g_step;
}

}  // namespace

void set_closing_step(std::string_view step) {
  std::lock_guard lock(g_step_mutex);
  g_step = std::string(step);
}

struct ClosingWatch::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
};

ClosingWatch::ClosingWatch(std::chrono::milliseconds bound, int code) : state_(std::make_shared<State>()) {
  try {
    std::thread([state = state_, bound, code] {
      ::pthread_setname_np(::pthread_self(), "kiv-closing");
      std::unique_lock lock(state->mutex);
      // The predicate is checked before waiting, so a `finished` that came before this thread got
      // here still ends it, and a spurious wakeup does not.
      if (state->changed.wait_for(lock, bound, [&] { return state->finished; })) return;
      lock.unlock();
      try {
        kiv_shared::log::warn(kTarget, "the program did not end within its bound; it ends now",
                              {{"bound_ms", static_cast<long long>(bound.count())}, {"closing", closing_step()}});
      } catch (...) {
      }
      // _exit skips the stdio flush and exit handlers, so buffered output would be lost without
      // this.
      std::fflush(nullptr);
      ::_exit(code);
    }).detach();
  } catch (...) {
    // No watch: the end takes what it takes.
  }
}

ClosingWatch::~ClosingWatch() {
  finished();
}

void ClosingWatch::finished() {
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
  }
  state_->changed.notify_all();
}

void end_now(int code, std::string_view why) {
  try {
    kiv_shared::log::info(kTarget, "the program ends without waiting for calls that never came back",
                          {{"why", why}});
  } catch (...) {
  }
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace kiv_desktop
