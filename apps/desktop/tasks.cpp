/*
 * Runs queued functions on a small pool of worker threads. A spawn tops up the pool and queues the
 * task under one mutex, then wakes a worker, which takes the oldest task and runs it outside the
 * lock.
 */
#include "desktop/tasks.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include "shared/log.hpp"

namespace kiv_desktop {
namespace {

constexpr std::string_view kTarget = "kiv_desktop::tasks";

}  // namespace

TaskRuntime::TaskRuntime(std::size_t workers) : wanted_(workers == 0 ? 1 : workers) {}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // `workers_` is read without the lock: once `stopping_` is set, spawn refuses before it can
  // reach start_workers.
  for (auto& worker : workers_) worker.join();
}

bool TaskRuntime::start_workers() {
  // A pool that came up short is still used, and the next spawn tries again for the missing
  // workers.
  while (workers_.size() < wanted_) {
    try {
      workers_.emplace_back([this] { run_worker(); });
    } catch (const std::system_error& e) {
      kiv_shared::log::warn(kTarget, "a task worker could not be started", {{"error", e.what()}});
      break;
    }
  }
  return !workers_.empty();
}

bool TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !start_workers()) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void TaskRuntime::run_worker() {
  pthread_setname_np(pthread_self(), "kiv-task");
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Empty after the wait means stopping.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      kiv_shared::log::error(kTarget, "a task failed", {{"error", e.what()}});
    } catch (...) {
      kiv_shared::log::error(kTarget, "a task failed", {{"error", "unknown exception"}});
    }
  }
}

}  // namespace kiv_desktop
