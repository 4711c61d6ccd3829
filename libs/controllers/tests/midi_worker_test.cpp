// The MIDI worker, and every caller of the MIDI systems, on a MIDI system that never answers: the
// worker is held by a call that does not come back (as libjack's client opening does on a held
// metadata lock), and each caller goes on at its bound with the reason.
#include "controllers/midi_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "controllers/hub.hpp"
#include "controllers/midi_backend.hpp"
#include "controllers/midi_panic.hpp"
#include "controllers/tests/controller_testing.hpp"
#include "tests/support/capture_log.hpp"

namespace kiv_controllers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds `worker` with a call that comes back only when released (or never, when it is not).
class Held {
 public:
  explicit Held(MidiWorker& worker) {
    // Its caller gives up at once; the call goes on holding the worker.
    auto released = released_->get_future().share();
    (void)worker.run<bool>(10ms, [released] {
      released.wait();
      return true;
    });
    const auto until = Clock::now() + 5s;
    while (!worker.stuck() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  void release() { released_->set_value(); }

 private:
  std::shared_ptr<std::promise<void>> released_ = std::make_shared<std::promise<void>>();
};

TEST(MidiWorker, ACallAnswersOnTheWorkerAndWhatItThrowsIsItsText) {
  MidiWorker worker;
  EXPECT_EQ(worker.run<int>(2s, [] { return 7; }), 7);
  auto thrown = worker.run<int>(2s, []() -> int { throw std::runtime_error("no port"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), "no port");
  // Called on the worker itself, a call runs there at once.
  auto nested = worker.run<int>(2s, [&worker] { return worker.run<int>(2s, [] { return 3; }).value_or(0); });
  EXPECT_EQ(nested, 3);
}

TEST(MidiWorker, ACallThatNeverAnswersCostsItsCallerTheBoundAndLaterCallsNothing) {
  EXPECT_EQ(midi_did_not_answer(2s), "the MIDI system did not answer within 2 s");
  EXPECT_EQ(midi_did_not_answer(250ms), "the MIDI system did not answer within 250 ms");

  MidiWorker worker;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> dropped_ran{false};
  std::latch running(1);
  const auto started = Clock::now();
  auto first = std::async(std::launch::async, [&] {
    return worker.run<bool>(200ms, [released, &running] {
      running.count_down();
      released.wait();
      return true;
    });
  });
  running.wait();
  // A call queued behind it waits its own bound, and is dropped, never run, once given up.
  auto queued = worker.run<bool>(300ms, [&] {
    dropped_ran = true;
    return true;
  });
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error(), "the MIDI system did not answer within 300 ms");
  ASSERT_FALSE(first.get().has_value());
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_TRUE(worker.stuck());

  // While the first call overruns its bound, a new one is told so at once.
  const auto asked = Clock::now();
  auto refused = worker.run<bool>(2s, [] { return true; });
  EXPECT_LT(Clock::now() - asked, 100ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the MIDI system did not answer within 2 s");

  // The system answers at last: the worker takes calls again, and the dropped one never ran.
  release.set_value();
  const auto until = Clock::now() + 5s;
  while (worker.stuck() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(worker.run<int>(2s, [] { return 5; }), 5);
  EXPECT_FALSE(dropped_ran.load());
}

TEST(MidiWorker, SettlingWaitsForTheCleanUpsLeftThereButNotForACallThatNeverAnswers) {
  MidiWorker worker;
  EXPECT_TRUE(worker.settle(10ms)) << "nothing was ever queued";

  // A clean-up still running when the program ends (the last hold on what the hub served) is
  // waited for.
  std::atomic<bool> cleaned{false};
  worker.post([&cleaned] {
    std::this_thread::sleep_for(200ms);
    cleaned = true;
  });
  EXPECT_TRUE(worker.settle(2s));
  EXPECT_TRUE(cleaned.load());

  // A call that never came back is not: the answer is at once.
  Held held(worker);
  ASSERT_TRUE(worker.stuck());
  const auto asked = Clock::now();
  EXPECT_FALSE(worker.settle(2s));
  EXPECT_LT(Clock::now() - asked, 100ms);
  held.release();
}

TEST(MidiWorker, TheListingThePanicAndTheHubGoOnAtTheirBoundWhenTheSystemNeverAnswers) {
  teska_testing::ScopedCaptureLog log;
  MidiWorker worker;
  Held held(worker);  // never released: left behind, as a thread stuck in libjack is
  ASSERT_TRUE(worker.stuck());

  const auto started = Clock::now();
  PlatformMidiBackend backend({MidiApi::Jack}, &worker, 300ms);
  auto ports = backend.ports();
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error(), (MidiError{MidiError::NoAnswer{300ms}}));
  EXPECT_EQ(ports.error().text(), "the MIDI system did not answer within 300 ms");

  PlatformPanicSink panic({MidiApi::Jack}, &worker, 300ms);
  auto reset = panic.send_panic();
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error(), "the MIDI system did not answer within 300 ms");
  EXPECT_LT(Clock::now() - started, 1s) << "both are told at once while the worker is held";

  // The hub rescans, is told each time, says so once, and stops within its bound.
  auto recording = std::make_shared<controller_testing::RecordingSink>();
  kiv_events::EventBus bus(64);
  auto service = std::make_shared<ControllerService>(bus, recording);
  MidiHubOptions options;
  options.apis = {MidiApi::Jack};
  options.rescan_every = 20ms;
  options.worker = &worker;
  options.bound = 300ms;
  MidiHub hub = start_midi_hub(service, bus, options);
  const auto until = Clock::now() + 5s;
  while (!log->contains("the MIDI system did not answer; the hub asks again at every rescan") && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(log->contains("the MIDI system did not answer; the hub asks again at every rescan"));
  std::this_thread::sleep_for(100ms);  // several more rescans, each told at once
  EXPECT_EQ(log->with_message("the MIDI system did not answer; the hub asks again at every rescan").size(), 1u);
  // What the hub tells of the MIDI system is what the listing answered.
  ASSERT_TRUE(controller_testing::eventually([&] { return hub.reach().has_value(); }, 5s));
  const auto reach = hub.reach();
  ASSERT_FALSE(reach->has_value());
  EXPECT_EQ(reach->error(), ports.error()) << reach->error().text();
  const auto stopping = Clock::now();
  hub.stop();
  EXPECT_LT(Clock::now() - stopping, 1s);
  EXPECT_TRUE(log->contains("MIDI hub stopped"));
  EXPECT_FALSE(hub.running());
}

}  // namespace
}  // namespace kiv_controllers
