// Measured figures of the shell, kept as artefacts (artifacts/shell/figures.json). Nothing here
// asserts a time: the figures are for people to read, and a slow machine is not a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "apps/desktop/shell/tests/support/figures.hpp"
#include "apps/desktop/shell/tests/support/support.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_desktop::shell;
using namespace kiv_desktop::shell::testing;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  // The steady clock is not moved by changes of the system time, and the double keeps fractions of
  // a millisecond that a whole count would cut off.
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void keep(const std::string& name, double value) {
  keep_figure(artifacts_dir("shell") / "figures.json", name, value);
}

}  // namespace

TEST(ShellFiguresOnDisplay, TimeFromStartToTheFirstDrawnPage) {
  teska_testing::TempDir runtime;
  std::vector<double> runs;
  for (int run = 0; run < 3; ++run) {
    // The clock starts before the process does, so the figure includes creating it and ends when
    // its line has been read here.
    auto started = Clock::now();
    Process probe({TESKA_SHELL_PROBE}, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
    ASSERT_TRUE(probe.wait_for_line([](const std::string& l) { return l == "first-frame main"; }));
    runs.push_back(ms_since(started));
  }
  // The first run counts as cold, the faster of the other two as warm: runs of 900, 450 and 400 ms
  // would be kept as 900 and 400.
  keep("window_up_cold_ms", runs[0]);
  keep("window_up_warm_ms", std::min(runs[1], runs[2]));
}

TEST(ShellFiguresOnDisplay, RoundTripOfACallFromThePage) {
  // An answer the size of an engine snapshot (about 2 KB of JSON).
  std::string snapshot =
      "{\"mode\":\"backstage\",\"transport\":{\"context\":\"playing\",\"position\":123456},\"songs\":[";
  // Counting from 10 to 39 keeps the ending at two digits, so each id has the same 36 characters.
  for (int i = 0; i < 30; ++i)
    snapshot += (i ? "," : "") + std::string("{\"id\":\"0f8fad5b-d9cb-469f-a165-7086772895") +
                std::to_string(10 + i) + "\",\"title\":\"Song\"}";
  snapshot += "]}";
  ShellUnderTest t([snapshot](Call call, Reply reply) {
    if (call.command == "engine_snapshot") {
      reply.resolve(snapshot);
    } else {
      reply.reject("Command " + call.command + " not found");
    }
  });
  t.open(test_window("main"));
  auto r = run_js(t.view("main"), "const s = window.__TESKA_SHELL__;" + std::string(snapshot_round_trip_script),
                  std::chrono::seconds(120));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto j = Json::parse(*r);
  keep("invoke_round_trip_median_ms", j["median"].num());
  keep("invoke_round_trip_p99_ms", j["p99"].num());
  // The page's clock counts whole milliseconds; the mean over the run is finer.
  keep("invoke_round_trip_mean_ms", j["mean"].num());
}

TEST(ShellFiguresOnDisplay, EventsDeliveredToBothWindows) {
  constexpr int n = 3000;
  ShellUnderTest t;
  // A fatal assertion inside a helper ends just that helper. The macro ends this test as well, so
  // nothing is measured on windows that failed to open.
  ASSERT_NO_FATAL_FAILURE(open_event_counting_windows(t));
  std::string envelope =
      R"({"sequence":1,"at":1700000000000,"event":{"type":"PositionChanged","position":441000,"song":"0f8fad5b-d9cb-469f-a165-70867728950e"}})";
  auto started = Clock::now();
  // Joining ends the emitting, not the delivery: the clock runs on until both pages have counted
  // all the events.
  std::thread([&] {
    for (int i = 0; i < n; ++i) t.shell->emit("engine://event", envelope);
  }).join();
  ASSERT_TRUE(both_windows_counted(t, n, std::chrono::seconds(120)));
  double seconds = ms_since(started) / 1000.0;
  // Counts events, not deliveries: 3000 events seen by both windows in 1.5 s make 2000 a second,
  // not 4000.
  keep("events_per_second_to_both_windows", n / seconds);
}
