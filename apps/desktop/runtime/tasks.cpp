/*
 * Runs queued functions on a set number of threads, started by `spawn` rather than by the
 * constructor. `spawn` queues a task under the mutex and wakes one worker, which runs it with the
 * mutex released. Destruction refuses new tasks, lets the workers empty the queue, then joins
 * them.
 */
#include "desktop/runtime/tasks.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "shared/log.hpp"

namespace kiv_desktop {
namespace {

constexpr std::string_view kTarget = "kiv_desktop::tasks";

}  // namespace

struct TaskRuntime::Queue {
  const std::size_t wanted;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;

  explicit Queue(std::size_t n) : wanted(n) {}

  static void run_worker(const std::shared_ptr<Queue>& queue) {
    pthread_setname_np(pthread_self(), "kiv-task");
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(queue->mutex);
        queue->ready.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
        // Empty here means stopping; tasks queued before the stop still run first.
        if (queue->tasks.empty()) return;
        task = std::move(queue->tasks.front());
        queue->tasks.pop_front();
      }
      try {
        task();
        // What the task held goes here, still inside the guard.
        task = nullptr;
      } catch (const std::exception& e) {
        kiv_shared::log::error(kTarget, "a task failed", {{"error", e.what()}});
      } catch (...) {
        kiv_shared::log::error(kTarget, "a task failed", {{"error", "unknown exception"}});
      }
    }
  }
};

TaskRuntime::TaskRuntime(std::size_t workers) : queue_(std::make_shared<Queue>(workers == 0 ? 1 : workers)) {}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->ready.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& worker : workers_) {
    // A task may drop the last owner of the runtime, so this can run on a worker, which cannot
    // join itself. Once detached, it keeps the queue alive through its own shared_ptr.
    if (worker.get_id() == self) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

bool TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopping) return false;
    // Each call makes up missing workers: with 4 wanted and 2 started before a failure, those 2
    // serve and the next call tries for the rest.
    while (workers_.size() < queue_->wanted) {
      try {
        workers_.emplace_back([queue = queue_] { Queue::run_worker(queue); });
      } catch (const std::system_error& e) {
        kiv_shared::log::warn(kTarget, "a task worker could not be started", {{"error", e.what()}});
        break;
      }
    }
    if (workers_.empty()) return false;
    queue_->tasks.push_back(std::move(task));
  }
  queue_->ready.notify_one();
  return true;
}

}  // namespace kiv_desktop
