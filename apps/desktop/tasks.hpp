// The program's one async task runtime: a few named worker threads that run the asynchronous IPC
// commands (those that wait on a file dialog or on a window) and the program's other background
// tasks, so that nothing long ever runs on the user-interface thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv_desktop {

// Any thread may spawn. Tasks run in no promised order and may run at the same time; nobody waits
// for one. A task that throws is logged and the worker goes on.
class TaskRuntime {
 public:
  // The workers start with the first task.
  explicit TaskRuntime(std::size_t workers = 4);
  // Runs the tasks already queued to their end, then joins the workers. Must not be called from a
  // task.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues the task. False when no worker could be started: the task is dropped unrun.
  bool spawn(std::function<void()> task);

 private:
  void run_worker();
  // Under `mutex_`.
  bool start_workers();

  const std::size_t wanted_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kiv_desktop
