// The MIDI side on a machine where a JACK client died holding the lock of JACK's metadata
// database while the JACK server ran: every `jack_client_open` waits on it for ever. These run only
// in a mount namespace of their own whose /dev/shm holds such a database (the CTest entry
// kiv_controllers_tests.held_jack_lock sets it up and sets TESKA_HELD_JACK_LOCK); anywhere else
// they are skipped, since the lock would hang every JACK client of the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "controllers/hub.hpp"
#include "controllers/jack_client.hpp"
#include "controllers/midi_backend.hpp"
#include "controllers/midi_panic.hpp"
#include "controllers/midi_worker.hpp"
#include "controllers/tests/controller_testing.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/jack_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace kiv_controllers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HeldJackLock : public testing::Test {
 protected:
  // A server runs: a server started on the held database would wait on its lock too, before it
  // listens. So it starts on a database of its own, and the held one is put in its place once the
  // server listens, as when a client dies holding the lock under a running server.
  static void SetUpTestSuite() {
    if (!std::getenv("TESKA_HELD_JACK_LOCK")) return;
    namespace fs = std::filesystem;
    const fs::path held = "/dev/shm/jack_db-" + std::to_string(::getuid());
    const fs::path aside = "/dev/shm/teska-held-jack-db";
    fs::rename(held, aside);
    server_ = new teska_testing::PrivateJackServer();
    ::setenv("JACK_DEFAULT_SERVER", server_->name().c_str(), 1);
    started_ = server_->start() && controller_testing::eventually([] { return detail::jack_server_listening(); }, 20s);
    fs::remove_all(held);
    fs::rename(aside, held);
  }

  void SetUp() override {
    if (!std::getenv("TESKA_HELD_JACK_LOCK")) GTEST_SKIP() << "needs a /dev/shm of its own with the held lock";
    ASSERT_TRUE(started_) << server_->log();
  }

  // Left to the end of the process: clients of it stay in libjack for good.
  static inline teska_testing::PrivateJackServer* server_ = nullptr;
  static inline bool started_ = false;
};

TEST_F(HeldJackLock, WithoutAServerNothingWaitsOnTheLock) {
  // No client is asked of a server that does not listen, so the lock is never reached.
  MidiWorker worker;
  teska_testing::ScopedEnv nobody("JACK_DEFAULT_SERVER", "teska-nobody-held");
  const auto started = Clock::now();
  auto ports = PlatformMidiBackend({MidiApi::Jack}, &worker, 500ms).ports();
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error().text(), "No MIDI system: JACK is not running");
  EXPECT_TRUE(PlatformPanicSink({MidiApi::Jack}, &worker, 500ms).send_panic().has_value());
  EXPECT_LT(Clock::now() - started, 500ms);
  EXPECT_FALSE(worker.stuck());
}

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
