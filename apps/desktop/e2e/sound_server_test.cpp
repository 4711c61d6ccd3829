// The real program on a sound server set up as desktops run it (with the stream memory that
// remembers each stream's volume and mute), and on a server that goes away, hangs or comes late:
// what the mixer remembers never silences the PA, a server that went away is told while it is gone
// and counted as a dropout, the play head shows what is heard after the server and after the
// program came back, and the status bar says what is true now.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <sstream>

#include "apps/desktop/e2e/program_support.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "project/store.hpp"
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

namespace {

const std::string kPlayButton = R"([role="group"][aria-label="Transport"] button[aria-label="Play"])";
const std::string kPauseButton = R"([role="group"][aria-label="Transport"] button[aria-label="Pause"])";

// A song whose every stretch is unlike every other (the hearing song), so that a recording of it
// tells which moment of the song was heard; `seconds` long, put into the library's first setlist on
// disk while the program does not run. Its backing file.
fs::path add_heard_song(const Home& home, int seconds) {
  add_song_on_disk(home, "Heard", "heard", heard_backing(seconds, 0.3f));
  return backing_of(home, "heard");
}

// A library made by a first start on `server`, with the hearing song in its set.
fs::path make_heard_library(Home& home, const std::string& server, int seconds = 120) {
  home.set_env("PULSE_SERVER", server);
  start_and_close(home);
  return add_heard_song(home, seconds);
}

// The PA on the sink "pa" and the band monitors on the sink "monitors", the backing in both, as
// the Outputs page sets them.
void route_pa_and_monitors(Page& page) {
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"set_mix_output", R"({"mix":"pa","device":"pa","channels":[1,2]})"},
           {"set_mix_output", R"({"mix":"monitors","device":"monitors","channels":[1,2]})"},
           {"set_monitor_include", R"({"role":"backing","included":true})"}}) {
    auto done = page.invoke(command, args);
    ASSERT_TRUE(done.has_value()) << command << " " << args << ": " << done.error();
  }
}

// The program started on `home`, the PA and the monitors routed, and the song playing: the program's
// process.
std::optional<pid_t> start_playing(Page& page, const Home& home) {
  auto pid = page.start_program();
  EXPECT_TRUE(pid.has_value());
  if (!pid || !home.wait_for_log("the page is up and following the engine")) return std::nullopt;
  route_pa_and_monitors(page);
  page.press(kPlayButton);
  if (::testing::Test::HasFatalFailure() || !page.engine_reads("context", "playing")) return std::nullopt;
  return pid;
}

// Records the monitor of `sink` on `server` for `seconds` in the background (float, stereo, 48 kHz),
// with a short buffer so that what is recorded is close to what plays.
std::future<std::optional<std::string>> record(const std::string& server, const std::string& sink, double seconds,
                                               const fs::path& raw) {
  return std::async(std::launch::async, [=] {
    return teska_testing::run_command(teska_testing::with_pulse_server(server) + "timeout " +
                                      std::to_string(seconds) + " parec --device=" + sink +
                                      ".monitor --latency-msec=10 --format=float32le --rate=48000 --channels=2 "
                                      "--raw > '" +
                                      raw.string() + "'; true");
  });
}

std::vector<float> left_of(const fs::path& raw) {
  std::vector<float> left;
  std::ifstream in(raw, std::ios::binary);
  for (float frame[2]; in.read(reinterpret_cast<char*>(frame), sizeof frame);) left.push_back(frame[0]);
  return left;
}

// The song frames a recording heard: the first and the last block matched to the song.
struct HeardSpan {
  double first = -1;
  double last = -1;
};
HeardSpan heard_span(const teska_testing::Heard& heard) {
  HeardSpan span;
  for (double at : heard.at) {
    if (at < 0) continue;
    if (span.first < 0) span.first = at;
    span.last = at + teska_testing::kHeardBlock;
  }
  return span;
}

// The index of the stream whose client is named `name` on `server`, as the system mixer lists it.
std::optional<std::string> stream_index(const std::string& server, const std::string& name) {
  const auto listed = teska_testing::pactl("list sink-inputs", server);
  if (!listed) return std::nullopt;
  std::istringstream lines(*listed);
  std::string line, index;
  while (std::getline(lines, line)) {
    if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
    if (line.find("application.name = \"" + name + "\"") != std::string::npos) return index;
  }
  return std::nullopt;
}

// How loud a recording of the song plays against the song itself, over the blocks heard as the
// song: 1 at full level.
double gain_against_song(const std::vector<float>& recorded, const std::vector<float>& song,
                         std::optional<std::size_t> starts_near = {}) {
  const auto heard = teska_testing::hear(recorded, song, starts_near);
  double x = 0, ref = 0;
  for (std::size_t b = 0; b < heard.at.size(); ++b) {
    if (heard.at[b] < 0) continue;
    const auto first = static_cast<std::size_t>(heard.at[b]);
    for (std::size_t i = 0; i < teska_testing::kHeardBlock; ++i) {
      x += recorded[b * teska_testing::kHeardBlock + i] * recorded[b * teska_testing::kHeardBlock + i];
      ref += song[first + i] * song[first + i];
    }
  }
  return ref > 0 ? std::sqrt(x / ref) : 0;
}

}  // namespace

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
// (the median of five starts), with the library and the controls usable, and the status bar says why
// nothing plays; once the server answers again, the status bar says so within a few seconds and
// Play works. Beside it, five starts on a server that answers.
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
  std::vector<double> hung, answering;
  for (int i = 0; i < 5; ++i) {
    hung.push_back(first_page_s(true));
    answering.push_back(first_page_s(false));
  }
  std::sort(hung.begin(), hung.end());
  std::sort(answering.begin(), answering.end());
  keep("first_page_hung_server_median_s", hung[2]);
  keep("first_page_answering_server_median_s", answering[2]);
  EXPECT_LT(hung[2], 5.0) << "the first page with the server hung, median of five";
}

// A server set up as desktops run it: PulseAudio with its stream memory, or PipeWire with its
// session manager's.
enum class DesktopServer { PulseAudio, PipeWire };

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
