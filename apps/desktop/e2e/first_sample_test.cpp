// The real program with the PA and the band monitors routed to one 4-channel sink ("heard4"), Play
// pressed from the page and from a bound MIDI footswitch, the song stopped before or changed just
// before: the song's first sound is its first sample on both outputs, heard on one recording, and
// the starts heard past it are the dropouts the status bar counts, start by start.
//
// A plain client (pacat) plays the first song on the same sink's last two channels all along, as the
// control: a press during which the control broke too met trouble of the sink's or the recording's,
// not the program's, and is made again.
//
// Other builds of the program can be measured beside this one (TESKA_FIRST_SAMPLE_PROGRAMS, e.g.
// "previous=/path/to/teska,older=/path/to/teska"): each runs at the same time in a home of its own,
// plays on the same sinks and listens to the same footswitch on switches of its own, and the presses
// go to each in turn (this build, then the others, press by press), so that every build meets
// whatever else the machine is doing alike. Each build's press-to-sound figures are printed per
// command and source, and its lost starts heard against those its status bar counted and its log
// told; only this build's are asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/e2e/sound_support.hpp"
#include "controllers/tests/jack_ports.hpp"
#include "tests/support/bound_child.hpp"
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
// What one press's recording holds: the song's first moments, from a little before the press to
// this long after Play.
constexpr double kRecordSeconds = 2.2;
// How long the status bar and the log are given to tell a press's dropouts (they tell within a
// period or two; this only bounds a wait for what never comes).
constexpr auto kToldWithin = 5s;
constexpr const char* kLostStart =
    "the sound system had the song's start only after it had played on: its first sounds were lost";

double ms_of(double frames) {
  return frames * 1000.0 / kRate;
}

int rounds() {
  const char* text = std::getenv("TESKA_FIRST_SAMPLE_ROUNDS");
  return text ? std::max(1, std::atoi(text)) : 1;
}

// The builds measured beside this one: "name=binary" pairs, separated by commas.
std::vector<std::pair<std::string, std::string>> other_builds() {
  std::vector<std::pair<std::string, std::string>> out;
  const char* text = std::getenv("TESKA_FIRST_SAMPLE_PROGRAMS");
  std::istringstream list(text ? text : "");
  for (std::string item; std::getline(list, item, ',');)
    if (const auto eq = item.find('='); eq != std::string::npos && eq > 0)
      out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  return out;
}

// The dropouts the status bar's Audio item counts ("· 2 dropouts"); 0 when it counts none.
std::uint64_t dropouts_shown(Page& page) {
  static const std::regex counted(R"((\d+) dropouts?)");
  const std::string item = page.status_item("Audio");
  std::smatch m;
  return std::regex_search(item, m, counted) ? std::stoull(m[1].str()) : 0;
}

// The lines of a program's log that tell a start heard past its first frame.
std::size_t lost_starts_told(const Home& home) {
  const auto log = home.newest_log();
  if (!log) return 0;
  const std::string text = read_file(*log);
  std::size_t n = 0;
  for (std::size_t at = text.find(kLostStart); at != std::string::npos; at = text.find(kLostStart, at + 1)) ++n;
  return n;
}

// The commands measured: Play on the song stopped at its start, and Play after the song changed to
// the next (else the previous) `delay_ms` before it; at once, the song is not yet loaded when Play
// comes.
struct Command {
  bool change = false;
  int delay_ms = 0;
  std::string name() const {
    if (!change) return "Play from stopped";
    if (delay_ms == 0) return "Play at once after a song change (not yet loaded)";
    return "Play " + std::to_string(delay_ms) + " ms after a song change";
  }
};

// One program measured: its home, page and footswitch switches, and what its presses were heard as.
struct Program {
  std::string name;
  std::string binary;  // empty: this build
  std::uint8_t next_switch = 0, previous_switch = 0, play_switch = 0;
  Routed r;
  bool on_second = false;  // the second song is selected (a change goes to the other song)
  // Press to sound per command and source, in milliseconds.
  std::map<std::string, std::vector<double>> press_to_sound;
  // Of the presses heard with no break but their start's: the starts heard past the song's first
  // sample, output by output; the dropouts its status bar counted meanwhile; the lost starts its
  // log told.
  std::size_t heard_late = 0;
  std::size_t counted = 0;
  std::size_t told = 0;
  // Of the presses during which a break after the start was heard as well: those breaks, and the
  // dropouts counted meanwhile.
  std::size_t other_breaks = 0;
  std::size_t other_counted = 0;
  // Presses made again: the recording lost audio, the control broke, or a break after the start
  // was heard.
  std::size_t made_again = 0;
};

// The program with two songs of the hearing backing, each at its own level so that a recording
// tells them apart, the first selected, the PA and the band monitors routed to "pa" and "monitors"
// on "heard4", and the footswitch's three switches bound to Next song, Previous song and Play.
void start_program(Program& p, const std::string& server) {
  Home& home = p.r.home;
  home.set_env("PULSE_SERVER", server);
  {
    // The library is made by the program's own first start.
    Process first({p.binary.empty() ? std::string(TESKA_PROGRAM) : p.binary}, home.env());
    ASSERT_TRUE(home.wait_for_log("the page is up and following the engine")) << p.name;
    ASSERT_TRUE(close_like_the_desktop(first.pid())) << p.name;
    ASSERT_EQ(first.wait_exit(20s), 0) << p.name;
  }
  p.r.backing = add_heard_song(home, 240);
  add_song_on_disk(home, "Second", "second", heard_backing(20, 0.25f));
  const auto binding = [](std::uint8_t controller, const char* command) {
    return R"({"trigger": {"kind": "controlChange", "channel": 0, "controller": )" + std::to_string(controller) +
           R"(}, "command": {"type": ")" + command + R"("}})";
  };
  std::ofstream(home.library() / "controllers.json")
      << R"({"schemaVersion": 1, "bindings": [)" << binding(p.next_switch, "NextSong") << ","
      << binding(p.previous_switch, "PreviousSong") << "," << binding(p.play_switch, "Play") << "]}";
  p.r.page.emplace(home, std::map<std::string, std::string>{{"PULSE_SERVER", server}});
  p.r.pid = p.binary.empty() ? p.r.page->start_program() : p.r.page->start_program(p.binary);
  ASSERT_TRUE(p.r.pid) << p.name;
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine")) << p.name;
  ASSERT_NO_FATAL_FAILURE(route_pa_and_monitors(*p.r.page));
  ASSERT_TRUE(home.wait_for_log("controller connected port=\"teska-footswitch:out\"")) << p.name;
}

class FirstSampleOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start_with({kHeard6, kPaSink, kMonitorsSink, kPlainSink, "set-default-sink pa"}, {"heard4"}));
    footswitch.emplace("teska-footswitch", "out");
    // This build on the footswitch's CC 64, 65 and 66 of channel 1, as a musician learns them; the
    // others on switches of their own after those.
    programs.push_back(std::make_unique<Program>());
    programs.back()->name = "this build";
    for (const auto& [name, binary] : other_builds()) {
      programs.push_back(std::make_unique<Program>());
      programs.back()->name = name;
      programs.back()->binary = binary;
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
      Program& p = *programs[i];
      p.next_switch = static_cast<std::uint8_t>(64 + 3 * i);
      p.previous_switch = static_cast<std::uint8_t>(65 + 3 * i);
      p.play_switch = static_cast<std::uint8_t>(66 + 3 * i);
      ASSERT_NO_FATAL_FAILURE(start_program(p, server.address()));
    }
    // One recording for every press, made before the first: each press is heard in it from a little
    // before (never from a recorder still getting going), on its clock.
    recording.emplace(server.address(), "heard4.monitor", 6, 10.0);
    ASSERT_TRUE(recording->start() && recording->wait_until_recording(10s)) << "the recording hears";
    first = teska_testing::wav_channel(programs.front()->r.backing, 2, 0);
    second = teska_testing::wav_channel(backing_of(programs.front()->r.home, "second"), 2, 0);
  }
  void TearDown() override {
    if (control > 0) teska_testing::end_child(control, SIGTERM);
    for (auto& p : programs)
      if (p->r.page) p->r.page->end_session();
  }

  // The control playing, started again once it has played the song to its end.
  void keep_control_playing() {
    if (control > 0 && !teska_testing::process_gone(control)) return;
    if (control > 0) teska_testing::end_child(control, SIGTERM);
    control = teska_testing::spawn_process(
        teska_testing::bound_to_parent({"pacat", "--latency-msec=100", "--device=plain", "--file-format",
                                        programs.front()->r.backing.string()}),
        {{"PULSE_SERVER", server.address()}}, programs.front()->r.home.path() / "control.log");
    control_started = SteadyClock::now();
    // (Heard from its first moments on: a press right after it would find it starting.)
    std::this_thread::sleep_for(2s);
  }

  // What one press was heard as.
  struct Press {
    std::optional<FirstSound> pa, monitors;
    double press_to_sound_ms = -1;  // from Play as it was sent to the first sound on the PA
    std::size_t late = 0;           // outputs whose first sound was past the song's first sample
    std::size_t other_breaks = 0;   // dropouts heard after the start
    std::string runs;               // what each output played, for a failure's message
    // The recording itself lost audio meanwhile (the machine kept the recorder from reading it, or
    // the server had none for it): what it heard then is not what the audience heard.
    bool recording_lost = false;
    // The control did not play on unbroken meanwhile: what broke was not the program's.
    bool control_broke = false;
  };
  // `command` on program `p`, from the page's buttons or the footswitch, as recorded on "heard4";
  // then Stop.
  Press press(Program& p, const Command& command, bool by_footswitch) {
    Press out;
    Page& page = *p.r.page;
    // (From the first song the change goes to the next, from the second back to the previous.)
    const bool next = !p.on_second;
    if (command.change) p.on_second = next;
    keep_control_playing();
    // What the recording holds from here on: the last press's song has stopped.
    std::this_thread::sleep_for(300ms);
    const std::uint64_t from = recording->frames();
    const double control_at = std::chrono::duration<double>(SteadyClock::now() - control_started).count() * kRate;
    const std::uint64_t lost_before = recording->overflows() + recording->holes();
    SteadyClock::time_point play_at{};
    if (by_footswitch) {
      if (command.change) {
        footswitch->send(Bytes{0xB0, next ? p.next_switch : p.previous_switch, 127});
        std::this_thread::sleep_for(std::chrono::milliseconds(command.delay_ms));
      }
      play_at = SteadyClock::now();
      footswitch->send(Bytes{0xB0, p.play_switch, 127});
    } else {
      // The presses in one script, timed by the page itself (on the wall clock).
      const std::string change =
          command.change ? "bar.querySelector(" +
                               json_string(std::string("button[aria-label=\"") + (next ? "Next song" : "Previous song") +
                                           "\"]") +
                               ").click();"
                               "await new Promise((done) => setTimeout(done, " +
                               std::to_string(command.delay_ms) + "));"
                         : "";
      const auto at = page.page(
          "const bar = document.querySelector('[role=\"group\"][aria-label=\"Transport\"]');" + change +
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
    out.recording_lost = recording->overflows() + recording->holes() != lost_before;
    const auto both = recording->samples_between(from, to);
    recording->forget_before(to);
    const auto pa = teska_testing::channel(both, 6, 0), monitors = teska_testing::channel(both, 6, 2);
    const auto& song = p.on_second ? second : first;
    // (Another build's monitors may play a fraction of a frame off, resampled to keep in step.)
    const double within = p.binary.empty() ? 1e-3 : 0.1;
    out.pa = first_sound(pa, song, 0, within);
    out.monitors = first_sound(monitors, song, 0, within);
    const auto heard_control = teska_testing::hear(teska_testing::channel(both, 6, 4), first,
                                                   static_cast<std::size_t>(std::max(0.0, control_at)));
    out.control_broke = heard_control.events > 0 || !heard_control.heard_for_most_of(kRecordSeconds);
    if (out.pa)
      out.press_to_sound_ms =
          std::chrono::duration<double, std::milli>(
              recording->moment_of(static_cast<double>(from + out.pa->recorded)) - play_at)
              .count();
    const auto heard_pa = teska_testing::hear(pa, song), heard_monitors = teska_testing::hear(monitors, song);
    for (const auto& sound : {out.pa, out.monitors})
      if (sound && sound->song != 0) ++out.late;
    out.other_breaks = heard_pa.events + heard_monitors.events;
    out.runs = "\nPA:" + runs_of(heard_pa) + "\nmonitors:" + runs_of(heard_monitors) +
               (out.control_broke ? "\nthe control:" + runs_of(heard_control) : "");
    return out;
  }

  // The press on program `p`, with what its status bar and log told of it: kept in its figures and,
  // for this build, asserted.
  void measure(Program& p, const Command& command, bool by_footswitch) {
    Page& page = *p.r.page;
    const std::uint64_t shown_before = dropouts_shown(page);
    const std::size_t told_before = lost_starts_told(p.r.home);
    const std::string what = p.name + ", " + (by_footswitch ? "the footswitch" : "the page") + ": " + command.name();
    const Press heard = press(p, command, by_footswitch);
    const bool asserted = p.binary.empty();
    // What the status bar and the log told of the press, once they tell what was heard (or the
    // bound passed: a count that differs is the finding).
    std::uint64_t shown = shown_before;
    std::size_t told = told_before;
    kiv_desktop::shell::testing::pump_until(
        [&] {
          shown = dropouts_shown(page);
          told = lost_starts_told(p.r.home);
          return shown - shown_before == heard.late + heard.other_breaks && told - told_before == heard.late;
        },
        kToldWithin);
    page.press(R"([role="group"][aria-label="Transport"] button[aria-label="Stop"])");
    EXPECT_TRUE(page.engine_reads("context", "idle"));
    const bool other_breaks = heard.other_breaks > 0 && !heard.recording_lost && !heard.control_broke;
    if (other_breaks) {
      p.other_breaks += heard.other_breaks;
      p.other_counted += shown - shown_before;
    }
    if (heard.recording_lost || heard.control_broke || other_breaks) {
      // (What is measured here is each start: a press heard with anything else is made again.)
      std::printf("%s: %s meanwhile (%llu dropouts counted); the press is made again%s\n", what.c_str(),
                  heard.recording_lost ? "the recording lost audio"
                  : heard.control_broke ? "the control broke too"
                                        : (std::to_string(heard.other_breaks) + " breaks heard after the start").c_str(),
                  static_cast<unsigned long long>(shown - shown_before), heard.runs.c_str());
      ++p.made_again;
      ASSERT_LT(p.made_again, 5u + 5u * static_cast<std::size_t>(rounds())) << what << ": the sound kept breaking";
      return measure(p, command, by_footswitch);
    }
    p.heard_late += heard.late;
    p.counted += shown - shown_before;
    p.told += told - told_before;
    if (!heard.pa || !heard.monitors) {
      ADD_FAILURE() << what << ": both outputs were heard starting the song" << heard.runs;
      return;
    }
    std::printf("%s: first sound %.3f ms into the song on the PA, %.3f ms on the monitors, %.1f ms after Play; "
                "%zu heard past the first sample, %llu dropouts counted, %zu lost starts told\n",
                what.c_str(), ms_of(static_cast<double>(heard.pa->song)),
                ms_of(static_cast<double>(heard.monitors->song)), heard.press_to_sound_ms, heard.late,
                static_cast<unsigned long long>(shown - shown_before), told - told_before);
    p.press_to_sound[command.name() + (by_footswitch ? ", footswitch" : ", page")].push_back(heard.press_to_sound_ms);
    if (!asserted) return;
    EXPECT_EQ(heard.pa->song, 0u) << what << ": the PA's first sound is " << ms_of(static_cast<double>(heard.pa->song))
                                  << " ms into the song" << heard.runs;
    EXPECT_EQ(heard.monitors->song, 0u)
        << what << ": the monitors' first sound is " << ms_of(static_cast<double>(heard.monitors->song))
        << " ms into the song" << heard.runs;
    const double apart =
        std::fabs(static_cast<double>(heard.pa->recorded) - static_cast<double>(heard.monitors->recorded));
    EXPECT_LE(apart, 48.0) << what << ": the PA and the monitors start together" << heard.runs;
    EXPECT_EQ(shown - shown_before, heard.late)
        << what << ": the status bar counts the starts the recording heard past their first sample" << heard.runs;
    EXPECT_EQ(told - told_before, heard.late) << what << ": the log tells every start heard past its first sample";
  }

  static double ms_since_epoch(SystemClock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
  }

  teska_testing::PrivatePulseServer server;
  std::optional<Footswitch> footswitch;
  std::vector<std::unique_ptr<Program>> programs;
  std::optional<teska_testing::Recorder> recording;
  pid_t control = -1;
  SteadyClock::time_point control_started{};
  std::vector<float> first, second;
};

}  // namespace

// Play on the song stopped at its start, and Play 0, 50, 100 and 250 ms after the song changed to the
// next or back to the previous, from the page and from the footswitch: the first sound on the PA and
// on the band monitors is the song's first sample, on both at once; a start heard past its first
// sample on either output is one dropout more on the status bar and one line in the log, as many as
// the recording heard, press by press (a press heard with any other break is made again). TESKA_FIRST_SAMPLE_ROUNDS runs the table that many times, and
// TESKA_FIRST_SAMPLE_PROGRAMS measures other builds beside this one, press by press.
TEST_F(FirstSampleOnDisplay, PlayIsHeardFromTheSongsFirstSampleOnEveryOutputAndEveryLostStartIsCounted) {
  const std::vector<Command> commands{{false, 0}, {true, 0}, {true, 50}, {true, 100}, {true, 250}};
  for (int round = 0; round < rounds(); ++round)
    for (const bool by_footswitch : {false, true})
      for (const Command& command : commands)
        for (auto& p : programs) ASSERT_NO_FATAL_FAILURE(measure(*p, command, by_footswitch));

  for (auto& p : programs) {
    std::printf("%s: %zu starts heard past the song's first sample, %zu dropouts counted for them, %zu lost starts "
                "told; %zu presses made again, %zu breaks heard after a start in them, %zu dropouts counted there\n",
                p->name.c_str(), p->heard_late, p->counted, p->told, p->made_again, p->other_breaks,
                p->other_counted);
    for (const auto& [what, ms] : p->press_to_sound)
      std::printf("%s: %s: press to first sound median %.1f ms, largest %.1f ms (%zu presses)\n", p->name.c_str(),
                  what.c_str(), median(ms), *std::max_element(ms.begin(), ms.end()), ms.size());
  }
  const Program& mine = *programs.front();
  std::vector<double> all;
  for (const auto& [what, ms] : mine.press_to_sound) all.insert(all.end(), ms.begin(), ms.end());
  keep("play_started_past_first_sample", static_cast<double>(mine.heard_late));
  keep("play_press_to_sound_median_ms", median(all));
}
