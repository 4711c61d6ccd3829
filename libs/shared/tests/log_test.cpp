/*
 * Logs through the facade and reads the events back from a scoped capture, checking target, level
 * and field text.
 */
#include <gtest/gtest.h>

#include "shared/log.hpp"
#include "tests/support/capture_log.hpp"

namespace log = kiv_shared::log;

TEST(LogFacade, HandsEventsWithTheirFieldsToTheSubscriber) {
  teska_testing::ScopedCaptureLog capture;
  log::info("kiv_core::engine", "dispatching", {{"command", "Play"}, {"position", 42}, {"level", 0.5}, {"on", true}});

  auto events = capture->with_message("dispatching");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "kiv_core::engine");
  EXPECT_EQ(events[0].level, log::Level::Info);
  ASSERT_EQ(events[0].fields.size(), 4u);
  EXPECT_EQ(events[0].field("command"), "Play");
  // Fields keep the order of the call: index 0 is the string "command", which is marked quoted,
  // and the integer "position" at index 1 is not.
  EXPECT_TRUE(events[0].fields[0].quoted);
  EXPECT_EQ(events[0].field("position"), "42");
  EXPECT_FALSE(events[0].fields[1].quoted);
  EXPECT_EQ(events[0].field("level"), "0.5");
  EXPECT_EQ(events[0].field("on"), "true");
}

TEST(LogFacade, DropsEventsWithoutASubscriberAndRefusesASecondOne) {
  // Empties the subscriber slot, so the warning below has no listener whatever ran before.
  log::uninstall();
  log::warn("kiv_core", "nobody listens");  // must not crash
  teska_testing::ScopedCaptureLog capture;
  EXPECT_FALSE(log::install(std::make_shared<teska_testing::CaptureLog>()));
}
