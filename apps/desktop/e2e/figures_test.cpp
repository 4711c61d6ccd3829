// Measured figures of the program, kept as artefacts (artifacts/desktop/figures.json). Nothing here
// asserts a time: the figures are for people to read, and a slow machine is not a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "apps/desktop/e2e/held_lock.hpp"
#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/shell/tests/support/figures.hpp"

using namespace teska_e2e;
using namespace kiv_desktop::shell::testing;
using Clock = std::chrono::steady_clock;

namespace {

// From the process's start to its main window's page drawn and following the engine.
double start_to_page(const Home& home, const std::string& program_path = TESKA_PROGRAM) {
  const auto started = Clock::now();
  Process program({program_path}, home.env());
  // Each run writes a log file of its own; wait for this run's.
  const auto before = home.newest_log();
  double ms = -1;
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    auto log = home.newest_log();
    if (log && log != before && read_file(*log).find("the page is up and following the engine") != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(close_like_the_desktop(program.pid()));
  EXPECT_EQ(program.wait_exit(20s), 0);
  return ms;
}

}  // namespace

TEST(ProgramFiguresOnDisplay, ProcessStartToTheFirstDrawnPage) {
  Home home;
  const double cold = start_to_page(home);
  ASSERT_GT(cold, 0);
  double warm = 1e9;
  for (int run = 0; run < 2; ++run) {
    const double ms = start_to_page(home);
    ASSERT_GT(ms, 0);
    warm = std::min(warm, ms);
  }
  keep("start_to_first_frame_cold_ms", cold);
  keep("start_to_first_frame_warm_ms", warm);
}

// From the process's start to the page up, with every facility answering and on a held JACK
// metadata lock (in a mount namespace of its own), side by side: the median of TESKA_START_RUNS
// runs of each (3 by default, a short form for CI; 5 by hand for the figures).
TEST(ProgramFiguresOnDisplay, StartToThePageWithAHeldJackLockBesideEveryFacilityAnswering) {
  if (!held_lock_available()) GTEST_SKIP() << "no held-lock fixture or no unshare here";
  const char* runs_set = std::getenv("TESKA_START_RUNS");
  const int runs = runs_set ? std::max(1, std::atoi(runs_set)) : 3;
  Home home;
  ASSERT_GT(start_to_page(home), 0);  // makes the library
  const auto wrapper = held_lock_wrapper(home);
  std::vector<double> answering, held;
  for (int run = 0; run < runs; ++run) {
    answering.push_back(start_to_page(home));
    held.push_back(start_to_page(home, wrapper));
    ASSERT_GT(answering.back(), 0);
    ASSERT_GT(held.back(), 0);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  keep("start_to_page_every_facility_answering_median_ms", median(answering));
  keep("start_to_page_held_jack_lock_median_ms", median(held));
}

TEST(ProgramFiguresOnDisplay, EngineSnapshotRoundTripFromThePage) {
  Home home;
  Driver driver(home);
  ASSERT_TRUE(driver.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  auto r = driver.page(std::string(snapshot_round_trip_script), 180);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto j = Json::parse(*r);
  keep("engine_snapshot_round_trip_median_ms", j["median"].num());
  keep("engine_snapshot_round_trip_p99_ms", j["p99"].num());
  keep("engine_snapshot_round_trip_mean_ms", j["mean"].num());
  driver.end_session();
}
