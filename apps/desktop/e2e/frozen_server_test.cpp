// The real program on a sound server that stops answering (SIGSTOP) for five seconds while a song
// plays. With the Settings dialog on the Outputs page: the window answers throughout (the page's
// own reads, Stop and Panic, and the window's other traffic), the Outputs page still lists the
// interfaces the server last told of, and the status bar says within two seconds that the server
// does not answer. On the transport: Next, Reconnect, a song chosen and Play, pressed while the
// server hangs, wait their turn off the window's thread; Stop and Panic pressed after them take
// effect at once and cancel what still waits, so the song ends stopped; and once the server answers
// again the transport plays.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/e2e/sound_support.hpp"
#include "shared/json.hpp"
#include "tests/support/bound_child.hpp"
#include "tests/support/hearing.hpp"
#include "tests/support/pipewire_session.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
namespace json = kiv_shared::json;
using kiv_desktop::shell::testing::json_string;
using kiv_desktop::shell::testing::pump_until;
using Clock = std::chrono::steady_clock;

namespace {

// The page asks the program, over and over until told to stop, what the Outputs page and the status
// bar ask, and notes when each question was asked (the page's own clock), how long its answer took
// and, for the outputs view, how many interfaces it listed.
constexpr const char* kAskOverAndOver = R"(
  window.__asked = [];
  window.__asking = true;
  (async () => {
    while (window.__asking) {
      for (const command of ["outputs_snapshot", "audio_devices", "engine_snapshot"]) {
        const at = performance.now();
        let listed = -1;
        try {
          const answer = await s.invoke(command, {});
          if (command === "outputs_snapshot") listed = answer.devices.length;
        } catch (e) {}
        window.__asked.push({command, at, ms: performance.now() - at, listed});
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  return true;)";

// The guide switched out of the monitors as the Outputs page's switch does, its answer noted when it
// comes (window.__changed: {"ms", "failed"}) while the page goes on.
constexpr const char* kSwitchTheGuideOut = R"(
  window.__changed = null;
  const at = performance.now();
  s.invoke("set_monitor_include", {role: "guide", included: false}).then(
      () => { window.__changed = {ms: performance.now() - at, failed: null}; },
      (e) => { window.__changed = {ms: performance.now() - at, failed: String(e)}; });
  return true;)";

// One musician's command as the transport buttons send it, timed on the page: {"ms", "accepted"}.
std::string timed_dispatch(const std::string& type) {
  return R"(const at = performance.now();
      const answer = await s.invoke("engine_dispatch", {command: {type: )" +
         json_string(type) + R"(}});
      return {ms: performance.now() - at, accepted: answer.accepted};)";
}

// The page starts asking (kAskOverAndOver), and 0.3 s later the server stops answering: the page's
// clock at that moment.
double ask_then_freeze(Page& page, teska_testing::PrivatePulseServer& server) {
  EXPECT_TRUE(page.page(kAskOverAndOver));
  std::this_thread::sleep_for(300ms);
  const auto froze_on_page = page.page("return performance.now();");
  EXPECT_TRUE(froze_on_page);
  server.pause();
  return froze_on_page ? parse(*froze_on_page).as_double() : 0;
}

// What the page's questions were answered while the server hung (`from`, the page's clock at the
// freeze, for `seconds`): each command's answer times, shortest first, and the fewest interfaces
// an outputs view listed.
struct AnsweredDuring {
  std::map<std::string, std::vector<double>> times;
  std::size_t listed_least = SIZE_MAX;
};

AnsweredDuring answers_during(Page& page, double from, double seconds) {
  AnsweredDuring during;
  const auto asked = page.page("window.__asking = false; return window.__asked;");
  EXPECT_TRUE(asked) << asked.error();
  if (!asked) return during;
  const json::Value answers = parse(*asked);
  for (const auto& a : answers.as_array()) {
    const double at = a.find("at")->as_double();
    const double ms = a.find("ms")->as_double();
    // Every question that was open while the server hung.
    if (at + ms < from || at > from + seconds * 1000) continue;
    during.times[str(a, "command")].push_back(ms);
    if (str(a, "command") == "outputs_snapshot")
      during.listed_least =
          std::min(during.listed_least, static_cast<std::size_t>(a.find("listed")->as_double()));
  }
  for (auto& [command, times] : during.times) std::sort(times.begin(), times.end());
  return during;
}

}  // namespace

TEST(FrozenServerOnDisplay, TheWindowAnswersThroughoutAFreezeAndTheStatusBarSaysSoWithinTwoSeconds) {
  teska_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start_with({kHeard4, kPaSink, kMonitorsSink, "set-default-sink pa"}, {"heard4"}));
  Routed r;
  ASSERT_NO_FATAL_FAILURE(start_routed(r, server.address()));
  Page& page = *r.page;
  ASSERT_NO_FATAL_FAILURE(page.press(kPlayButton));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  ASSERT_TRUE(pump_until([&] { return num(page.engine(), "position") >= 2 * 48000; }, 20s));
  ASSERT_NO_FATAL_FAILURE(press_control(page, "Settings"));
  ASSERT_TRUE(page.page_shows("Band Monitors")) << "the Settings dialog opens on its Outputs page";
  ASSERT_TRUE(page.status_item("Audio").ends_with("|true")) << page.status_item("Audio");

  const double from = ask_then_freeze(page, server);
  ASSERT_FALSE(HasFailure());
  const auto froze = Clock::now();

  // Meanwhile the window's other traffic (every WebDriver command goes through the window's own
  // thread, as a key press or a click does), and the status bar as the musician reads it.
  std::optional<double> told_ms;
  double window_longest_ms = 0;
  std::optional<json::Value> stop, panic;
  while (Clock::now() - froze < 5s) {
    const auto asked = Clock::now();
    const std::string audio = page.status_item("Audio");
    window_longest_ms = std::max(window_longest_ms, ms_since(asked));
    if (!told_ms && audio.find("did not answer") != std::string::npos) told_ms = ms_since(froze);
    // Once it is told, the band stops the song and presses Panic, and the guide is switched out of
    // the monitors on the Outputs page (a change that opens the song again on the server).
    if (told_ms && !stop) {
      const auto answer = page.page(timed_dispatch("Stop"));
      ASSERT_TRUE(answer) << answer.error();
      stop = parse(*answer);
      const auto second = page.page(timed_dispatch("Panic"));
      ASSERT_TRUE(second) << second.error();
      panic = parse(*second);
      EXPECT_EQ(str(page.engine(), "context"), "idle") << "Stop took effect while the server hung";
      ASSERT_TRUE(page.page(kSwitchTheGuideOut));
    }
    std::this_thread::sleep_for(50ms);
  }
  server.resume();
  const auto resumed = Clock::now();

  auto [during, listed_least] = answers_during(page, from, 5);
  // The engine's snapshot never asked the server: its answers are the control, what the machine
  // itself costs an answer now (a loaded machine holds up the page's thread and the window's alike).
  double page_longest_ms = 0;
  for (auto& [command, times] : during) {
    const double longest = times.back();
    const double p95 = times[times.size() * 95 / 100];
    page_longest_ms = std::max(page_longest_ms, longest);
    std::printf(
        "[ figure ] %s during the freeze: %zu answers, median %.1f ms, 95th percentile %.1f ms, longest %.1f "
        "ms\n",
        command.c_str(), times.size(), median(times), p95, longest);
    EXPECT_GE(times.size(), 20u) << command << " was asked again and again while the server hung";
    EXPECT_LT(p95, 50.0) << command << " answered at once while the server hung";
    // Any wait on the hung server costs an answer the host's short bound at least, every time it is
    // asked; a machine this loaded may hold up the window's thread or the page's once or twice.
    const auto held = std::count_if(times.begin(), times.end(), [](double ms) { return ms >= 250.0; });
    EXPECT_LE(held, 2) << command << " never waited on the hung server";
  }
  EXPECT_EQ(during.size(), 3u);
  keep("frozen_server_page_longest_answer_ms", page_longest_ms);
  keep("frozen_server_window_longest_answer_ms", window_longest_ms);
  keep("frozen_server_told_ms", told_ms.value_or(-1));
  EXPECT_LT(window_longest_ms, 1000.0) << "the window answered while the server hung";
  EXPECT_EQ(listed_least, 3u) << "the Outputs page still lists the interfaces the server last told of";
  ASSERT_TRUE(told_ms) << "the status bar said that the server does not answer, within the freeze";
  EXPECT_LT(*told_ms, 2000.0) << "told within two seconds";
  ASSERT_TRUE(stop && panic) << "Stop and Panic pressed while the server hung";
  keep("frozen_server_stop_answer_ms", stop->find("ms")->as_double());
  keep("frozen_server_panic_answer_ms", panic->find("ms")->as_double());
  EXPECT_TRUE(flag(*stop, "accepted"));
  EXPECT_TRUE(flag(*panic, "accepted"));
  EXPECT_LT(stop->find("ms")->as_double(), 250.0);
  // (Panic's reset of the MIDI outputs waits on the MIDI system, off the window's thread: the
  // answer does not wait for it.)
  EXPECT_LT(panic->find("ms")->as_double(), 250.0);

  // The change was answered (it waits for the song to be opened again, off the window's thread),
  // and kept.
  std::optional<json::Value> changed;
  EXPECT_TRUE(pump_until(
      [&] {
        const auto read = page.page("return window.__changed;");
        if (read && *read != "null") changed = parse(*read);
        return changed.has_value();
      },
      10s));
  ASSERT_TRUE(changed);
  EXPECT_EQ(str(*changed, "failed"), "<none>") << "the routing change";
  keep("frozen_server_routing_change_answer_ms", changed->find("ms")->as_double());
  EXPECT_FALSE(flag(parse(page.invoke("outputs_snapshot").value_or("{}")), "monitorGuide"));

  // Answering again, the server is no longer said not to answer.
  EXPECT_TRUE(
      pump_until([&] { return page.status_item("Audio").find("did not answer") == std::string::npos; }, 10s))
      << page.status_item("Audio");
  keep("frozen_server_told_back_ms", ms_since(resumed));
  EXPECT_TRUE(page.screenshot(artifacts() / "page-outputs-after-a-freeze.png"));
  page.end_session();
}

namespace {

const std::string kTransport = R"([role="group"][aria-label="Transport"] )";
const std::string kNextButton = kTransport + R"(button[aria-label="Next song"])";
const std::string kStopButton = kTransport + R"(button[aria-label="Stop"])";
const std::string kPanicButton = kTransport + R"(button[aria-label="Panic"])";

// Reconnect as its button sends it, its answer noted when it comes (window.__reconnect: {"ms",
// "accepted", "reason"}) while the page goes on.
constexpr const char* kReconnect = R"(
  window.__reconnect = null;
  const at = performance.now();
  s.invoke("engine_dispatch", {command: {type: "ReloadAudio"}}).then(
      (o) => { window.__reconnect = {ms: performance.now() - at, accepted: o.accepted, reason: o.reason ?? null}; },
      (e) => { window.__reconnect = {ms: performance.now() - at, accepted: false, reason: "failed: " + String(e)}; });
  return true;)";

}  // namespace

TEST(FrozenServerOnDisplay, TheTransportsCommandsWaitTheirTurnWhileStopAndPanicWinAtOnce) {
  teska_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start_with({kHeard4, kPaSink, kMonitorsSink, "set-default-sink pa"}, {"heard4"}));
  Routed r;
  ASSERT_NO_FATAL_FAILURE(start_routed(r, server.address(), [](const Home& home) {
    add_song_on_disk(home, "Second", "second", sine_backing(440, 20));
    add_song_on_disk(home, "Third", "third", sine_backing(660, 20));
  }));
  Page& page = *r.page;
  ASSERT_NO_FATAL_FAILURE(page.press(kPlayButton));
  ASSERT_TRUE(page.engine_reads("context", "playing"));
  ASSERT_TRUE(pump_until([&] { return num(page.engine(), "position") >= 2 * 48000; }, 20s));
  const std::string first_song = str(page.engine(), "song");

  const double from = ask_then_freeze(page, server);
  ASSERT_FALSE(HasFailure());
  const auto froze = Clock::now();

  // Every WebDriver command goes through the window's own thread, as a key press or a click does.
  double window_longest_ms = 0;
  std::string window_longest;
  const auto timed = [&](const std::string& what, const std::function<void()>& act) {
    const auto at = Clock::now();
    act();
    const double ms = ms_since(at);
    if (ms >= 250.0) std::printf("[ figure ] %s held the window's answer %.1f ms\n", what.c_str(), ms);
    if (ms > window_longest_ms) {
      window_longest_ms = ms;
      window_longest = what;
    }
  };

  // 0.3 s into the freeze: Next, Reconnect, the third song chosen, Play.
  std::this_thread::sleep_for(300ms);
  timed("Next", [&] { ASSERT_NO_FATAL_FAILURE(page.press(kNextButton)); });
  timed("Reconnect", [&] { ASSERT_TRUE(page.page(kReconnect)); });
  timed("the third song chosen", [&] { ASSERT_NO_FATAL_FAILURE(press_control(page, "Third")); });
  timed("Play", [&] { ASSERT_NO_FATAL_FAILURE(page.press(kPlayButton)); });
  ASSERT_FALSE(HasFatalFailure());

  // Then Stop and Panic: what still waits is cancelled at once, and the page says so.
  const auto stop_pressed = Clock::now();
  timed("Stop", [&] { ASSERT_NO_FATAL_FAILURE(page.press(kStopButton)); });
  std::optional<double> cancelled_ms;
  std::optional<json::Value> reconnect;
  while (Clock::now() - stop_pressed < 2s && !(cancelled_ms && reconnect)) {
    timed("the cancellations read", [&] {
      const auto read = page.page("return window.__reconnect;");
      if (read && *read != "null") reconnect = parse(*read);
      const auto said = page.text("rejection");
      if (!cancelled_ms && said && said->find("was cancelled by Stop") != std::string::npos)
        cancelled_ms = ms_since(stop_pressed);
    });
    std::this_thread::sleep_for(20ms);
  }
  timed("Panic", [&] { ASSERT_NO_FATAL_FAILURE(page.press(kPanicButton)); });
  std::string context_after_halt;
  timed("the transport read", [&] { context_after_halt = str(page.engine(), "context"); });

  // The rest of the freeze: the window and the status bar as the musician reads them.
  while (Clock::now() - froze < 5s) {
    timed("the status bar read", [&] { (void)page.status_item("Audio"); });
    std::this_thread::sleep_for(50ms);
  }
  server.resume();

  const auto during = answers_during(page, from, 5).times;
  for (const auto& [command, times] : during) {
    const double p95 = times[times.size() * 95 / 100];
    std::printf(
        "[ figure ] %s while the transport's commands waited: %zu answers, median %.1f ms, 95th percentile "
        "%.1f ms, longest %.1f ms\n",
        command.c_str(), times.size(), median(times), p95, times.back());
    EXPECT_GE(times.size(), 20u) << command << " was asked again and again while the server hung";
    EXPECT_LT(p95, 50.0) << command << " answered at once while the server hung";
  }
  EXPECT_EQ(during.size(), 3u);
  std::printf("[ figure ] the window's longest answer while the server hung: %.1f ms (%s)\n",
              window_longest_ms, window_longest.c_str());
  keep("frozen_server_transport_window_longest_answer_ms", window_longest_ms);
  EXPECT_LT(window_longest_ms, 1000.0) << "the window answered throughout; longest: " << window_longest;

  ASSERT_TRUE(cancelled_ms) << "the page said that what waited was cancelled by Stop: "
                            << page.text("rejection").value_or("<nothing>");
  keep("frozen_server_stop_cancels_ms", *cancelled_ms);
  EXPECT_LT(*cancelled_ms, 1000.0);
  ASSERT_TRUE(reconnect) << "Reconnect was answered";
  EXPECT_FALSE(flag(*reconnect, "accepted"));
  EXPECT_EQ(str(*reconnect, "reason"), "ReloadAudio was cancelled by Stop");
  EXPECT_EQ(context_after_halt, "idle");

  // Once the server answers, the Next under way ends, every call is answered (Stop goes out of reach
  // again), and nothing that waited behind it runs: the song chosen by Next, stopped.
  EXPECT_TRUE(pump_until(
      [&] {
        const auto stop =
            page.page("return document.querySelector(" + json_string(kStopButton) + ")?.disabled === true;");
        return stop && *stop == "true";
      },
      15s))
      << "every command the page sent was answered";
  const auto settled = Clock::now();
  bool played_meanwhile = false;
  while (Clock::now() - settled < 2s) {
    if (str(page.engine(), "context") != "idle") played_meanwhile = true;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(played_meanwhile) << "nothing pressed before the Stop ran after it";
  const auto after = page.engine();
  EXPECT_EQ(str(after, "context"), "idle");
  EXPECT_NE(str(after, "song"), first_song) << "Next, under way at the Stop, chose the second song";
  EXPECT_EQ(num(after, "index"), 1u);

  // And the transport plays again.
  ASSERT_NO_FATAL_FAILURE(page.press(kPlayButton));
  EXPECT_TRUE(page.engine_reads("context", "playing", 10s));
  EXPECT_TRUE(pump_until([&] { return num(page.engine(), "position") >= 48000; }, 10s))
      << "the song plays on after the server came back";
  EXPECT_TRUE(page.screenshot(artifacts() / "page-transport-after-a-freeze.png"));
  page.end_session();
}

// A sound server that stops answering while a song plays (SIGSTOP) for 5 s or for 20 s and then runs
// again (SIGCONT), heard on one recording off "heard4" beside a plain client (pacat with a 100 ms
// buffer, on the recording's last two channels) through the same freeze, on PulseAudio and on
// PipeWire's Pulse service: the status bar says the server does not answer while it hangs; the PA
// resumes within 20 ms of its last sound before the freeze, never further on than the plain client
// resumes plus 20 ms, and nothing is heard twice; its sound is back within half a second of the plain
// client's; the outputs play in step after; "back" is shown only once both sound. By default a 5 s
// and a 20 s freeze on PulseAudio and a 5 s one on PipeWire; TESKA_FREEZE_ROUNDS=N makes it N rounds
// of both on both, for the figures.
class FrozenServerSoundOnDisplay : public ::testing::TestWithParam<DesktopServer> {};

namespace {

struct Resumed {
  double resume_ms = 0;  // the song's place after the freeze against its last sound before it
  std::size_t after_block = 0;
};

// Where a recorded channel broke off and came back (break_in), or a failure saying what was heard.
std::optional<Resumed> resumed(const teska_testing::Heard& heard, const char* what, std::string& failed) {
  const Break b = break_in(heard);
  if (b.last_before < 0 || b.first_after < 0) {
    failed += std::string(what) + " was not heard both before and after the freeze; ";
    return std::nullopt;
  }
  return Resumed{(b.first_after - b.last_before) * 1000.0 / teska_testing::kSongRate, b.after_block};
}

// The first block from `from` on where the song is heard without a break for a second at least:
// where a client sounds again for good after the freeze. (A sink timed by the clock renders the time
// it stood still at once once it runs, and a client that writes meanwhile is heard in pieces in it.)
std::optional<std::size_t> heard_for_good_from(const teska_testing::Heard& heard, std::size_t from) {
  constexpr std::size_t kSecond = teska_testing::kSongRate / teska_testing::kHeardBlock;
  std::size_t start = from, length = 0;
  for (std::size_t b = from; b < heard.at.size(); ++b) {
    const bool goes_on = length > 0 && heard.at[b] >= 0 &&
                         std::fabs(heard.at[b] - heard.at[b - 1] - teska_testing::kHeardBlock) <= 2;
    if (goes_on) {
      if (++length >= kSecond) return start;
      continue;
    }
    start = b;
    length = heard.at[b] >= 0 ? 1 : 0;
  }
  return std::nullopt;
}

// The song frames heard going back after `from` (a stretch heard twice), in frames; 0 when none.
double heard_again_after(const teska_testing::Heard& heard, std::size_t from) {
  double furthest = -1, back = 0;
  for (std::size_t b = from; b < heard.at.size(); ++b) {
    if (heard.at[b] < 0) continue;
    if (furthest >= 0) back = std::max(back, furthest - heard.at[b]);
    furthest = std::max(furthest, heard.at[b] + teska_testing::kHeardBlock);
  }
  return back;
}

}  // namespace

TEST_P(FrozenServerSoundOnDisplay, ThePaResumesWhereItWasHeardAtOnceBesideAPlainClient) {
  const bool natively = GetParam() == DesktopServer::PipeWire;
  const auto fault = teska_testing::ear_fault();
  ASSERT_FALSE(fault.has_value()) << "the recordings' ear is at fault: " << *fault;
  std::vector<int> freezes = natively ? std::vector<int>{5} : std::vector<int>{5, 20};
  if (const char* text = std::getenv("TESKA_FREEZE_ROUNDS"); text && std::atoi(text) > 0) {
    freezes.clear();
    for (int i = 0; i < std::atoi(text); ++i) freezes.insert(freezes.end(), {5, 20});
  }
  teska_testing::PrivatePulseServer pulse;
  teska_testing::PrivatePipewireSession pipewire;
  std::string server;
  const std::vector<std::string> lines{kPaSink, kMonitorsSink, kPlainSink, "set-default-sink pa"};
  if (!natively) {
    std::vector<std::string> all{kHeard6};
    all.insert(all.end(), lines.begin(), lines.end());
    ASSERT_TRUE(pulse.start_with(all, {"heard4"}));
    server = pulse.address();
  } else {
    ASSERT_TRUE(pipewire.start({})) << "see the logs in " << pipewire.folder();
    server = pipewire.address();
    ASSERT_TRUE(make_heard6_natively(pipewire.tools_env(), server));
    for (const auto& line : lines) ASSERT_TRUE(set_up_line(server, line)) << line;
  }
  const auto freeze = [&] { natively ? pipewire.pause_pulse_service() : pulse.pause(); };
  const auto thaw = [&] { natively ? pipewire.resume_pulse_service() : pulse.resume(); };

  Routed r;
  ASSERT_NO_FATAL_FAILURE(start_routed_playing(r, server));
  Page& page = *r.page;
  const auto song = teska_testing::wav_channel(r.backing, 2, 0);

  const std::string figure = std::string("freeze_") + (natively ? "pipewire" : "pulseaudio");
  std::map<int, std::vector<double>> resumes_ms, plain_ms, late_ms, apart_ms;
  for (std::size_t round = 0; round < freezes.size(); ++round) {
    const int seconds = freezes[round];
    SCOPED_TRACE("a freeze of " + std::to_string(seconds) + " s, round " + std::to_string(round + 1));
    const fs::path folder = r.home.path() / ("freeze" + std::to_string(round));
    fs::create_directories(folder);
    // The plain client plays the song from its start through the same server.
    const pid_t plain = teska_testing::spawn_process(
        teska_testing::bound_to_parent(
            {"pacat", "--latency-msec=100", "--device=plain", "--file-format", r.backing.string()}),
        {{"PULSE_SERVER", server}}, folder / "pacat.log");
    ASSERT_GT(plain, 0);
    constexpr double kBeforeS = 3, kAfterS = 5;
    auto recording = natively ? record_both_natively(pipewire.tools_env(), kBeforeS + seconds + kAfterS,
                                                     folder / "heard.wav", {}, true)
                              : record_both(server, kBeforeS + seconds + kAfterS, folder / "heard.raw", 10, true);
    std::this_thread::sleep_for(std::chrono::duration<double>(kBeforeS - 0.5));
    const std::uint64_t near = num(page.engine(), "position");
    std::this_thread::sleep_for(500ms);

    const auto froze = Clock::now();
    freeze();
    std::this_thread::sleep_until(froze + std::chrono::seconds(seconds) - 1500ms);
    const std::string told = page.status_item("Audio");
    std::this_thread::sleep_until(froze + std::chrono::seconds(seconds));
    thaw();
    const auto thawed = Clock::now();
    EXPECT_NE(told.find("did not answer"), std::string::npos) << told << " while the server hung";

    // "Back" is shown only once every output sounds.
    bool back = false;
    std::string silent_when_back;
    pump_until(
        [&] {
          if (page.status_item("Audio").find("back") == std::string::npos) return false;
          back = true;
          const auto outputs = page.engine();
          const auto* listed = outputs.find("outputs");
          if (!listed || listed->as_array().size() != 2) silent_when_back = "not both outputs open";
          for (const auto& o : listed ? listed->as_array() : std::vector<json::Value>{})
            if (!flag(o, "sounding")) silent_when_back += str(o, "output") + " ";
          return true;
        },
        10s);
    const double back_ms = ms_since(thawed);
    EXPECT_TRUE(back) << page.status_item("Audio");
    EXPECT_EQ(silent_when_back, "") << "silent while the page said the sound server is back";

    const auto was = recording.get();
    teska_testing::end_child(plain, SIGTERM);
    const auto pa = teska_testing::hear(was.pa, song, near);
    const auto monitors = teska_testing::hear(was.monitors, song, near);
    const auto control = teska_testing::hear(was.control, song, 0);
    std::string told_in_log;
    if (const auto log = r.home.newest_log()) {
      std::istringstream logged(read_file(*log));
      for (std::string line; std::getline(logged, line);)
        if (line.find("sound server") != std::string::npos || line.find("not taken") != std::string::npos)
          told_in_log += "\n  " + line;
    }
    const std::string heard = "PA:" + runs_of(pa) + "\nmonitors:" + runs_of(monitors) +
                              "\nplain client:" + runs_of(control) + "\nthe log:" + told_in_log;
    std::string failed;
    const auto pa_resumed = resumed(pa, "the PA", failed);
    const auto monitors_resumed = resumed(monitors, "the monitors", failed);
    const auto plain_resumed = resumed(control, "the plain client", failed);
    ASSERT_EQ(failed, "") << heard;
    // The PA's first sound after the freeze against where the plain client sounds for good (in the
    // time a sink timed by the clock renders at once, the plain client is heard in pieces).
    const auto plain_back = heard_for_good_from(control, plain_resumed->after_block);
    ASSERT_TRUE(plain_back) << "the plain client heard for good after the freeze\n" << heard;
    const double late = (static_cast<double>(pa_resumed->after_block) - static_cast<double>(*plain_back)) * 1000.0 *
                        teska_testing::kHeardBlock / teska_testing::kSongRate;
    // Over the last two seconds, once any step the freeze left between them is caught up.
    const double apart = widest_apart(pa, monitors, 400) * 1000.0 / teska_testing::kSongRate;
    std::printf(
        "[ figure ] %s, %d s freeze: the PA resumed %.1f ms on from its last sound (the monitors %.1f ms, "
        "the plain client %.1f ms), sounding %.0f ms after the plain client; outputs %.2f ms apart after; "
        "back shown %.0f ms "
        "after the server ran again\n",
        natively ? "PipeWire" : "PulseAudio", seconds, pa_resumed->resume_ms, monitors_resumed->resume_ms,
        plain_resumed->resume_ms, late, apart, back_ms);
    resumes_ms[seconds].push_back(pa_resumed->resume_ms);
    plain_ms[seconds].push_back(plain_resumed->resume_ms);
    late_ms[seconds].push_back(late);
    apart_ms[seconds].push_back(apart);

    // (What the server itself skips for every client, the plain client shows: on PipeWire's Pulse
    // service a long freeze costs every stream a tenth of a second or so.)
    EXPECT_LE(pa_resumed->resume_ms - std::max(plain_resumed->resume_ms, 0.0), 20.0)
        << "the PA resumed past where its sound stopped\n"
        << heard;
    EXPECT_LE(pa_resumed->resume_ms, plain_resumed->resume_ms + 20.0) << "further on than the plain client\n" << heard;
    EXPECT_GT(pa_resumed->resume_ms, -2.0) << "the PA played again what it had played before the freeze\n" << heard;
    EXPECT_GT(monitors_resumed->resume_ms, -2.0) << "the monitors played again what they had played\n" << heard;
    EXPECT_LE(heard_again_after(pa, pa_resumed->after_block), 2.0) << "heard twice on the PA after\n" << heard;
    EXPECT_LE(heard_again_after(monitors, monitors_resumed->after_block), 2.0) << "heard twice on the monitors\n"
                                                                               << heard;
    EXPECT_LT(late, 500.0) << "the PA sounded again after the plain client\n" << heard;
    EXPECT_LE(apart, 1.0) << "the outputs play together after the freeze\n" << heard;
    EXPECT_EQ(open_outputs(page), kBothOnTheirOwn);
  }
  for (const auto& [seconds, resumes] : resumes_ms) {
    const std::string at = figure + "_" + std::to_string(seconds) + "s";
    keep(at + "_resume_after_last_sound_median_ms", median(resumes));
    keep(at + "_resume_after_last_sound_max_ms", *std::max_element(resumes.begin(), resumes.end()));
    keep(at + "_plain_client_resume_median_ms", median(plain_ms[seconds]));
    keep(at + "_sound_after_plain_client_median_ms", median(late_ms[seconds]));
    keep(at + "_sound_after_plain_client_max_ms", *std::max_element(late_ms[seconds].begin(), late_ms[seconds].end()));
    keep(at + "_outputs_apart_after_max_ms", *std::max_element(apart_ms[seconds].begin(), apart_ms[seconds].end()));
  }
  page.end_session();
}

INSTANTIATE_TEST_SUITE_P(Desktops, FrozenServerSoundOnDisplay, ::testing::Values(DesktopServer::PulseAudio, DesktopServer::PipeWire),
                         [](const auto& param) { return param.param == DesktopServer::PulseAudio ? "PulseAudio" : "PipeWire"; });
