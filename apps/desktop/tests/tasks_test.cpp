// The async task runtime.
#include "desktop/runtime/tasks.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/capture_log.hpp"

namespace kiv_desktop {
namespace {

// Checks the task runtime from outside, with promises and counters in place of sleeps: worker
// names, a throwing task, the queue at destruction, and destruction from a worker. Where a promise
// is never fulfilled, the test hangs rather than fails.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(TaskRuntime, RunsTasksOnNamedWorkersAndGoesOnAfterOneThrows) {
  teska_testing::ScopedCaptureLog log;
  TaskRuntime tasks(2);
  std::promise<std::string> named;
  ASSERT_TRUE(tasks.spawn([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(tasks.spawn([&] { named.set_value(thread_name()); }));
  EXPECT_EQ(named.get_future().get(), "kiv-task");
  // Both workers are still there: two tasks that wait for each other both finish.
  std::promise<void> a, b;
  // This task holds one worker until the next one runs, so a single surviving worker could wait
  // here forever.
  ASSERT_TRUE(tasks.spawn([&] {
    b.get_future().wait();
    a.set_value();
  }));
  ASSERT_TRUE(tasks.spawn([&] { b.set_value(); }));
  a.get_future().wait();
  const auto failed = log->with_message("a task failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "boom");
}

TEST(TaskRuntime, RunsWhatWasQueuedBeforeItGoes) {
  std::atomic<int> ran{0};
  {
    // The inner scope destroys the runtime before the count is read; its destructor has to finish
    // all 100 tasks on the single worker.
    TaskRuntime tasks(1);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tasks.spawn([&] { ++ran; }));
  }
  EXPECT_EQ(ran, 100);
}

TEST(TaskRuntime, ItsLastHolderMayLetGoFromInsideATask) {
  std::promise<void> gone;
  struct Owner {
    std::unique_ptr<TaskRuntime> tasks = std::make_unique<TaskRuntime>(2);
    std::promise<void>* gone = nullptr;
    ~Owner() {
      // Reset by hand so that gone is set only after the runtime's destructor has returned; left
      // to the member, it would run after set_value.
      tasks.reset();
      gone->set_value();
    }
  };
  auto owner = std::make_shared<Owner>();
  owner->gone = &gone;
  std::promise<void> gate;
  ASSERT_TRUE(owner->tasks->spawn([owner, opened = gate.get_future().share()] { opened.wait(); }));
  // The gate is still shut, so the task's copy is now the last holder.
  owner.reset();
  gate.set_value();
  // The task's end drops the last holder on the worker itself: no self-join, no hang.
  gone.get_future().wait();
}

}  // namespace
}  // namespace kiv_desktop
