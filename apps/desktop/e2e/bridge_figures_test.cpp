// How fast the event bridge carries the engine's events to both windows' pages, on the shell the
// program runs on (a figure kept in artifacts/desktop/figures.json, not asserted). First of the
// end-to-end files, so that it runs before anything else in this process touches WebKit.
#include <gtest/gtest.h>

#include <thread>

#include "apps/desktop/e2e/program_support.hpp"
#include "desktop/bridge.hpp"
#include "events/event.hpp"

using namespace teska_e2e;
using namespace kiv_desktop::shell::testing;
using Clock = std::chrono::steady_clock;

TEST(BridgeFiguresOnDisplay, EventsPerSecondTheBridgeDeliversToBothWindows) {
  constexpr int n = 3000;
  ShellUnderTest t;
  t.open(test_window("main"));
  t.open(test_window("stage-video", "video"));
  for (const char* label : {"main", "stage-video"})
    ASSERT_TRUE(run_js(t.view(label),
                       "window.__count = 0;"
                       "await window.__TESKA_SHELL__.listen('engine://event', () => { window.__count += 1; });"
                       "return true;"));
  kiv_events::EventBus bus(256);
  auto bridge = kiv_desktop::EventBridge::start(
      bus.subscribe(), [&](std::string_view e, std::string_view p) { t.shell->emit(e, p); },
      [&](std::string_view l, std::string_view e, std::string_view p) { t.shell->emit_to(l, e, p); });
  ASSERT_TRUE(bridge);
  const auto started = Clock::now();
  std::thread publisher([&] {
    const kiv_shared::SongId song = kiv_shared::SongId::generate();
    for (int i = 0; i < n; ++i) {
      // Never more than half the bus ahead of the bridge, so that nothing is lost to lag.
      while (static_cast<int>(bridge->delivered()) + 128 < i) std::this_thread::yield();
      bus.publish(kiv_events::PlaybackPositionChanged{song, kiv_shared::Frames{441000}, kiv_shared::Frames{0}});
    }
  });
  auto count = [&](const char* label) { return run_js(t.view(label), "return window.__count;").value_or("0"); };
  const bool all = pump_until(
      [&] { return count("main") == std::to_string(n) && count("stage-video") == std::to_string(n); }, 120s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  publisher.join();
  ASSERT_TRUE(all) << "main " << count("main") << ", stage-video " << count("stage-video");
  keep("bridge_events_per_second_to_both_windows", n / seconds);
}
