// The event bridge: every envelope to the windows in order, the lag report, and the recovery
// outcome told again to a page that started listening after it.
#include "desktop/ipc/bridge.hpp"

#include <gtest/gtest.h>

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

class Windows {
 public:
  EventBridge::Emit emit() {
    return [this](std::string_view event, std::string_view payload) { add({"", std::string(event), std::string(payload)}); };
  }
  EventBridge::EmitTo emit_to() {
    return [this](std::string_view label, std::string_view event, std::string_view payload) {
      add({std::string(label), std::string(event), std::string(payload)});
    };
  }
  std::vector<Emitted> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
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
  mutable std::mutex mutex_;
  std::vector<Emitted> seen_;
};

TEST(EventBridge, EveryEnvelopeGoesToEveryWindowInPublishingOrder) {
  kiv_events::EventBus bus(64);
  Windows windows;
  auto bridge = EventBridge::start(bus.subscribe(), windows.emit(), windows.emit_to());
  ASSERT_TRUE(bridge);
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

TEST(EventBridge, TheRecoveryOutcomeIsToldOnceMoreToEachWindowWhosePageComesUpLater) {
  kiv_events::EventBus bus(64);
  Windows windows;
  auto bridge = EventBridge::start(bus.subscribe(), windows.emit(), windows.emit_to());
  ASSERT_TRUE(bridge);
  bus.publish(kiv_events::RecoveryFailed{"the recovery snapshot could not be read: line 1"});
  bus.publish(kiv_events::ProjectChanged{});
  ASSERT_TRUE(windows.wait_for(2));

  EXPECT_TRUE(bridge->window_ready("main"));
  EXPECT_FALSE(bridge->window_ready("main"));  // every later read of the same page
  EXPECT_TRUE(bridge->window_ready("stage-video"));
  const auto seen = windows.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].label, "main");
  EXPECT_EQ(seen[3].label, "stage-video");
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
  EXPECT_EQ(windows.seen().size(), 1u);
}

TEST(EventBridge, FallingBehindTheBusIsLoggedWithTheCountAndTheBridgeGoesOn) {
  teska_testing::ScopedCaptureLog log;
  kiv_events::EventBus bus(8);
  Windows windows;
  auto subscription = bus.subscribe();
  for (int i = 0; i < 20; ++i) bus.publish(kiv_events::ProjectChanged{});  // before the bridge reads
  auto bridge = EventBridge::start(std::move(subscription), windows.emit(), windows.emit_to());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(windows.wait_for(8));
  bus.publish(kiv_events::ShowModeEntered{});
  ASSERT_TRUE(windows.wait_for(9));
  const auto lagged = log->with_message("the window fell behind the event bus");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].field("count"), "12");
  EXPECT_EQ(lagged[0].target, "kiv_desktop::bridge");
  EXPECT_EQ(windows.seen().front().payload.rfind("{\"sequence\":12,", 0), 0u);
}

}  // namespace
}  // namespace kiv_desktop
