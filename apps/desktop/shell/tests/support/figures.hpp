// Measured figures, kept for people to read (nothing asserts a time: a slow machine is not a
// fault), and the measurements the shell's and the program's figures share.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "apps/desktop/shell/tests/support/support.hpp"

namespace kiv_desktop::shell::testing {

// Keeps a figure in the test's record and in `file`, a JSON object of every figure this test run
// has kept in it, written anew each time.
void keep_figure(const std::filesystem::path& file, const std::string& name, double value);

// A page script on the shell's interface `s`: 1000 `engine_snapshot` calls one after the other;
// answers {median, p99, mean} of their round trips in milliseconds.
inline constexpr std::string_view snapshot_round_trip_script =
    "const times = []; const start = performance.now();"
    "for (let i = 0; i < 1000; ++i) {"
    " const t0 = performance.now(); await s.invoke('engine_snapshot', {});"
    " times.push(performance.now() - t0); }"
    "const mean = (performance.now() - start) / 1000;"
    "times.sort((a, b) => a - b);"
    "return {median: times[500], p99: times[990], mean};";

// Opens the main and the stage-video window on the test page, each counting in `window.__count`
// the "engine://event"s it hears.
void open_event_counting_windows(ShellUnderTest& t);
// How many events the window's page has counted, as its JSON text.
std::string events_counted(ShellUnderTest& t, const char* label);
// Whether both windows have counted `n` events within the bound.
bool both_windows_counted(ShellUnderTest& t, int n, std::chrono::milliseconds bound);

}  // namespace kiv_desktop::shell::testing
