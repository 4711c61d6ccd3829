/*
 * Checks the switch that blocks edits during Show Mode: unlocked it passes them without logging,
 * locked it refuses each one by its label and logs a warning.
 */
#include "core/lockdown.hpp"

#include <gtest/gtest.h>

#include "tests/support/capture_log.hpp"

using namespace kiv_core;

TEST(Lockdown, UnlockedLetsEveryEditThroughSilently) {
  teska_testing::ScopedCaptureLog capture;
  Lockdown lockdown;
  EXPECT_TRUE(lockdown.check("remove song").has_value());
  EXPECT_TRUE(capture->events().empty());
}

TEST(Lockdown, ShowModeRefusesEditsByTheirLabelAndLogsAWarning) {
  teska_testing::ScopedCaptureLog capture;
  Lockdown lockdown;
  // `swap` answers the state before the change: false here, true when the lock is lifted below.
  EXPECT_FALSE(lockdown.swap(true));
  for (std::string_view label : {"remove song", "add to setlist", "route mix"}) {
    auto checked = lockdown.check(label);
    // Must stop on failure, because the error read next exists only on a refusal.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), (CommandRefusal{CommandRefusal::ShowModeLocked{std::string(label)}}));
    EXPECT_EQ(checked.error().text(), std::string(label) + " is locked because Show Mode is active");
  }
  auto logged = capture->with_message("refused: Show Mode is active");
  // One entry per refused label, checked before indexing.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1].level, kiv_shared::log::Level::Warn);
  EXPECT_EQ(logged[1].target, "kiv_core::lockdown");
  EXPECT_EQ(logged[1].field("operation"), "add to setlist");

  EXPECT_TRUE(lockdown.swap(false));
  EXPECT_TRUE(lockdown.check("remove song").has_value());
}
