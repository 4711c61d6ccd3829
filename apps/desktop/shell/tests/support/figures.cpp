/*
 * Records measurements and counts the events that reach two test windows. The windows must be
 * opened first, which installs a listener and a zeroed counter in each page; the counting
 * functions then read those counters through scripts.
 */
#include "apps/desktop/shell/tests/support/figures.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace kiv_desktop::shell::testing {

void keep_figure(const std::filesystem::path& file, const std::string& name, double value) {
  // Static, so figures from earlier calls in this process are written again with the new one. A
  // repeated name replaces its value.
  static std::map<std::filesystem::path, std::map<std::string, double>> kept;
  auto& figures = kept[file];
  figures[name] = value;
  ::testing::Test::RecordProperty(name, std::to_string(value));
  std::ostringstream json;
  json << "{\n";
  bool first = true;
  for (const auto& [k, v] : figures) {
    json << (first ? "" : ",\n") << "  \"" << k << "\": " << v;
    first = false;
  }
  json << "\n}\n";
  std::ofstream(file) << json.str();
  std::printf("figure %s = %.3f\n", name.c_str(), value);
}

void open_event_counting_windows(ShellUnderTest& t) {
  ASSERT_NO_FATAL_FAILURE(t.open(test_window("main")));
  ASSERT_NO_FATAL_FAILURE(t.open(test_window("stage-video", "video")));
  for (const char* label : {"main", "stage-video"})
    ASSERT_TRUE(run_js(t.view(label),
                       "window.__count = 0;"
                       "await window.__TESKA_SHELL__.listen('engine://event', () => { window.__count += 1; });"
                       "return true;"));
}

std::string events_counted(ShellUnderTest& t, const char* label) {
  // A script that fails reads as "0", so a wait for a higher count simply tries again.
  return run_js(t.view(label), "return window.__count;").value_or("0");
}

bool both_windows_counted(ShellUnderTest& t, int n, std::chrono::milliseconds bound) {
  const auto all = std::to_string(n);
  // The match is exact and both counts must fit in the same check: with n = 5, a window that has
  // already counted 6 never matches.
  return pump_until([&] { return events_counted(t, "main") == all && events_counted(t, "stage-video") == all; },
                    bound);
}

}  // namespace kiv_desktop::shell::testing
