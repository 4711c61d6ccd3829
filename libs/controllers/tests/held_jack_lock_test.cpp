// The MIDI side on a machine where a JACK client died holding the lock of JACK's metadata
// database: every `jack_client_open` waits on it for ever, JACK server or not. These run only in a
// mount namespace of their own whose /dev/shm holds such a database (the CTest entry
// kiv_controllers_tests.held_jack_lock sets it up and sets TESKA_HELD_JACK_LOCK); anywhere else
// they are skipped, since the lock would hang every JACK client of the machine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "controllers/hub.hpp"
#include "controllers/midi_backend.hpp"
#include "controllers/midi_panic.hpp"
#include "controllers/midi_worker.hpp"
#include "controllers/tests/controller_testing.hpp"
#include "tests/support/capture_log.hpp"

namespace kiv_controllers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HeldJackLock : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESKA_HELD_JACK_LOCK")) GTEST_SKIP() << "needs a /dev/shm of its own with the held lock";
  }
};

TEST_F(HeldJackLock, TheListingThePanicAndTheHubEachGoOnAtTheirBound) {
  teska_testing::ScopedCaptureLog log;
  MidiWorker worker;  // its thread stays in libjack for good

  auto started = Clock::now();
  auto ports = PlatformMidiBackend({MidiApi::Alsa, MidiApi::Jack}, &worker, 500ms).ports();
  EXPECT_LT(Clock::now() - started, 1500ms);
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error().text(), "the MIDI system did not answer within 500 ms");

  started = Clock::now();
  auto reset = PlatformPanicSink({MidiApi::Alsa, MidiApi::Jack}, &worker, 500ms).send_panic();
  EXPECT_LT(Clock::now() - started, 500ms) << "told at once while the listing is still held";
  ASSERT_FALSE(reset.has_value());

  kiv_events::EventBus bus(64);
  auto service =
      std::make_shared<ControllerService>(bus, std::make_shared<controller_testing::RecordingSink>());
  MidiHubOptions options;
  options.rescan_every = 20ms;
  options.worker = &worker;
  options.bound = 500ms;
  MidiHub hub = start_midi_hub(service, bus, options);
  const auto until = Clock::now() + 5s;
  while (!log->contains("the MIDI system did not answer; the hub asks again at every rescan") && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(log->contains("the MIDI system did not answer; the hub asks again at every rescan"));
  started = Clock::now();
  hub.stop();
  EXPECT_LT(Clock::now() - started, 1500ms);
}

TEST_F(HeldJackLock, TheProcesssOwnWorkerIsHeldToo) {
  // The shared worker, as the program uses it: the first listing is given up at its bound, the
  // next ones at once.
  auto started = Clock::now();
  auto first = PlatformMidiBackend({MidiApi::Jack}, nullptr, 300ms).ports();
  ASSERT_FALSE(first.has_value());
  EXPECT_LT(Clock::now() - started, 1s);
  started = Clock::now();
  auto second = PlatformMidiBackend({MidiApi::Jack}, nullptr, 300ms).ports();
  ASSERT_FALSE(second.has_value());
  EXPECT_LT(Clock::now() - started, 100ms);
  EXPECT_TRUE(MidiWorker::shared().stuck());
}

}  // namespace
}  // namespace kiv_controllers
