// The program's one async task runtime: a few named worker threads that run the asynchronous IPC
// commands (those that wait on a file dialog or on a window) and the program's other background
// tasks, so that nothing long ever runs on the user-interface thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kiv_desktop {

// Any thread may spawn. Tasks run in no promised order and may run at the same time; nobody waits
// for one. A task that throws is logged and the worker goes on.
class TaskRuntime {
 public:
  // The workers start with the first task.
  explicit TaskRuntime(std::size_t workers = 4);
  // Runs the tasks already queued to their end, then joins the workers. When the last holder lets
  // go from inside a task, that worker is left to finish on its own instead of joining itself.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues the task. False when no worker could be started: the task is dropped unrun.
  bool spawn(std::function<void()> task);

 private:
  // The queue and its lock, shared with the workers so that a worker outliving the runtime (see
  // the destructor) still has them.
  struct Queue;
  std::shared_ptr<Queue> queue_;
  std::vector<std::thread> workers_;
};

}  // namespace kiv_desktop
