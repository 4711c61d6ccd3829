// The real program on a sound server set up as desktops run it (with the stream memory that
// remembers each stream's volume and mute), and on a server that goes away, hangs or comes late:
// what the mixer remembers never silences the PA, a server that went away is told while it is gone
// and counted as a dropout, the play head shows what is heard after the server and after the
// program came back, and the status bar says what is true now.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <map>

#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/e2e/sound_support.hpp"
#include "shared/json.hpp"
#include "tests/support/hearing.hpp"
#include "tests/support/jack_server.hpp"
#include "tests/support/pipewire_session.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
namespace json = kiv_shared::json;
using kiv_desktop::shell::testing::pump_until;
using Clock = std::chrono::steady_clock;

// The sound server killed while a song plays and started again (answering 2.5 s later, once its
// sinks run): the page says while it is gone that the server went away and the program reconnects, the silence is counted once per
// output, the sound comes back by itself, and the play head shown is what is heard.
TEST(SoundServerOnDisplay, AServerKilledMidSongIsToldWhileGoneCountedAndThePlayHeadFollowsTheSoundAfter) {
  teska_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start({"pa", "monitors"}));
  Home home;
  const fs::path backing = make_heard_library(home, server.address());
  Page page(home, {{"PULSE_SERVER", server.address()}});
  ASSERT_TRUE(start_playing(page, home));
  ASSERT_TRUE(pump_until([&] { return num(page.engine(), "position") >= 4 * 48000; }, 20s));
  const std::uint64_t dropouts_before = num(page.engine(), "underruns");

  const std::uint64_t cut_near = num(page.engine(), "position");
  const auto killed = Clock::now();
  server.kill();
  std::string told;
  std::uint64_t counted = 0;
  while (Clock::now() - killed < 2000ms) {
    told = page.status_item("Audio");
    counted = num(page.engine(), "underruns");
    if (told.find("reconnecting") != std::string::npos && counted >= dropouts_before + 2) break;
    std::this_thread::sleep_for(20ms);
  }
  const double told_after_ms = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
  EXPECT_NE(told.find("reconnecting"), std::string::npos) << told << " while the server was gone";
  EXPECT_EQ(counted, dropouts_before + 2) << "the silence, once per output, while the server was gone";
  // Started again as a desktop's server is when its clients find it, its sinks running.
  ASSERT_TRUE(server.start_with_sinks_running({"pa", "monitors"}));
  const auto restarted = Clock::now();
  keep("server_restart_down_ms", std::chrono::duration<double, std::milli>(restarted - killed).count());

  const fs::path raw = home.path() / "after.raw";
  auto recording = record(server.address(), "pa", 8, raw);
  // Back: sound on the PA, and the page says so.
  ASSERT_TRUE(pump_until([&] { return page.status_item("Audio").find("back") != std::string::npos; }, 10s))
      << page.status_item("Audio");
  const double back_after_ms = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
  std::this_thread::sleep_until(restarted + 6s);
  ASSERT_NO_FATAL_FAILURE(page.press(kPauseButton));
  ASSERT_TRUE(page.engine_reads("context", "paused"));
  const std::uint64_t shown = num(page.engine(), "position");
  const std::uint64_t dropouts = num(page.engine(), "underruns");
  recording.wait();

  const auto song = teska_testing::wav_channel(backing, 2, 0);
  const auto heard = teska_testing::hear(left_of(raw), song, cut_near);
  const auto span = heard_span(heard);
  ASSERT_GE(span.first, 0) << "the PA was heard after the server came back";
  const double off_ms = (static_cast<double>(shown) - span.last) * 1000.0 / 48000.0;
  keep("server_restart_told_ms", told_after_ms);
  keep("server_restart_back_ms", back_after_ms);
  keep("server_restart_play_head_off_ms", off_ms);
  // The rise is the server's absence; what came before is the song's start on sinks just made.
  keep("server_restart_dropouts", static_cast<double>(dropouts - dropouts_before));
  keep("server_restart_dropouts_before_kill", static_cast<double>(dropouts_before));
  keep("server_restart_heard_breaks_after", static_cast<double>(heard.events));
  EXPECT_LT(std::fabs(off_ms), 50.0) << "shown " << shown << ", heard up to " << span.last << "\n"
                                     << heard.first_breaks;
  EXPECT_EQ(dropouts, dropouts_before + 2) << "the server's absence, once per output, and nothing more";
  EXPECT_EQ(heard.events, 0u) << heard.first_breaks;
  page.end_session();
}

// The program killed while a song plays and started again: the song waits where it was, and Play
// sounds from there, the play head following the sound from the first second.
TEST(SoundServerOnDisplay, AfterACrashPlaySoundsFromTheRestoredPosition) {
  teska_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start({"pa", "monitors"}));
  Home home;
  const fs::path backing = make_heard_library(home, server.address());
  Page page(home, {{"PULSE_SERVER", server.address()}});
  const auto pid = start_playing(page, home);
  ASSERT_TRUE(pid);
  // Once the snapshot holds the song past its first ten seconds.
  ASSERT_TRUE(pump_until(
      [&] {
        const auto s = fs::exists(home.snapshot()) ? parse(read_file(home.snapshot())) : json::Value();
        return str(s, "context") == "playing" && num(s, "position") >= 10 * 48000;
      },
      30s));
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(pump_until([&] { return process_gone(*pid); }));
  page.end_session();
  const std::uint64_t left_at = num(parse(read_file(home.snapshot())), "position");

  ASSERT_TRUE(page.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  ASSERT_TRUE(page.engine_reads("context", "paused"));
  ASSERT_EQ(num(page.engine(), "position"), left_at);
  // A null sink asks a stream it has just been given for nothing for its first two seconds or so
  // (it runs at its idle latency until then): the outputs opened by the restore get that long.
  std::this_thread::sleep_for(2500ms);
  const fs::path raw = home.path() / "restored.raw";
  auto recording = record(server.address(), "pa", 4, raw);
  std::this_thread::sleep_for(300ms);
  ASSERT_NO_FATAL_FAILURE(page.press(kPlayButton));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  const auto pressed = Clock::now();
  // The play head moves with the sound from the first second.
  std::this_thread::sleep_until(pressed + 1s);
  const double moved_s = (static_cast<double>(num(page.engine(), "position")) - static_cast<double>(left_at)) / 48000.0;
  keep("restore_play_head_moved_in_first_s", moved_s);
  EXPECT_GT(moved_s, 0.7) << "the play head stood after Play";
  std::this_thread::sleep_until(pressed + 1500ms);
  ASSERT_NO_FATAL_FAILURE(page.press(kPauseButton));
  ASSERT_TRUE(page.engine_reads("context", "paused"));
  const std::uint64_t shown = num(page.engine(), "position");
  recording.wait();

  const auto heard = teska_testing::hear(left_of(raw), teska_testing::wav_channel(backing, 2, 0), left_at);
  const auto span = heard_span(heard);
  ASSERT_GE(span.first, 0) << "Play was heard";
  const double start_off_ms = (span.first - static_cast<double>(left_at)) * 1000.0 / 48000.0;
  const double end_off_ms = (static_cast<double>(shown) - span.last) * 1000.0 / 48000.0;
  keep("restore_play_start_off_ms", start_off_ms);
  keep("restore_heard_breaks", static_cast<double>(heard.events));
  if (heard.events) std::fprintf(stderr, "breaks heard:%s\n", heard.first_breaks.c_str());
  keep("restore_play_head_off_ms", end_off_ms);
  EXPECT_LT(std::fabs(start_off_ms), 50.0) << "Play sounds from the restored position " << left_at
                                           << ", heard from " << span.first;
  EXPECT_LT(std::fabs(end_off_ms), 50.0) << "shown " << shown << ", heard up to " << span.last;
  page.end_session();
}

// A sound server that hangs (stopped) when the program starts: the first page is drawn within 5 s
// (the median of the starts), with the library and the controls usable, and the status bar says why
// nothing plays; once the server answers again, the status bar says so within a few seconds and
// Play works. Beside each, a start on a server that answers. Three of each by default, more by
// TESKA_HUNG_START_ROUNDS.
TEST(SoundServerOnDisplay, AHungServerAtStartCostsNoMoreThanItsBoundAndTheStatusFollowsItBack) {
  teska_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start({"pa", "monitors"}));
  Home home;
  make_heard_library(home, server.address(), 30);
  const auto first_page_s = [&](bool hung) {
    if (hung) server.pause();
    Page page(home, {{"PULSE_SERVER", server.address()}});
    const auto began = Clock::now();
    auto pid = page.start_program();
    EXPECT_TRUE(pid.has_value());
    EXPECT_TRUE(home.wait_for_log("the page is up and following the engine"));
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (hung) {
      EXPECT_TRUE(page.page_shows("Heard")) << "the library is drawn";
      EXPECT_NE(page.status_item("Audio").find("did not answer"), std::string::npos) << page.status_item("Audio");
      // Play is refused at once, in words: what the server said is for the log.
      const auto pressed = Clock::now();
      page.press(kPlayButton);
      EXPECT_TRUE(page.page_shows("the audio system could not be reached", 5s));
      keep("hung_server_play_refused_s", std::chrono::duration<double>(Clock::now() - pressed).count());
      const auto body = page.page("return document.body.innerText;");
      EXPECT_EQ(body.value_or("").find("pulse error"), std::string::npos) << body.value_or("");
      server.resume();
      const auto resumed = Clock::now();
      EXPECT_TRUE(pump_until([&] { return page.status_item("Audio").ends_with("|true"); }, 10s))
          << page.status_item("Audio");
      keep("hung_server_status_back_s", std::chrono::duration<double>(Clock::now() - resumed).count());
      page.press(kPlayButton);
      EXPECT_TRUE(page.engine_reads("context", "playing")) << "Play works once the server answers";
    }
    if (pid) {
      EXPECT_TRUE(close_like_the_desktop(*pid));
    }
    page.end_session();
    if (pid) {
      EXPECT_TRUE(pump_until([&] { return process_gone(*pid); }, 20s));
    }
    return seconds;
  };
  const int rounds = [] {
    const char* text = std::getenv("TESKA_HUNG_START_ROUNDS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 3;
  }();
  std::vector<double> hung, answering;
  for (int i = 0; i < rounds; ++i) {
    hung.push_back(first_page_s(true));
    answering.push_back(first_page_s(false));
  }
  std::sort(hung.begin(), hung.end());
  std::sort(answering.begin(), answering.end());
  const auto middle = static_cast<std::size_t>(rounds / 2);
  keep("first_page_hung_server_median_s", hung[middle]);
  keep("first_page_answering_server_median_s", answering[middle]);
  EXPECT_LT(hung[middle], 5.0) << "the first page with the server hung, median of " << rounds;
}

class MixerOnDisplay : public ::testing::TestWithParam<DesktopServer> {};

// While a song plays, the band monitors' stream is muted and turned down in the system mixer, as
// during a soundcheck: the status bar and the Outputs page say which output and what, and stop when
// it is undone. Left muted, the program is closed and started again: the PA is heard at full level
// (the mixer remembers each output apart), and the monitors too (every output opens at full level).
TEST_P(MixerOnDisplay, AnOutputTurnedDownInTheMixerIsShownAndTheNextStartPlaysEveryOutputAtFullLevel) {
  teska_testing::PrivatePulseServer pulse;
  teska_testing::PrivatePipewireSession pipewire;
  std::string server;
  if (GetParam() == DesktopServer::PulseAudio) {
    ASSERT_TRUE(pulse.start({"pa", "monitors"}));
    server = pulse.address();
  } else {
    ASSERT_TRUE(pipewire.start({"pa", "monitors"})) << "see the logs in " << pipewire.folder();
    server = pipewire.address();
  }
  Home home;
  const fs::path backing = make_heard_library(home, server);
  const auto song = teska_testing::wav_channel(backing, 2, 0);
  std::optional<std::string> monitors;
  {
    Page page(home, {{"PULSE_SERVER", server}});
    const auto pid = start_playing(page, home);
    ASSERT_TRUE(pid);
    ASSERT_TRUE(pump_until([&] { return (monitors = stream_index(server, "TESKA — Monitors")).has_value(); }, 10s));
    ASSERT_TRUE(stream_index(server, "TESKA — PA").has_value()) << "each output is a stream of its own";

    ASSERT_TRUE(teska_testing::pactl("set-sink-input-mute " + *monitors + " 1", server));
    ASSERT_TRUE(teska_testing::pactl("set-sink-input-volume " + *monitors + " 30%", server));
    EXPECT_TRUE(pump_until([&] {
      return page.status_item("Audio") == "Monitors muted in the system mixer|false";
    }, 10s)) << page.status_item("Audio");
    ASSERT_NO_FATAL_FAILURE(press_control(page, "Settings"));
    EXPECT_TRUE(page.page_shows("The system mixer has muted TESKA — Monitors."));
    EXPECT_TRUE(page.screenshot(artifacts() / "page-output-muted-outside.png"));
    ASSERT_TRUE(teska_testing::pactl("set-sink-input-mute " + *monitors + " 0", server));
    EXPECT_TRUE(page.page_shows("The system mixer has turned TESKA — Monitors down to 30 %."));
    EXPECT_TRUE(pump_until([&] {
      return page.status_item("Audio") == "Monitors turned down to 30 % in the system mixer|false";
    }, 10s)) << page.status_item("Audio");
    ASSERT_TRUE(teska_testing::pactl("set-sink-input-volume " + *monitors + " 100%", server));
    // (Whatever else the item says: a dropout the server caused, say.)
    EXPECT_TRUE(pump_until([&] { return page.status_item("Audio").find("system mixer") == std::string::npos; }, 10s))
        << page.status_item("Audio") << ": cleared once undone";
    EXPECT_FALSE(page.page_shows("The system mixer has", 1s)) << "the Outputs page too";

    // Left muted at 30 % when the program closes.
    ASSERT_TRUE(teska_testing::pactl("set-sink-input-mute " + *monitors + " 1", server));
    ASSERT_TRUE(teska_testing::pactl("set-sink-input-volume " + *monitors + " 30%", server));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(close_like_the_desktop(*pid));
    page.end_session();
    ASSERT_TRUE(pump_until([&] { return process_gone(*pid); }, 20s));
  }

  Page page(home, {{"PULSE_SERVER", server}});
  ASSERT_TRUE(page.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  ASSERT_NO_FATAL_FAILURE(page.press(kPlayButton));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  std::this_thread::sleep_for(1s);
  const fs::path pa_raw = home.path() / "pa.raw", monitors_raw = home.path() / "monitors.raw";
  auto on_pa = record(server, "pa", 3, pa_raw);
  auto on_monitors = record(server, "monitors", 3, monitors_raw);
  on_pa.wait();
  on_monitors.wait();
  const double pa_gain = gain_against_song(left_of(pa_raw), song);
  const double monitors_gain = gain_against_song(left_of(monitors_raw), song);
  keep(std::string("mixer_memory_") + (GetParam() == DesktopServer::PulseAudio ? "pulseaudio" : "pipewire") +
           "_pa_gain",
       pa_gain);
  EXPECT_NEAR(pa_gain, 1.0, 0.06) << "the PA at full level";
  EXPECT_NEAR(monitors_gain, 1.0, 0.06) << "the monitors at full level, whatever the mixer remembered";
  EXPECT_EQ(page.status_item("Audio").find("system mixer"), std::string::npos) << page.status_item("Audio");
  page.end_session();
}

INSTANTIATE_TEST_SUITE_P(Desktops, MixerOnDisplay, ::testing::Values(DesktopServer::PulseAudio, DesktopServer::PipeWire),
                         [](const auto& param) { return param.param == DesktopServer::PulseAudio ? "PulseAudio" : "PipeWire"; });

// The band monitors' interface plugged in after the song was selected: the page says until then
// that the monitors hear nothing, the song moves onto it by itself, and Play sounds on both.
TEST(InterfacesOnDisplay, AnInterfacePluggedInAfterTheSongWasSelectedIsPlayedOn) {
  teska_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start_with({kHeard4, kPaSink, "set-default-sink pa"}, {"heard4"}));
  Routed r;
  ASSERT_NO_FATAL_FAILURE(start_routed(r, server.address()));
  Page& page = *r.page;
  ASSERT_TRUE(pump_until([&] { return open_outputs(page) == std::vector<std::string>{"PA on pa"}; }, 10s));
  EXPECT_TRUE(pump_until([&] {
    return page.status_item("Audio") ==
           "The band monitors are routed to monitors, which is not connected; the band monitors hear nothing|false";
  }, 10s)) << page.status_item("Audio");
  ASSERT_NO_FATAL_FAILURE(press_control(page, "Settings"));
  EXPECT_TRUE(page.page_shows("The loaded song plays nothing here now"));
  EXPECT_TRUE(page.screenshot(artifacts() / "page-monitors-interface-missing.png"));

  ASSERT_TRUE(teska_testing::pactl("load-module " + kMonitorsSink, server.address()));
  const auto listed = Clock::now();
  ASSERT_TRUE(pump_until([&] { return open_outputs(page) == kBothOnTheirOwn; }, 10s)) << [&] {
    std::string t;
    for (const auto& o : open_outputs(page)) t += o + "; ";
    return t;
  }();
  keep("late_interface_selected_song_moved_ms", std::chrono::duration<double, std::milli>(Clock::now() - listed).count());
  EXPECT_TRUE(pump_until([&] { return page.status_item("Audio").ends_with("|true"); }, 10s)) << page.status_item("Audio");
  EXPECT_TRUE(page.page_shows("Playing on monitors now"));
  EXPECT_FALSE(page.page_shows("The loaded song plays nothing here now", 1s));
  EXPECT_TRUE(page.screenshot(artifacts() / "page-monitors-interface-plugged-in.png"));
  ASSERT_NO_FATAL_FAILURE(press_control(page, "Close settings"));

  ASSERT_NO_FATAL_FAILURE(page.press(kPlayButton));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  std::this_thread::sleep_for(500ms);
  auto recording = record_both(server.address(), 3, r.home.path() / "both.raw");
  const auto both = recording.get();
  const auto song = teska_testing::wav_channel(r.backing, 2, 0);
  const auto pa = teska_testing::hear(both.pa, song);
  const auto monitors = teska_testing::hear(both.monitors, song);
  EXPECT_TRUE(pa.heard_for_most_of(3)) << "the PA was heard";
  EXPECT_TRUE(monitors.heard_for_most_of(3)) << "the monitors were heard";
  EXPECT_EQ(pa.events + monitors.events, 0u) << pa.first_breaks << monitors.first_breaks;
  EXPECT_LT(widest_apart(pa, monitors), 48.0) << "the two outputs play together";
  EXPECT_EQ(streams_on_sinks(server.address()),
            (std::map<std::string, std::string>{{"PA", "pa"}, {"Monitors", "monitors"}}));
  page.end_session();
}

// The band monitors' interface plugged in while the song plays: they are heard within two seconds
// of its listing, in step with the PA, which plays on without a break; pulled out again, playback
// stops and says so (the lost interface). Rounds by TESKA_LISTING_ROUNDS (2 by default).
TEST(InterfacesOnDisplay, AnInterfacePluggedInMidSongIsHeardWithinTwoSecondsAndThePaPlaysOnUnbroken) {
  const int rounds = [] {
    const char* text = std::getenv("TESKA_LISTING_ROUNDS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 2;
  }();
  teska_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start_with({kHeard4, kPaSink, "set-default-sink pa"}, {"heard4"}));
  Routed r;
  ASSERT_NO_FATAL_FAILURE(start_routed(r, server.address()));
  Page& page = *r.page;
  const auto song = teska_testing::wav_channel(r.backing, 2, 0);
  std::vector<double> heard_after_ms;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    ASSERT_NO_FATAL_FAILURE(page.press(kPlayButton));
    ASSERT_TRUE(page.engine_reads("context", "playing"));
    std::this_thread::sleep_for(1500ms);
    const std::uint64_t dropouts_before = num(page.engine(), "underruns");
    const auto began = num(page.engine(), "position");
    auto recording = record_both(server.address(), 6, r.home.path() / ("round" + std::to_string(round) + ".raw"));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(teska_testing::pactl("load-module " + kMonitorsSink, server.address()));
    const double listed_at = static_cast<double>(num(page.engine(), "position"));
    const auto both = recording.get();
    const auto pa = teska_testing::hear(both.pa, song, began);
    const auto monitors = teska_testing::hear(both.monitors, song, began);
    const auto first = heard_first(monitors);
    ASSERT_GE(first.first_song, 0) << "the monitors were heard";
    const double after_ms = (first.first_song - listed_at) * 1000.0 / 48000.0;
    heard_after_ms.push_back(after_ms);
    EXPECT_LT(after_ms, 2000.0) << "heard within 2 s of the listing";
    EXPECT_TRUE(pa.heard_for_most_of(6)) << "the PA was heard";
    EXPECT_EQ(pa.events, 0u) << "the PA played on unbroken: " << pa.first_breaks;
    EXPECT_EQ(monitors.events, 0u) << "once in, the monitors played unbroken: " << monitors.first_breaks;
    EXPECT_LT(widest_apart(pa, monitors), 48.0) << "in step with the PA";
    EXPECT_EQ(num(page.engine(), "underruns"), dropouts_before) << "nothing heard as a break, none counted";
    EXPECT_EQ(page.status_item("Audio").find("hear nothing"), std::string::npos) << page.status_item("Audio");

    // Pulled out: the lost interface stops playback and the page says which.
    ASSERT_TRUE(teska_testing::pactl("unload-module " + module_of_sink(server.address(), "monitors"), server.address()));
    EXPECT_TRUE(page.engine_reads("context", "idle"));
    EXPECT_TRUE(pump_until([&] { return page.status_item("Audio") == "monitors is gone|false"; }, 10s))
        << page.status_item("Audio");
  }
  keep("late_interface_heard_after_listing_median_ms", median(heard_after_ms));

  // Plugged in again: the next Play sounds on both.
  ASSERT_TRUE(teska_testing::pactl("load-module " + kMonitorsSink, server.address()));
  std::this_thread::sleep_for(300ms);
  ASSERT_NO_FATAL_FAILURE(page.press(kPlayButton));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  std::this_thread::sleep_for(500ms);
  const auto both = record_both(server.address(), 2, r.home.path() / "again.raw").get();
  EXPECT_TRUE(teska_testing::hear(both.pa, song).heard_for_most_of(2)) << "the PA after Play";
  EXPECT_TRUE(teska_testing::hear(both.monitors, song).heard_for_most_of(2)) << "the monitors after Play";
  page.end_session();
}

// A sound server killed while a song plays and started again at once, its interfaces listed one by
// one as a session manager makes its nodes after its Pulse service answers: the PA's and the
// server's default ("control") first and the band monitors' a second after the song opened again,
// or the default alone first and the PA's and the monitors' a second apart after it. The sinks are
// new, so they take no audio for a while after they are listed (a null sink just made renders
// nothing for up to two seconds, as an interface waking from suspend does). Heard on one recording
// off "heard4", on one clock: the PA resumes where its sound stopped (within 20 ms on PulseAudio,
// within a period of the server's either way on PipeWire's Pulse service), nothing is heard twice
// and nothing skipped at any break, the monitors join at the song position the PA is at from their
// first sound (within a millisecond, on both servers) and stay there, each output ends on
// its own interface, and "back" is shown only once every output sounds. On PipeWire two plain
// clients play the song on the same recording beside the program: one of PipeWire's own, and one of
// its PulseAudio service from the moment the service answers again, at the buffer and period the
// program asks for; a break either has at the same moment is the machine's (the graph, the
// recorder or the service lost or held up a period), counted apart. Rounds by
// TESKA_RESTART_ROUNDS (1 by default), for the figures' medians.
struct LateRestart {
  const char* name;
  DesktopServer server;
  bool default_first;
};
class InterfacesAfterARestartOnDisplay : public ::testing::TestWithParam<LateRestart> {};

namespace {

// The runs of song a recording heard, each a stretch heard without a break.
struct Run {
  std::size_t first_block = 0, end_block = 0;
  double song_from = 0, song_to = 0;
};
std::vector<Run> runs_in(const teska_testing::Heard& heard) {
  std::vector<Run> runs;
  for (std::size_t b = 0; b < heard.at.size(); ++b) {
    const double at = heard.at[b];
    if (at < 0) continue;
    if (!runs.empty() && runs.back().end_block == b && std::fabs(at - runs.back().song_to) <= 2) {
      runs.back().end_block = b + 1;
      runs.back().song_to = at + teska_testing::kHeardBlock;
      continue;
    }
    runs.push_back({b, b + 1, at, at + teska_testing::kHeardBlock});
  }
  return runs;
}

// What parts a recording's runs, after the first: a break where the song comes back where it
// stopped (within `early_ms` before, or `late_ms` past), a silence that kept the song's time (a dropout,
// what a busy machine may cause), and anything else (song heard twice, or skipped), described. A
// break the control had at the same moment of the same recording is the graph's or the recorder's
// (a period lost or held up on a busy machine, on every channel alike), and one the plain client of
// the PulseAudio service had then is that service's (a period it lost or held up for every stream it
// carries): each is counted apart.
struct Breaks {
  int resumed = 0, dropouts = 0, shared = 0, service = 0;
  std::string wrong;
};
bool broke_then(const std::vector<Run>& control, std::size_t from, std::size_t to) {
  for (std::size_t c = 1; c < control.size(); ++c)
    if (control[c - 1].end_block <= to + 1 && control[c].first_block + 1 >= from) return true;
  return false;
}
Breaks breaks_in(const std::vector<Run>& runs, double early_ms, double late_ms, const std::vector<Run>& control,
                 const std::vector<Run>& service) {
  constexpr double kMs = 48.0;
  Breaks out;
  for (std::size_t k = 1; k < runs.size(); ++k) {
    const std::size_t from = runs[k - 1].end_block, to = runs[k].first_block;
    if (broke_then(control, from, to)) {
      ++out.shared;
      continue;
    }
    if (broke_then(service, from, to)) {
      ++out.service;
      continue;
    }
    const double song_ms = (runs[k].song_from - runs[k - 1].song_to) / kMs;
    const double silent_ms = static_cast<double>((to - from) * teska_testing::kHeardBlock) / kMs;
    if (std::fabs(song_ms - silent_ms) <= 1.0)
      ++out.dropouts;
    else if (song_ms > early_ms && song_ms < late_ms)
      ++out.resumed;
    else
      out.wrong += " after " + std::to_string(silent_ms) + " ms silent the song moved " +
                   std::to_string(song_ms) + " ms;";
  }
  return out;
}

// How many times `line` stands in the program's log.
std::size_t logged(const Home& home, const std::string& line) {
  const auto log = home.newest_log();
  if (!log) return 0;
  const std::string text = read_file(*log);
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
  return count;
}

}  // namespace

TEST_P(InterfacesAfterARestartOnDisplay, EachOutputResumesWhereItStoppedInStepAndBackMeansSound) {
  const LateRestart c = GetParam();
  const auto fault = teska_testing::ear_fault();
  ASSERT_FALSE(fault.has_value()) << "the recordings' ear is at fault: " << *fault;
  const int rounds = [] {
    const char* text = std::getenv("TESKA_RESTART_ROUNDS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 1;
  }();
  teska_testing::PrivatePulseServer pulse;
  teska_testing::PrivatePipewireSession pipewire;
  const bool natively = c.server == DesktopServer::PipeWire;
  const std::string control = remap_sink("control", true);
  // What the server lists as it answers, and what it lists a second apart once the song is open
  // again. ("control", the default, shares the PA's channels of heard4: the PA standing in on it is
  // heard too.)
  std::vector<std::string> first{kHeard4, kPaSink, control, "set-default-sink control"}, later{kMonitorsSink};
  if (c.default_first) {
    first = {kHeard4, control, "set-default-sink control"};
    later = {kPaSink, kMonitorsSink};
  }
  std::vector<std::string> all{kHeard4, control, kPaSink, kMonitorsSink, "set-default-sink control"};
  std::string server;
  const auto load = [&](const std::string& line) { return set_up_line(server, line); };
  if (!natively) {
    ASSERT_TRUE(pulse.start_with(all, {"heard4"}));
    server = pulse.address();
  } else {
    ASSERT_TRUE(pipewire.start({})) << "see the logs in " << pipewire.folder();
    server = pipewire.address();
    // "heard4" is PipeWire's own, so that it and a recording of it outlive the PulseAudio service.
    // Two of its channels carry the recording's control, a plain client of PipeWire's own, and the
    // last two a plain client of the PulseAudio service (record_both_natively).
    ASSERT_TRUE(make_heard6_natively(pipewire.tools_env(), server, true));
    all.erase(all.begin());
    first.erase(first.begin());
    for (const auto& line : all) ASSERT_TRUE(load(line)) << line;
  }
  Routed r;
  ASSERT_NO_FATAL_FAILURE(start_routed_playing(r, server));
  Page& page = *r.page;
  const auto song = teska_testing::wav_channel(r.backing, 2, 0);
  const fs::path on_service = r.home.path() / "on-service.wav";
  if (natively) {
    ASSERT_TRUE(on_service_channels(r.backing, on_service));
  }
  const std::string figure = std::string("restart_") + c.name;
  std::vector<double> resumes_ms, joins_ms, placed_ms, apart_ms;
  int graph_breaks = 0, service_breaks = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    const std::uint64_t near = num(page.engine(), "position");
    const fs::path folder = r.home.path() / ("round" + std::to_string(round));
    fs::create_directories(folder);
    // PulseAudio's recording ends with the server: one before the kill and one after it (what the
    // recording held unwritten when the server died is lost: it holds little). PipeWire's own
    // outlives its PulseAudio service: one recording hears the round whole, on one clock.
    // (PipeWire's is written where nothing waits on a disk: its recorder writes from its real-time
    // thread.)
    constexpr int kTailMs = 2;
    auto before = natively ? record_both_natively(
                                 pipewire.tools_env(), 12,
                                 pipewire.folder() / ("round" + std::to_string(round) + ".wav"), r.backing,
                                 false, true)
                           : record_both(server, 30, folder / "before.raw", kTailMs);
    std::this_thread::sleep_for(1500ms);

    // Killed, and answering again 1.5 s later with part of its interfaces.
    const std::size_t opened_before = logged(r.home, "the song is open again");
    const auto killed = Clock::now();
    if (!natively) {
      pulse.kill();
      std::this_thread::sleep_until(killed + 1500ms);
      ASSERT_TRUE(pulse.start({}));
    } else {
      ASSERT_TRUE(pipewire.restart_pulse_service());
    }
    // A plain client of the service that came back plays beside the program to the recording's end,
    // from before the song opens again.
    if (natively) {
      ASSERT_TRUE(play_through_service(server, on_service, 12));
    }
    for (const auto& line : first) ASSERT_TRUE(load(line)) << line;
    std::optional<std::future<Heard4>> after;
    if (!natively) after = record_both(server, 9, folder / "after.raw");
    // The song opens again on what is listed first; the rest comes a second apart after that.
    ASSERT_TRUE(pump_until([&] { return logged(r.home, "the song is open again") > opened_before; }, 10s));
    for (const auto& line : later) {
      std::this_thread::sleep_for(1s);
      ASSERT_TRUE(load(line)) << line;
    }
    const auto last_listed = Clock::now();
    // "Back" is shown only once every output sounds (the recording shows them in step from their
    // first sound on); and each output ends on its own interface.
    const std::map<std::string, std::string> own{{"PA", "pa"}, {"Monitors", "monitors"}};
    std::optional<double> placed;
    bool back = false;
    std::string silent_when_back;
    pump_until(
        [&] {
          if (!placed && streams_on_sinks(server) == own)
            placed = std::chrono::duration<double, std::milli>(Clock::now() - last_listed).count();
          if (!back && page.status_item("Audio").find("back") != std::string::npos) {
            back = true;
            const auto outputs = page.engine();
            const auto* listed = outputs.find("outputs");
            if (!listed || listed->as_array().size() != 2) silent_when_back = "not both outputs open";
            for (const auto& o : listed ? listed->as_array() : std::vector<json::Value>{})
              if (!flag(o, "sounding")) silent_when_back += str(o, "output") + " ";
          }
          return placed && back;
        },
        15s);
    ASSERT_TRUE(placed) << "each output on its own interface";
    ASSERT_TRUE(back) << page.status_item("Audio");
    EXPECT_EQ(silent_when_back, "") << "silent while the page said the sound server is back";
    placed_ms.push_back(*placed);
    EXPECT_LT(*placed, 2000.0) << "each output on its own interface within 2 s of the last listing";
    EXPECT_EQ(open_outputs(page), kBothOnTheirOwn);

    const auto was = before.get();
    const auto pa_before = teska_testing::hear(was.pa, song, near);
    teska_testing::Heard pa_after, monitors_after;
    Break pa_break;
    if (natively) {
      // The restart is the recording's first silence of a tenth of a second or more: what comes
      // after it is heard after the restart.
      pa_break = break_in(pa_before);
      pa_after = pa_before;
      monitors_after = teska_testing::hear(was.monitors, song, near);
      for (auto* heard : {&pa_after, &monitors_after})
        std::fill_n(heard->at.begin(), std::min(pa_break.after_block, heard->at.size()), -1.0);
    } else {
      const auto now = after->get();
      pa_after = teska_testing::hear(now.pa, song, near);
      monitors_after = teska_testing::hear(now.monitors, song, near);
    }
    const auto control_heard = teska_testing::hear(was.control, song, 0);
    const auto service_heard = teska_testing::hear(was.service, song, 0);
    const std::string heard = natively
                                  ? "PA:" + runs_of(pa_before) + "\nmonitors:" + runs_of(monitors_after) +
                                        "\ncontrol:" + runs_of(control_heard) +
                                        "\nplain client of the PulseAudio service:" + runs_of(service_heard)
                                  : "PA before:" + runs_of(pa_before) + "\nPA after:" + runs_of(pa_after) +
                                        "\nmonitors after:" + runs_of(monitors_after);
    const auto pa_runs = runs_in(pa_after), monitors_runs = runs_in(monitors_after),
               control_runs = runs_in(control_heard), service_runs = runs_in(service_heard);
    ASSERT_FALSE(pa_runs.empty()) << "the PA was heard after the restart\n" << heard;
    // (A control unheard would let nothing be told apart.)
    if (natively) {
      EXPECT_GT(control_heard.matched_seconds(), 10.0) << "the control was heard\n" << heard;
      EXPECT_GT(service_heard.matched_seconds(), 6.0) << "the service's plain client was heard\n" << heard;
    }
    ASSERT_FALSE(monitors_runs.empty()) << "the monitors were heard after the restart\n" << heard;

    // The PA resumes where its sound stopped.
    if (!natively) pa_break = {heard_first(pa_before).last_song, pa_runs.front().song_from};
    ASSERT_GE(pa_break.last_before, 0) << "the PA was heard before the restart\n" << heard;
    ASSERT_GE(pa_break.first_after, 0) << heard;
    const double resume_ms = (pa_break.first_after - pa_break.last_before) * 1000.0 / 48000.0;
    resumes_ms.push_back(resume_ms);
    // The monitors join where the PA is, from their first sound.
    const std::size_t joined = monitors_runs.front().first_block;
    const double pa_then = pa_after.at.size() > joined ? pa_after.at[joined] : -1;
    ASSERT_GE(pa_then, 0) << "the PA was heard when the monitors joined\n" << heard;
    const double join_ms = (monitors_after.at[joined] - pa_then) * 1000.0 / 48000.0;
    joins_ms.push_back(join_ms);
    // On PulseAudio, what the recording hears last before a kill is uncertain by a few milliseconds
    // either way (what the server had rendered and not yet handed to the recording dies with it),
    // and so is where a stream closed for a move stops being heard (the server takes a moment to
    // let go of it): a break may come back that much early, which is not counted as heard twice.
    // PipeWire's recording is whole, but its PulseAudio service takes each stream a period ahead
    // (1024 frames here, its default), says nothing of its output, and when it goes away or lets a
    // stream go, what it took is still heard: the song comes back within a period of where its
    // sound stopped, either way.
    constexpr double kPeriodMs = 1024.0 / 48.0;
    const double early_ms = natively ? -kPeriodMs - 1.0 : -10.0, late_ms = natively ? kPeriodMs + 1.0 : 20.0;
    EXPECT_LT(resume_ms, late_ms) << "the PA resumed past where its sound stopped\n" << heard;
    EXPECT_GT(resume_ms, early_ms) << "the PA played again what it had played before the restart\n" << heard;
    // At every later break on the PA (its moves from the default to its own interface) the song
    // goes on where it stopped; the monitors play on from their first sound. Neither hears a stretch
    // twice or skips one; a silence that keeps the song's time is a dropout of a busy machine, once
    // at most.
    const Breaks pa_breaks = breaks_in(pa_runs, early_ms, late_ms, control_runs, service_runs),
                 monitors_breaks = breaks_in(monitors_runs, early_ms, late_ms, control_runs, service_runs);
    graph_breaks += pa_breaks.shared + monitors_breaks.shared;
    service_breaks += pa_breaks.service + monitors_breaks.service;
    EXPECT_EQ(pa_breaks.wrong, "") << "on the PA\n" << heard;
    EXPECT_EQ(monitors_breaks.wrong, "") << "on the monitors\n" << heard;
    // (PipeWire lists its own interfaces, "heard4" among them, the moment its PulseAudio service
    // answers: the PA may stand in on it, the default then, for a moment before its own is listed.)
    const int moves = c.default_first ? 2 : natively ? 1 : 0;
    EXPECT_LE(pa_breaks.resumed, moves) << "the PA broke off beyond its moves\n" << heard;
    EXPECT_EQ(monitors_breaks.resumed, 0) << "the monitors broke off once they joined\n" << heard;
    EXPECT_LE(pa_breaks.dropouts, 1) << heard;
    EXPECT_LE(monitors_breaks.dropouts, 1) << heard;
    EXPECT_LE(std::fabs(join_ms), 1.0) << "the monitors joined off the PA\n" << heard;
    const double apart = widest_apart(pa_after, monitors_after);
    apart_ms.push_back(apart / 48.0);
    EXPECT_LE(apart, 48.0) << "the outputs play together\n" << heard;
  }
  if (resumes_ms.empty() || joins_ms.empty()) return;
  keep(figure + "_resume_after_last_sound_median_ms", median(resumes_ms));
  keep(figure + "_resume_after_last_sound_min_ms", *std::min_element(resumes_ms.begin(), resumes_ms.end()));
  keep(figure + "_resume_after_last_sound_max_ms", *std::max_element(resumes_ms.begin(), resumes_ms.end()));
  keep(figure + "_join_offset_median_ms", median(joins_ms));
  keep(figure + "_join_offset_widest_ms",
       std::fabs(*std::max_element(joins_ms.begin(), joins_ms.end(),
                                   [](double a, double b) { return std::fabs(a) < std::fabs(b); })));
  keep(figure + "_placed_after_last_listing_median_ms", median(placed_ms));
  keep(figure + "_widest_apart_median_ms", median(apart_ms));
  keep(figure + "_widest_apart_max_ms", *std::max_element(apart_ms.begin(), apart_ms.end()));
  if (natively) keep(figure + "_breaks_the_control_heard_too", graph_breaks);
  if (natively) keep(figure + "_breaks_the_service_client_heard_too", service_breaks);
  page.end_session();
}

INSTANTIATE_TEST_SUITE_P(
    LateInterfaces, InterfacesAfterARestartOnDisplay,
    ::testing::Values(LateRestart{"monitors_late_pulseaudio", DesktopServer::PulseAudio, false},
                      LateRestart{"default_first_pulseaudio", DesktopServer::PulseAudio, true},
                      LateRestart{"monitors_late_pipewire", DesktopServer::PipeWire, false}),
    [](const auto& param) { return std::string(param.param.name); });

// The MIDI system comes up after the program (JACK started later): the status bar's MIDI item, which
// said at the start why it could not be reached, says within seconds that it is there, and says so
// again when it goes.
TEST(MachineStatusOnDisplay, AMidiSystemThatComesAfterTheStartIsToldWithinSeconds) {
  teska_testing::PrivateJackServer jack;
  Home home;
  Page page(home, {{"JACK_DEFAULT_SERVER", jack.name()}});
  ASSERT_TRUE(page.start_program());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  EXPECT_TRUE(pump_until([&] { return page.status_item("MIDI").ends_with("|false"); }, 10s)) << page.status_item("MIDI");
  const auto before = page.status_item("MIDI");

  ASSERT_TRUE(jack.start());
  const auto started = Clock::now();
  EXPECT_TRUE(pump_until([&] { return page.status_item("MIDI").ends_with("|true"); }, 15s))
      << page.status_item("MIDI") << "\n" << jack.log();
  keep("midi_status_back_s", std::chrono::duration<double>(Clock::now() - started).count());
  jack.stop();
  EXPECT_TRUE(pump_until([&] { return page.status_item("MIDI") == before; }, 15s)) << page.status_item("MIDI");
  page.end_session();
}
