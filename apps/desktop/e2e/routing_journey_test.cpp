// The real program with a routing its interfaces cannot carry, and with an interface of the song's
// that goes and comes back while nothing plays: an output whose channels the interface lacks is
// opened once and said to play nothing, and an interface listed again is said to be back and played
// on at the next Play.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <sstream>

#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/e2e/sound_support.hpp"
#include "shared/json.hpp"
#include "tests/support/hearing.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
using kiv_desktop::shell::testing::json_string;
using kiv_desktop::shell::testing::pump_until;
using Clock = std::chrono::steady_clock;

namespace {

// The streams the server saw made over the next `seconds`, by its own account of them.
std::future<std::size_t> streams_made(const std::string& server, double seconds) {
  return std::async(std::launch::async, [=] {
    const auto told = teska_testing::run_command(teska_testing::with_pulse_server(server) + "timeout " +
                                                 std::to_string(seconds) + " pactl subscribe; true");
    std::size_t made = 0;
    std::istringstream lines(told.value_or(""));
    for (std::string line; std::getline(lines, line);)
      if (line.find("'new' on sink-input") != std::string::npos) ++made;
    return made;
  });
}

// What the Outputs page says the loaded song plays of that mix now; "<none>" when it says nothing.
std::string said_now(Page& page, const std::string& card) {
  auto got =
      page.page("const line = document.querySelector(" + json_string("[aria-label=\"" + card + " now\"]") +
                "); return line ? line.textContent : '<none>';");
  return got ? parse(*got).as_string() : "<none>";
}

bool page_says(Page& page, const std::string& text) {
  const auto body = page.page("return document.body.innerText;");
  return body && body->find(text) != std::string::npos;
}

}  // namespace

// The program on a server with heard4's "pa" and "monitors" (2 outputs each), the PA and the band
// monitors routed to them with the backing in both, and the hearing song selected.
class RoutingOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start_with({kHeard4, kPaSink, kMonitorsSink, "set-default-sink pa"}, {"heard4"}));
    ASSERT_NO_FATAL_FAILURE(start_routed(r, server.address()));
  }

  teska_testing::PrivatePulseServer server;
  Routed r;
};

// The band monitors routed to outputs 3-4 of their 2-output interface while the song plays for six
// seconds: the status bar says why they hear nothing, their stream is not opened again and again,
// no dropout is counted for it, the PA plays on unbroken, and the Outputs page never says the
// monitors play on their interface.
TEST_F(RoutingOnDisplay, AnOutputItsInterfaceCannotCarryIsOpenedOnceAndSaidToPlayNothing) {
  Page& page = *r.page;
  // From the change of the routing to the end of the six seconds of play.
  auto made = streams_made(server.address(), 10);
  std::this_thread::sleep_for(300ms);  // (the subscription stands)
  auto changed = page.invoke("set_mix_output", R"({"mix":"monitors","device":"monitors","channels":[3,4]})");
  ASSERT_TRUE(changed.has_value()) << changed.error();
  const std::string told =
      "The band monitors are routed to output 3, and this interface has 2; the band monitors hear "
      "nothing|false";
  EXPECT_TRUE(pump_until([&] { return page.status_item("Audio") == told; }, 10s))
      << page.status_item("Audio");
  // Settled as a musician would find it: whatever the change opened is open.
  std::this_thread::sleep_for(1s);

  const std::uint64_t dropouts_before = num(page.engine(), "underruns");
  auto recording = record_both(server.address(), 6, r.home.path() / "playing.raw");
  ASSERT_NO_FATAL_FAILURE(page.press(kPlayButton));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  const auto pressed = Clock::now();
  ASSERT_NO_FATAL_FAILURE(press_control(page, "Settings"));
  EXPECT_TRUE(page.page_shows("The band monitors are routed to output 3, and this interface has 2"));
  std::vector<std::string> said;
  std::string audio_item;
  while (Clock::now() - pressed < 5500ms) {
    const auto now = said_now(page, "Band Monitors");
    if (said.empty() || said.back() != now) said.push_back(now);
    audio_item = page.status_item("Audio");
    std::this_thread::sleep_for(200ms);
  }
  const auto both = recording.get();
  const std::size_t streams = made.get();
  const std::uint64_t dropouts = num(page.engine(), "underruns") - dropouts_before;
  keep("unplayable_routing_streams_made", static_cast<double>(streams));
  keep("unplayable_routing_dropouts_in_6s", static_cast<double>(dropouts));

  EXPECT_LE(streams, 1u) << "the monitors' stream opened at most once for the change, and not again";
  EXPECT_EQ(dropouts, 0u) << "nothing counted for the monitors, which play nothing";
  EXPECT_EQ(audio_item, told);
  std::string shown;
  for (const auto& s : said) shown += s + "; ";
  EXPECT_TRUE(std::none_of(said.begin(), said.end(),
                           [](const std::string& s) { return s.starts_with("Playing on"); }))
      << "the monitors' card said: " << shown;
  EXPECT_EQ(said.back(), "The loaded song plays nothing here now") << shown;
  const auto song = teska_testing::wav_channel(r.backing, 2, 0);
  const auto pa = teska_testing::hear(both.pa, song);
  EXPECT_TRUE(pa.heard_for_most_of(6)) << "the PA was heard";
  EXPECT_EQ(pa.events, 0u) << "the PA played on unbroken: " << pa.first_breaks;
  EXPECT_LT(teska_testing::hear(both.monitors, song).matched_seconds(), 0.1) << "the monitors hear nothing";
  page.end_session();
}

// The band monitors' interface pulled out while the song plays and plugged in again a second later:
// playback stops and the page says the interface is gone; once it is listed again the status bar
// and the alert stop saying so within two seconds, the song is open on both interfaces again, and
// the next Play sounds on both at once, together.
TEST_F(RoutingOnDisplay, AnInterfaceBackWhileStoppedIsSaidToBeBackAndPlayedOnAtTheNextPlay) {
  Page& page = *r.page;
  ASSERT_NO_FATAL_FAILURE(page.press(kPlayButton));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  ASSERT_TRUE(pump_until([&] { return open_outputs(page) == kBothOnTheirOwn; }, 10s));
  std::this_thread::sleep_for(1500ms);

  ASSERT_TRUE(teska_testing::pactl("unload-module " + module_of_sink(server.address(), "monitors"),
                                   server.address()));
  EXPECT_TRUE(page.engine_reads("context", "idle"));
  EXPECT_TRUE(pump_until([&] { return page.status_item("Audio") == "monitors is gone|false"; }, 10s))
      << page.status_item("Audio");
  const std::string alert = "The audio interface monitors is no longer available";
  EXPECT_TRUE(page.page_shows(alert));
  std::this_thread::sleep_for(1s);

  ASSERT_TRUE(teska_testing::pactl("load-module " + kMonitorsSink, server.address()));
  const auto listed = Clock::now();
  const bool cleared = pump_until(
      [&] {
        return page.status_item("Audio").find("is gone") == std::string::npos && !page_says(page, alert);
      },
      10s);
  const double cleared_ms = std::chrono::duration<double, std::milli>(Clock::now() - listed).count();
  EXPECT_TRUE(cleared) << page.status_item("Audio");
  keep("interface_back_while_stopped_told_ms", cleared_ms);
  EXPECT_LT(cleared_ms, 2000.0) << "no longer called gone within 2 s of its listing";
  EXPECT_TRUE(pump_until([&] { return open_outputs(page) == kBothOnTheirOwn; }, 2s)) << [&] {
    std::string t;
    for (const auto& o : open_outputs(page)) t += o + "; ";
    return t;
  }();
  // What the status bar says once nothing is missing: the server and the PA's interface (with the
  // break the pull made, counted on each output).
  EXPECT_TRUE(page.status_item("Audio").starts_with("PulseAudio · pa")) << page.status_item("Audio");
  // As an interface plugged in while stopped: a little later, Play sounds on both from its first
  // moments.
  std::this_thread::sleep_for(1500ms);

  const fs::path raw = r.home.path() / "again.raw";
  auto recording = record_both(server.address(), 3, raw);
  const auto recording_from = Clock::now();
  std::this_thread::sleep_for(300ms);
  const std::uint64_t dropouts_before = num(page.engine(), "underruns");
  const auto pressed = Clock::now();
  ASSERT_NO_FATAL_FAILURE(page.press(kPlayButton));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  const auto both = recording.get();
  const auto song = teska_testing::wav_channel(r.backing, 2, 0);
  const auto pa = teska_testing::hear(both.pa, song);
  const auto monitors = teska_testing::hear(both.monitors, song);
  const auto pa_first = heard_first(pa), monitors_first = heard_first(monitors);
  ASSERT_GE(pa_first.first_song, 0) << "the PA was heard after Play";
  ASSERT_GE(monitors_first.first_song, 0) << "the monitors were heard after Play";
  const double monitors_after_pa_ms =
      (static_cast<double>(monitors_first.first_block) - static_cast<double>(pa_first.first_block)) *
      teska_testing::kHeardBlock * 1000.0 / 48000.0;
  keep("interface_back_monitors_after_pa_at_play_ms", monitors_after_pa_ms);
  // (Timed from when the recording was asked for; it starts a little later, so this reads a little early.)
  const double heard_after_play_ms =
      static_cast<double>(monitors_first.first_block * teska_testing::kHeardBlock) * 1000.0 / 48000.0 -
      std::chrono::duration<double, std::milli>(pressed - recording_from).count();
  keep("interface_back_heard_after_play_ms", heard_after_play_ms);
  EXPECT_LT(heard_after_play_ms, 250.0) << "Play sounds on the monitors at once";
  EXPECT_LT(std::fabs(monitors_after_pa_ms), 20.0) << "both start at Play";
  EXPECT_LT(monitors_first.first_song, 0.05 * 48000) << "the monitors start from the song's start";
  EXPECT_EQ(pa.events + monitors.events, 0u) << pa.first_breaks << monitors.first_breaks;
  EXPECT_LT(widest_apart(pa, monitors), 48.0) << "the two outputs play together";
  EXPECT_EQ(num(page.engine(), "underruns"), dropouts_before);
  page.end_session();
}

// The backing taken out of the band monitors while the song plays, as in a soundcheck: the song
// plays on from where it was on the PA (after the short break of reopening it), and the transport
// says it plays.
TEST_F(RoutingOnDisplay, ARoutingChangedWhileTheSongPlaysIsHeardAndTheSongPlaysOnFromWhereItWas) {
  Page& page = *r.page;
  ASSERT_NO_FATAL_FAILURE(page.press(kPlayButton));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  ASSERT_TRUE(pump_until([&] { return num(page.engine(), "position") >= 3 * 48000; }, 10s));
  auto recording = record_both(server.address(), 4, r.home.path() / "changed.raw");
  std::this_thread::sleep_for(1s);
  const std::uint64_t changed_at = num(page.engine(), "position");
  auto changed = page.invoke("set_monitor_include", R"({"role":"backing","included":false})");
  ASSERT_TRUE(changed.has_value()) << changed.error();
  const auto both = recording.get();
  EXPECT_TRUE(page.engine_reads("context", "playing"));

  const auto song = teska_testing::wav_channel(r.backing, 2, 0);
  const auto pa = teska_testing::hear(both.pa, song, changed_at - 48000);
  const auto monitors = teska_testing::hear(both.monitors, song, changed_at - 48000);
  const double lost_ms = pa.lost_frames * 1000.0 / 48000.0;
  keep("routing_changed_while_playing_pa_lost_ms", lost_ms);
  EXPECT_GT(heard_first(pa).last_song, changed_at + 2.0 * 48000) << "the PA plays on after the change";
  EXPECT_LT(lost_ms, 300.0) << "the song goes on from where it was, after a short break at most: "
                            << pa.first_breaks;
  const Together monitors_heard = heard_first(monitors);
  EXPECT_LT(monitors_heard.last_song, changed_at + 0.5 * 48000) << "the monitors no longer hear the backing";
  page.end_session();
}
