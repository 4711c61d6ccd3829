// The event bridge: every envelope to the windows in order, the lag report, and the recovery
// outcome told again to a page that started listening after it.
#include "desktop/ipc/bridge.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>

#include "events/event.hpp"
#include "tests/support/capture_log.hpp"

namespace kiv_desktop {
namespace {

using Clock = std::chrono::steady_clock;

struct Emitted {
  std::string label;  // "" for every window
  std::string event;
  std::string payload;
};

// Takes the place of the real windows and records what the bridge sends. The callbacks hold a
// pointer to this object, so it is declared before the bridge in each test and is destroyed after
// it.
class Windows {
 public:
  EventBridge::Emit emit() {
    return [this](std::string_view event, std::span<const std::string> payloads) {
      {
        // The size is recorded before the payloads, so once wait_for has counted the payloads
        // their batch is in the list too. The lock ends with this block because add() takes the
        // same mutex, which cannot be locked twice by one thread.
        std::lock_guard lock(mutex_);
        batches_.push_back(payloads.size());
      }
      for (const auto& payload : payloads) add({"", std::string(event), payload});
    };
  }
  EventBridge::EmitTo emit_to() {
    return [this](std::string_view label, std::string_view event, std::string_view payload) {
      // The arguments are views, so they are copied into strings that last beyond the call.
      add({std::string(label), std::string(event), std::string(payload)});
    };
  }
  // Answers a copy, so a test can index into it while the bridge goes on adding.
  std::vector<Emitted> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // How many envelopes each delivery to every window carried.
  std::vector<std::size_t> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  // Returns as soon as at least `count` envelopes are there, or false after ten seconds. It does
  // not show that no more will follow.
  bool wait_for(std::size_t count) const {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (seen().size() < count) {
      if (Clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  void add(Emitted e) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(e));
  }
  // Mutable because the const readers lock it as well.
  mutable std::mutex mutex_;
  std::vector<Emitted> seen_;
  std::vector<std::size_t> batches_;
};

kiv_events::PlaybackPositionChanged position(const kiv_shared::SongId& song, std::uint64_t frame) {
  return {song, kiv_shared::Frames{frame}, kiv_shared::Frames{480000}};
}

// rfind with position 0 compares only the start of the payload, and the comma after the number
// keeps 1 from matching 12.
bool numbered_from_zero(const std::vector<Emitted>& seen) {
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i].payload.rfind("{\"sequence\":" + std::to_string(i) + ",", 0) != 0) return false;
  return true;
}

TEST(EventBridge, EveryEnvelopeGoesToEveryWindowInPublishingOrder) {
  kiv_events::EventBus bus(64);
  Windows windows;
  auto bridge = EventBridge::start(bus.subscribe(), windows.emit(), windows.emit_to());
  ASSERT_TRUE(bridge);
  // Twenty changes and the recovery make 21 envelopes, well within the bus's 64, so none is
  // dropped before the bridge reads it.
  for (int i = 0; i < 20; ++i) bus.publish(kiv_events::ProjectChanged{});
  bus.publish(kiv_events::RecoveryCompleted{true});
  ASSERT_TRUE(windows.wait_for(21));
  const auto seen = windows.seen();
  for (std::size_t i = 0; i < 21; ++i) {
    EXPECT_EQ(seen[i].label, "");
    EXPECT_EQ(seen[i].event, "engine://event");
    EXPECT_EQ(seen[i].payload.rfind("{\"sequence\":" + std::to_string(i) + ",\"at\":", 0), 0u) << seen[i].payload;
  }
  EXPECT_NE(seen[20].payload.find(R"("event":{"type":"RecoveryCompleted","restored":true})"), std::string::npos)
      << seen[20].payload;
}

TEST(EventBridge, PositionsTravelInThreesAndAnyOtherEventTakesThemAlongAtOnce) {
  kiv_events::EventBus bus(64);
  Windows windows;
  auto bridge = EventBridge::start(bus.subscribe(), windows.emit(), windows.emit_to());
  ASSERT_TRUE(bridge);
  const auto song = kiv_shared::SongId::generate();
  // A lone position goes once it has waited its while, and not before.
  const auto published = Clock::now();
  // The clock is read before publishing, so the measured time covers the whole hold and cannot
  // come out shorter than it.
  bus.publish(position(song, 0));
  ASSERT_TRUE(windows.wait_for(1));
  EXPECT_GE(Clock::now() - published, kPositionHold);
  // Two positions and a pause: the three go together, in their order, as the pause is published.
  for (std::uint64_t i = 1; i <= 2; ++i) bus.publish(position(song, i * 1600));
  bus.publish(kiv_events::PlaybackPaused{song, kiv_shared::Frames{3200}});
  // One lone position and the group of three make 4; the seven positions that follow bring the
  // count to 11.
  ASSERT_TRUE(windows.wait_for(4));
  // Seven positions at once: the third and the sixth take the others along; the seventh waits.
  for (std::uint64_t i = 0; i < 7; ++i) bus.publish(position(song, i));
  ASSERT_TRUE(windows.wait_for(11));
  const auto seen = windows.seen();
  EXPECT_TRUE(numbered_from_zero(seen));
  EXPECT_NE(seen[3].payload.find(R"("type":"PlaybackPaused")"), std::string::npos) << seen[3].payload;
  // In order: the lone position, two positions with the pause, positions 0 to 2, positions 3 to 5,
  // and the seventh once its hold has run out.
  const std::vector<std::size_t> expected{1, 3, 3, 3, 1};
  EXPECT_EQ(windows.batches(), expected);
}

TEST(EventBridge, TheRecoveryOutcomeIsToldOnceMoreToEachWindowWhosePageComesUpLater) {
  kiv_events::EventBus bus(64);
  Windows windows;
  auto bridge = EventBridge::start(bus.subscribe(), windows.emit(), windows.emit_to());
  ASSERT_TRUE(bridge);
  bus.publish(kiv_events::RecoveryFailed{"the recovery snapshot could not be read: line 1"});
  bus.publish(kiv_events::ProjectChanged{});
  // The bridge must have taken in the recovery before a window reports ready, or it would have no
  // outcome to tell again. The wait also fixes the two broadcasts at indexes 0 and 1.
  ASSERT_TRUE(windows.wait_for(2));

  // The answer says whether the outcome was told by this call. It is kept per window, so telling
  // "main" does not use up the turn of "stage-video".
  EXPECT_TRUE(bridge->window_ready("main"));
  EXPECT_FALSE(bridge->window_ready("main"));  // every later read of the same page
  EXPECT_TRUE(bridge->window_ready("stage-video"));
  const auto seen = windows.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].label, "main");
  EXPECT_EQ(seen[3].label, "stage-video");
  // The repeat carries its first sequence number, so a page can see a number lower than one it has
  // already received.
  for (int i : {2, 3}) {
    EXPECT_EQ(seen[i].event, "engine://event");
    EXPECT_EQ(seen[i].payload, seen[0].payload) << "the same envelope, number included";
  }
}

TEST(EventBridge, APageLoadedAgainIsToldTheRecoveryAgainOnItsFirstRead) {
  kiv_events::EventBus bus(64);
  Windows windows;
  auto bridge = EventBridge::start(bus.subscribe(), windows.emit(), windows.emit_to());
  ASSERT_TRUE(bridge);
  bus.publish(kiv_events::RecoveryCompleted{true});
  ASSERT_TRUE(windows.wait_for(1));
  // Loading a page sends nothing by itself; it only makes the next window_ready for that label
  // tell the outcome again. Hence three envelopes at the end: one broadcast and two repeats.
  bridge->page_loaded("main");  // the first page of the window
  EXPECT_TRUE(bridge->window_ready("main"));
  EXPECT_FALSE(bridge->window_ready("main"));
  // The shell loaded the page again (its web process ended): the new page starts with nothing.
  bridge->page_loaded("main");
  EXPECT_TRUE(bridge->window_ready("main"));
  EXPECT_FALSE(bridge->window_ready("main"));
  const auto seen = windows.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (int i : {1, 2}) {
    EXPECT_EQ(seen[i].label, "main");
    EXPECT_EQ(seen[i].payload, seen[0].payload);
  }
}

TEST(EventBridge, WithoutARecoveryNothingIsToldAgain) {
  kiv_events::EventBus bus(64);
  Windows windows;
  auto bridge = EventBridge::start(bus.subscribe(), windows.emit(), windows.emit_to());
  ASSERT_TRUE(bridge);
  bus.publish(kiv_events::ProjectChanged{});
  ASSERT_TRUE(windows.wait_for(1));
  bridge->window_ready("main");
  // No wait is needed, since window_ready delivers a repeat before it returns, as the tests above
  // rely on.
  EXPECT_EQ(windows.seen().size(), 1u);
}

TEST(EventBridge, FallingBehindTheBusIsLoggedWithTheCountAndTheBridgeGoesOn) {
  teska_testing::ScopedCaptureLog log;
  kiv_events::EventBus bus(8);
  Windows windows;
  // Subscribing before the publishing lets the events pile up with no one reading them.
  auto subscription = bus.subscribe();
  for (int i = 0; i < 20; ++i) bus.publish(kiv_events::ProjectChanged{});  // before the bridge reads
  auto bridge = EventBridge::start(std::move(subscription), windows.emit(), windows.emit_to());
  ASSERT_TRUE(bridge);
  // Of 20 events in a bus of 8 the oldest 12 are lost, so events 12 to 19 arrive.
  ASSERT_TRUE(windows.wait_for(8));
  bus.publish(kiv_events::ShowModeEntered{});
  ASSERT_TRUE(windows.wait_for(9));
  const auto lagged = log->with_message("the window fell behind the event bus");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].field("count"), "12");
  EXPECT_EQ(lagged[0].target, "kiv_desktop::bridge");
  // Numbers are given out at publishing, so the loss shows to a page as a gap: the first envelope
  // it gets is 12, not 0.
  EXPECT_EQ(windows.seen().front().payload.rfind("{\"sequence\":12,", 0), 0u);
}

}  // namespace
}  // namespace kiv_desktop
