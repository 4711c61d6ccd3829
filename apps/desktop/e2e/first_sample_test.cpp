// The real program with the PA and the band monitors routed to one 4-channel sink ("heard4"), Play
// pressed soon after the song changed, from the page and from a bound MIDI footswitch: the song's
// first sound is its first sample on both outputs, heard on one recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/e2e/sound_support.hpp"
#include "controllers/tests/jack_ports.hpp"
#include "tests/support/hearing.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
using controller_testing::Bytes;
using controller_testing::Footswitch;
using kiv_desktop::shell::testing::json_string;
using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr double kRate = teska_testing::kSongRate;
// What one press's recording holds: the song's first moments, from a little before the change to
// this long after Play.
constexpr double kRecordSeconds = 2.2;
// The samples a first sound is matched on: 2 ms, enough for the noise under the tone to tell every
// place in the song's first second from every other.
constexpr std::size_t kMatchFrames = 96;
constexpr std::size_t kLookFrames = 48000;
// The footswitch's switches, as a musician learns them: CC 64, 65 and 66 on channel 1.
constexpr std::uint8_t kNextSwitch = 64, kPreviousSwitch = 65, kPlaySwitch = 66;

// Where one output's first sound lies: in the recording, and in the song.
struct FirstSound {
  std::size_t recorded = 0;
  std::size_t song = 0;
};

// The first sound a channel recorded, matched to the song's first second; none when it recorded
// nothing, or nothing of that song (another song's audio, say).
std::optional<FirstSound> first_sound(const std::vector<float>& x, const std::vector<float>& song) {
  std::size_t k = 0;
  while (k < x.size() && x[k] == 0.0f) ++k;
  if (k + kMatchFrames > x.size() || song.size() < kLookFrames + kMatchFrames) return std::nullopt;
  std::optional<FirstSound> best;
  double best_error = 1e-3;  // of the song's energy there: a recording of the song itself is exact
  for (std::size_t j = 0; j < kLookFrames; ++j) {
    double e = 0, ref = 0;
    for (std::size_t i = 0; i < kMatchFrames; ++i) {
      const double d = static_cast<double>(x[k + i]) - song[j + i];
      e += d * d;
      ref += static_cast<double>(song[j + i]) * song[j + i];
    }
    if (ref > 0 && e / ref < best_error) best_error = e / ref, best = FirstSound{k, j};
  }
  return best;
}

double ms_of(double frames) {
  return frames * 1000.0 / kRate;
}

int rounds() {
  const char* text = std::getenv("TESKA_FIRST_SAMPLE_ROUNDS");
  return text ? std::max(1, std::atoi(text)) : 1;
}

// The program with two songs of the hearing backing, each at its own level so that a recording
// tells them apart, the first selected, the PA and the band monitors routed to "pa" and "monitors"
// on "heard4", and a footswitch bound to Next song, Previous song and Play.
class FirstSampleOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start_with({kHeard4, kPaSink, kMonitorsSink, "set-default-sink pa"}, {"heard4"}));
    footswitch.emplace("teska-footswitch", "out");
    ASSERT_NO_FATAL_FAILURE(start_routed(r, server.address(), [](const Home& home) {
      add_song_on_disk(home, "Second", "second", heard_backing(20, 0.25f));
      std::ofstream(home.library() / "controllers.json")
          << R"({"schemaVersion": 1, "bindings": [)"
          << R"({"trigger": {"kind": "controlChange", "channel": 0, "controller": 64}, "command": {"type": "NextSong"}},)"
          << R"({"trigger": {"kind": "controlChange", "channel": 0, "controller": 65}, "command": {"type": "PreviousSong"}},)"
          << R"({"trigger": {"kind": "controlChange", "channel": 0, "controller": 66}, "command": {"type": "Play"}}]})";
    }));
    ASSERT_TRUE(r.home.wait_for_log("controller connected port=\"teska-footswitch:out\""));
    // One recording for every press, made before the first: each press is heard in it from a little
    // before (never from a recorder still getting going), on its clock.
    recording.emplace(server.address(), "heard4.monitor", 4, 10.0);
    ASSERT_TRUE(recording->start() && recording->wait_until_recording(10s)) << "the recording hears";
    first = teska_testing::wav_channel(r.backing, 2, 0);
    second = teska_testing::wav_channel(backing_of(r.home, "second"), 2, 0);
  }

  // What one press was heard as.
  struct Press {
    std::optional<FirstSound> pa, monitors;
    double press_to_sound_ms = -1;  // from Play as it was sent to the first sound on the PA
    std::string runs;               // what each output played, for a failure's message
  };
  // The song changed to the next (else the previous) and Play `delay_ms` later, from the page's
  // buttons or the footswitch, as recorded on "heard4"; then Stop.
  Press press(bool next, int delay_ms, bool by_footswitch) {
    Press out;
    Page& page = *r.page;
    // What the recording holds from here on: the last press's song has stopped.
    std::this_thread::sleep_for(300ms);
    const std::uint64_t from = recording->frames();
    SteadyClock::time_point play_at{};
    if (by_footswitch) {
      footswitch->send(Bytes{0xB0, next ? kNextSwitch : kPreviousSwitch, 127});
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      play_at = SteadyClock::now();
      footswitch->send(Bytes{0xB0, kPlaySwitch, 127});
    } else {
      // Both presses in one script, timed by the page itself (on the wall clock).
      const auto at = page.page(
          "const bar = document.querySelector('[role=\"group\"][aria-label=\"Transport\"]');"
          "bar.querySelector(" +
          json_string(std::string("button[aria-label=\"") + (next ? "Next song" : "Previous song") + "\"]") +
          ").click();"
          "await new Promise((done) => setTimeout(done, " +
          std::to_string(delay_ms) +
          "));"
          "const at = performance.timeOrigin + performance.now();"
          "bar.querySelector('button[aria-label=\"Play\"]').click();"
          "return at;");
      const auto steady_now = SteadyClock::now();
      const auto wall_now = SystemClock::now();
      EXPECT_TRUE(at.has_value()) << at.error();
      if (at)
        play_at = steady_now - std::chrono::duration_cast<SteadyClock::duration>(
                                   std::chrono::duration<double, std::milli>(ms_since_epoch(wall_now) - std::stod(*at)));
    }
    EXPECT_TRUE(page.engine_reads("context", "playing"));
    std::this_thread::sleep_until(play_at + std::chrono::duration_cast<SteadyClock::duration>(
                                                std::chrono::duration<double>(kRecordSeconds)));
    const std::uint64_t to = recording->frames();
    page.press(R"([role="group"][aria-label="Transport"] button[aria-label="Stop"])");
    EXPECT_TRUE(page.engine_reads("context", "idle"));
    const auto both = recording->samples_between(from, to);
    recording->forget_before(to);
    const auto pa = teska_testing::channel(both, 4, 0), monitors = teska_testing::channel(both, 4, 2);
    const auto& song = next ? second : first;
    out.pa = first_sound(pa, song);
    out.monitors = first_sound(monitors, song);
    if (out.pa)
      out.press_to_sound_ms =
          std::chrono::duration<double, std::milli>(
              recording->moment_of(static_cast<double>(from + out.pa->recorded)) - play_at)
              .count();
    out.runs = "\nPA:" + runs_of(teska_testing::hear(pa, song)) +
               "\nmonitors:" + runs_of(teska_testing::hear(monitors, song));
    return out;
  }

  static double ms_since_epoch(SystemClock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
  }

  teska_testing::PrivatePulseServer server;
  std::optional<Footswitch> footswitch;
  Routed r;
  std::optional<teska_testing::Recorder> recording;
  std::vector<float> first, second;
};

}  // namespace

// Play 0, 50, 100 and 250 ms after the song changed, from the page and from the footswitch, the
// song changing to the next and back to the previous by turns (each delay after a Next from one
// source and after a Previous from the other): the first sound on the PA and on the band monitors is the new
// song's first sample, on both at once. TESKA_FIRST_SAMPLE_ROUNDS runs the table that many times.
TEST_F(FirstSampleOnDisplay, PlaySoonAfterASongChangeIsHeardFromTheSongsFirstSampleOnEveryOutput) {
  std::vector<double> press_to_sound;
  std::size_t late = 0, plays = 0;
  for (int round = 0; round < rounds(); ++round)
    for (const bool by_footswitch : {false, true})
      for (const int delay :
           by_footswitch ? std::vector<int>{50, 0, 250, 100} : std::vector<int>{0, 50, 100, 250}) {
        const bool next = plays % 2 == 0;
        const std::string what = std::string(by_footswitch ? "the footswitch" : "the page") + ": " +
                                 (next ? "Next" : "Previous") + ", Play " + std::to_string(delay) +
                                 " ms after";
        const Press p = press(next, delay, by_footswitch);
        ++plays;
        ASSERT_TRUE(p.pa && p.monitors) << what << ": both outputs were heard starting the song" << p.runs;
        std::printf(
            "%s: first sound %.3f ms into the song on the PA, %.3f ms on the monitors, %.1f ms after Play\n",
            what.c_str(), ms_of(static_cast<double>(p.pa->song)),
            ms_of(static_cast<double>(p.monitors->song)), p.press_to_sound_ms);
        press_to_sound.push_back(p.press_to_sound_ms);
        if (p.pa->song != 0 || p.monitors->song != 0) ++late;
        EXPECT_EQ(p.pa->song, 0u) << what << ": the PA's first sound is "
                                  << ms_of(static_cast<double>(p.pa->song)) << " ms into the song" << p.runs;
        EXPECT_EQ(p.monitors->song, 0u)
            << what << ": the monitors' first sound is " << ms_of(static_cast<double>(p.monitors->song))
            << " ms into the song" << p.runs;
        const double apart =
            std::fabs(static_cast<double>(p.pa->recorded) - static_cast<double>(p.monitors->recorded));
        EXPECT_LE(apart, 48.0) << what << ": the PA and the monitors start together" << p.runs;
      }
  std::printf(
      "%zu plays, %zu heard from past the song's first sample; press to first sound: median %.1f ms\n", plays,
      late, median(press_to_sound));
  keep("play_soon_after_song_change_started_past_first_sample", static_cast<double>(late));
  keep("play_soon_after_song_change_press_to_sound_median_ms", median(press_to_sound));
  r.page->end_session();
}
