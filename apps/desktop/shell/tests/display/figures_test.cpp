// Measured figures of the shell, kept as artefacts (artifacts/shell/figures.json). Nothing here
// asserts a time: the figures are for people to read, and a slow machine is not a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/desktop/shell/tests/display/support.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_desktop::shell;
using namespace kiv_desktop::shell::testing;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Collected over the suite, written once at the end.
std::map<std::string, double>& figures() {
  static std::map<std::string, double> all;
  return all;
}

void keep(const std::string& name, double value) {
  figures()[name] = value;
  ::testing::Test::RecordProperty(name, std::to_string(value));
  std::ostringstream json;
  json << "{\n";
  bool first = true;
  for (const auto& [k, v] : figures()) {
    json << (first ? "" : ",\n") << "  \"" << k << "\": " << v;
    first = false;
  }
  json << "\n}\n";
  std::ofstream(artifacts_dir() / "figures.json") << json.str();
  std::printf("figure %s = %.3f\n", name.c_str(), value);
}

}  // namespace

TEST(ShellFiguresOnDisplay, TimeFromStartToTheFirstDrawnPage) {
  teska_testing::TempDir runtime;
  std::vector<double> runs;
  for (int run = 0; run < 3; ++run) {
    auto started = Clock::now();
    Process probe({TESKA_SHELL_PROBE}, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
    ASSERT_TRUE(probe.wait_for_line([](const std::string& l) { return l == "first-frame main"; }));
    runs.push_back(ms_since(started));
  }
  keep("window_up_cold_ms", runs[0]);
  keep("window_up_warm_ms", std::min(runs[1], runs[2]));
}

TEST(ShellFiguresOnDisplay, RoundTripOfACallFromThePage) {
  // An answer the size of an engine snapshot (about 2 KB of JSON).
  std::string snapshot =
      "{\"mode\":\"backstage\",\"transport\":{\"context\":\"playing\",\"position\":123456},\"songs\":[";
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
  auto r = run_js(t.view("main"),
                  "const s = window.__TESKA_SHELL__; const times = []; const start = performance.now();"
                  "for (let i = 0; i < 1000; ++i) {"
                  " const t0 = performance.now(); await s.invoke('engine_snapshot', {});"
                  " times.push(performance.now() - t0); }"
                  "const mean = (performance.now() - start) / 1000;"
                  "times.sort((a, b) => a - b);"
                  "return {median: times[500], p99: times[990], mean};",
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
  t.open(test_window("main"));
  t.open(test_window("stage-video", "video"));
  for (const char* label : {"main", "stage-video"})
    ASSERT_TRUE(
        run_js(t.view(label),
               "window.__count = 0;"
               "await window.__TESKA_SHELL__.listen('engine://event', () => { window.__count += 1; });"
               "return true;"));
  std::string envelope =
      R"({"sequence":1,"at":1700000000000,"event":{"type":"PositionChanged","position":441000,"song":"0f8fad5b-d9cb-469f-a165-70867728950e"}})";
  auto started = Clock::now();
  std::thread([&] {
    for (int i = 0; i < n; ++i) t.shell->emit("engine://event", envelope);
  }).join();
  auto count = [&](const char* label) {
    return run_js(t.view(label), "return window.__count;").value_or("0");
  };
  ASSERT_TRUE(pump_until(
      [&] { return count("main") == std::to_string(n) && count("stage-video") == std::to_string(n); },
      std::chrono::seconds(120)));
  double seconds = ms_since(started) / 1000.0;
  keep("events_per_second_to_both_windows", n / seconds);
}
