// The display reached before the windows open: on a display server that answers, on one starting
// itself again (connections closed unanswered, then held), on one that never answers and where
// none listens. Each case says what the start met and how it was told.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <thread>
#include <optional>
#include <string>

#include "apps/desktop/shell/tests/support/resetting_display.hpp"
#include "desktop/shell/display_hold.hpp"

using namespace kiv_desktop::shell;
using namespace kiv_desktop::shell::testing;
using namespace std::chrono_literals;

namespace {

struct HoldCase {
  const char* what;
  int hang_ups;
  std::optional<std::chrono::milliseconds> hold;
  std::chrono::milliseconds bound;
  DisplayWait::Outcome outcome;
  int hung_up;
  std::chrono::milliseconds waited_at_least;
};

void PrintTo(const HoldCase& c, std::ostream* os) {
  *os << c.what;
}

class DisplayHoldOnDisplay : public ::testing::TestWithParam<HoldCase> {};

// The hold's wait, on a thread of the test's: one that waits past its bound fails here rather than
// hold the test up.
std::optional<DisplayWait> wait_apart(std::shared_ptr<DisplayHold> hold, std::chrono::milliseconds bound) {
  auto outcome = std::make_shared<std::promise<DisplayWait>>();
  auto waited = outcome->get_future();
  std::thread([hold, outcome, bound] { outcome->set_value(hold->wait(bound)); }).detach();
  if (waited.wait_for(bound + 10s) != std::future_status::ready) return std::nullopt;
  return waited.get();
}

}  // namespace

TEST_P(DisplayHoldOnDisplay, WaitsForTheDisplayServerWithinItsBoundAndSaysWhatItMet) {
  const auto& c = GetParam();
  ResettingDisplay display({c.hang_ups, c.hold});
  ASSERT_FALSE(display.display().empty()) << "no display number was free";
  DisplayWait waited;
  {
    std::shared_ptr<DisplayHold> hold = hold_x_display(display.display());
    ASSERT_NE(hold, nullptr);
    const auto outcome = wait_apart(hold, c.bound);
    ASSERT_TRUE(outcome.has_value()) << c.what << ": the wait outlasted its bound";
    waited = *outcome;
  }  // let go, whatever its thread still waits for
  EXPECT_EQ(waited.outcome, c.outcome) << c.what;
  EXPECT_EQ(waited.display, display.display());
  EXPECT_EQ(waited.hung_up, c.hung_up) << c.what;
  EXPECT_EQ(display.hung_up(), c.hang_ups) << c.what;
  EXPECT_GE(waited.waited, c.waited_at_least) << c.what;
  if (c.outcome == DisplayWait::Outcome::NotAnswered) {
    EXPECT_EQ(display_did_not_answer(waited, c.bound), "the display " + display.display() + " did not answer within 1 s");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayHoldOnDisplay,
    ::testing::Values(HoldCase{"a display server that answers", 0, 0ms, 10s, DisplayWait::Outcome::Answered, 0, 0ms},
                      HoldCase{"one starting itself again", 2, 1500ms, 20s, DisplayWait::Outcome::Answered, 2, 1500ms},
                      HoldCase{"one that never answers", 1, std::nullopt, 1s, DisplayWait::Outcome::NotAnswered, 1, 1s}),
    [](const ::testing::TestParamInfo<HoldCase>& p) {
      return std::string(p.param.hang_ups == 0 ? "Answering" : p.param.hold ? "StartingAgain" : "NeverAnswering");
    });

// Where nothing listens, the windows' own opening says what is wrong, at once: the hold does not
// wait its bound out.
TEST(DisplayHoldWithoutAServerOnDisplay, FindsNothingListeningAndLetsTheWindowsSaySo) {
  std::string free;
  {
    ResettingDisplay taken({0, 0ms});  // a display number nobody uses, freed again below
    free = taken.display();
  }
  ASSERT_FALSE(free.empty());
  std::shared_ptr<DisplayHold> hold = hold_x_display(free);
  const auto outcome = wait_apart(hold, 60s);
  ASSERT_TRUE(outcome.has_value());
  const auto& waited = *outcome;
  EXPECT_EQ(waited.outcome, DisplayWait::Outcome::NoServer);
  EXPECT_EQ(waited.hung_up, 0);
}
