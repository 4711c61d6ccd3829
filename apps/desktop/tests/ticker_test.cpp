// The transport ticker: its thread, its period, and a step that fails.
#include "desktop/runtime/ticker.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "tests/support/capture_log.hpp"

namespace kiv_desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the ticker on its real thread and watches it through an atomic step counter, polled here
// against a deadline. Each test stops and joins the ticker before it checks what the steps left
// behind. The condition is tried before the clock, so one that already holds succeeds whatever the
// bound.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(TransportTicker, StepsRunOnKivTickOnlyAfterTheFirstPeriod) {
  std::atomic<int> steps = 0;
  std::mutex mutex;
  std::string name;
  Clock::time_point first;
  // Taken before the ticker starts, so thread start-up can only lengthen the measured gap, never
  // make it look shorter than the period.
  const auto started = Clock::now();
  auto ticker = start_ticker([&] {
    // fetch_add gives the old value, so only the first step sees 0 and records its time and thread
    // name.
    if (steps.fetch_add(1) == 0) {
      std::lock_guard lock(mutex);
      first = Clock::now();
      char buf[16] = {};
      ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
      name = buf;
    }
  });
  ASSERT_TRUE(ticker.has_value());
  ASSERT_TRUE(wait_until([&] { return steps.load() >= 3; }));
  ticker->request_stop();
  ticker->join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(name, "kiv-tick");
  EXPECT_GE(first - started, kTickPeriod) << "the sleep comes before the first step";
}

TEST(TransportTicker, AFailingStepIsReportedOnceAndTheStepsGoOn) {
  teska_testing::ScopedCaptureLog log;
  std::atomic<int> steps = 0;
  auto ticker = start_ticker(
      [&] {
        // Counted before the throw, so reaching 20 means the ticker outlived at least 19 failures.
        steps.fetch_add(1);
        throw std::runtime_error("the engine went away");
      },
      std::chrono::milliseconds(1), std::chrono::hours(1));
  ASSERT_TRUE(ticker.has_value());
  ASSERT_TRUE(wait_until([&] { return steps.load() >= 20; })) << "a failed step must not end the ticker";
  ticker->request_stop();
  // After the join no step can add to the log while it is read.
  ticker->join();
  const auto lines = log->with_message("a transport step failed");
  ASSERT_EQ(lines.size(), 1u) << "a step failing every time must not fill the log";
  EXPECT_EQ(lines[0].field("error"), "the engine went away");
  EXPECT_EQ(lines[0].level, kiv_shared::log::Level::Warn);
}

}  // namespace
}  // namespace kiv_desktop
