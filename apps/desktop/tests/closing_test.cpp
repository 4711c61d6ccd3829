// The program's end within its bound, whatever a thread is waiting for.
#include "desktop/runtime/closing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace kiv_desktop {
namespace {

using namespace std::chrono_literals;

TEST(ClosingWatchDeathTest, AnEndThatOverrunsItsBoundEndsTheProcessThereWithItsCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ClosingWatch watch(100ms, 3);
        set_closing_step("the services (MIDI, Bluetooth, audio)");
        std::this_thread::sleep_for(30s);  // a service that never lets go
        std::_Exit(9);
      },
      testing::ExitedWithCode(3), "");
}

TEST(ClosingWatchDeathTest, AnEndWithinItsBoundIsLeftAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        { ClosingWatch watch(200ms, 3); }
        std::this_thread::sleep_for(500ms);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv_desktop
