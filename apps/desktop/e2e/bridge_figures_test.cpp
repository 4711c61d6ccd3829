// How fast the event bridge carries the engine's events to both windows' pages, on the shell the
// program runs on (a figure kept in artifacts/desktop/figures.json, not asserted). First of the
// end-to-end files, so that it runs before anything else in this process touches WebKit.
#include <gtest/gtest.h>

#include <thread>

#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/shell/tests/support/figures.hpp"
#include "desktop/ipc/bridge.hpp"
#include "events/event.hpp"

using namespace teska_e2e;
using namespace kiv_desktop::shell::testing;
using Clock = std::chrono::steady_clock;

TEST(BridgeFiguresOnDisplay, EventsPerSecondTheBridgeDeliversToBothWindows) {
  constexpr int n = 3000;
  ShellUnderTest t;
  ASSERT_NO_FATAL_FAILURE(open_event_counting_windows(t));
  kiv_events::EventBus bus(256);
  auto bridge = kiv_desktop::EventBridge::start(
      bus.subscribe(), [&](std::string_view e, std::span<const std::string> p) { t.shell->emit_all(e, p); },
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
  const bool all = both_windows_counted(t, n, 120s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  publisher.join();
  ASSERT_TRUE(all) << "main " << events_counted(t, "main") << ", stage-video " << events_counted(t, "stage-video");
  keep("bridge_events_per_second_to_both_windows", n / seconds);
}
