// The MIDI side of the real program under a long night with no MIDI system: songs play to their end
// while a JACK server of the journey's own is started and stopped under the program again and again,
// the Controllers page is open, its port listing is asked for and Panic is pressed throughout (a
// listing and a Panic at once between songs and right after every stop of the server), and the
// program is closed at every stage of that (JACK long gone, just stopped, long up, just started, a
// listing and a Panic still under way, a song playing, right after a stop answered by a listing and
// a Panic) and started again. The program must stay up until it is closed, close within its bound and leave
// nothing to recover. Run under the sanitizers (scripts/midi-soak.sh), nothing may be reported.
//
// A short form runs in the test command; TESKA_MIDI_SOAK_SECONDS sets the length and
// TESKA_MIDI_SOAK_JACK_CYCLES about how many times JACK is started and stopped within it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "apps/desktop/e2e/program_support.hpp"
#include "tests/support/jack_server.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;

namespace midi_soak {

using Clock = std::chrono::steady_clock;

int env_number(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// A JACK server that comes and goes on a schedule of its own (fixed seed), down then up for spans of
// a fifth to nine tenths of the mean cycle each, until it is told to finish. Anyone may wait for
// its next start or stop.
class ComingAndGoingJack {
 public:
  explicit ComingAndGoingJack(std::chrono::milliseconds mean_cycle) : mean_(mean_cycle) {
    thread_ = std::thread([this] { run(); });
  }
  ~ComingAndGoingJack() { finish(); }

  const std::string& name() const { return server_.name(); }

  // Ends the schedule (the server stops).
  void finish() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  struct State {
    bool up = false;
    int starts = 0;
    int stops = 0;
    Clock::time_point since = Clock::now();
    bool finished = false;
  };
  State state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // Waits until `ready` holds for the state, within the bound; whether it did. It is looked at on
  // every change and every 20 ms between (`ready` may ask how long a state has lasted).
  template <class Ready>
  bool wait_until(Ready ready, std::chrono::milliseconds bound) const {
    const auto until = Clock::now() + bound;
    std::unique_lock lock(mutex_);
    while (!ready(state_)) {
      if (Clock::now() >= until) return false;
      changed_.wait_for(lock, 20ms);
    }
    return true;
  }
  std::string log() const { return server_.log(); }

 private:
  void run() {
    std::mt19937 random(20240617);
    std::uniform_real_distribution<double> share(0.2, 1.8);
    auto span = [&] {
      return std::chrono::milliseconds(static_cast<long>(share(random) * static_cast<double>(mean_.count()) / 2));
    };
    for (;;) {
      if (!rest(span())) break;
      if (!server_.start()) break;
      set(true);
      const bool go_on = rest(span());
      server_.stop();
      set(false);
      if (!go_on) break;
    }
    {
      std::lock_guard lock(mutex_);
      state_.finished = true;
    }
    changed_.notify_all();
  }
  // Waits `span` unless the schedule ends first; whether it did not.
  bool rest(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, span, [&] { return stop_; });
  }
  void set(bool up) {
    {
      std::lock_guard lock(mutex_);
      state_.up = up;
      (up ? state_.starts : state_.stops) += 1;
      state_.since = Clock::now();
    }
    changed_.notify_all();
  }

  teska_testing::PrivateJackServer server_;
  const std::chrono::milliseconds mean_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  State state_;
  bool stop_ = false;
  std::thread thread_;
};

// Where in the night the program is closed, in turn.
enum class Stage {
  JackLongGone,
  JackJustStopped,
  JackLongUp,
  JackJustStarted,
  ListingAndPanicUnderWay,
  SongPlaying,
  AfterAStopAListingAndAPanic,
};
constexpr int kStages = 7;

const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::JackLongGone: return "JACK long gone";
    case Stage::JackJustStopped: return "JACK just stopped";
    case Stage::JackLongUp: return "JACK long up";
    case Stage::JackJustStarted: return "JACK just started";
    case Stage::ListingAndPanicUnderWay: return "a listing and a Panic under way";
    case Stage::SongPlaying: return "a song playing";
    case Stage::AfterAStopAListingAndAPanic: return "right after a stop, a listing and a Panic";
  }
  return "?";
}

struct Counts {
  int runs = 0;
  int listings = 0;
  int panics = 0;
  int songs_to_end = 0;
  int closed_at[kStages] = {};
};

// One run of the program: started, the Controllers page opened, a song played to its end, then
// songs played with listings throughout, a listing and a Panic at once between songs and after each
// stop of JACK, for about `busy`; then closed at `stage`.
class ProgramRun {
 public:
  ProgramRun(Home& home, ComingAndGoingJack& jack, Counts& counts) : home_(home), jack_(jack), counts_(counts) {}

  // A run that failed shows the end of the program's log and, when the program is still there (a
  // step that did not answer), where each of its threads stands. Before the session ends, which
  // ends the program.
  struct TellOnFailure {
    ProgramRun& run;
    ~TellOnFailure() { run.tell_failure(); }
  };
  void tell_failure() {
    if (!::testing::Test::HasFailure()) return;
    if (pid_ > 0 && !process_gone(pid_)) {
      const auto threads = teska_testing::run_command("timeout 300 gdb -p " + std::to_string(pid_) +
                                                      " -batch -ex 'thread apply all bt' 2>&1");
      std::printf("the program's threads:\n%s\n", threads.value_or("(gdb could not tell)").c_str());
    }
    const auto log = home_.newest_log();
    if (!log) return;
    const std::string text = read_file(*log);
    const auto from = text.size() > 12000 ? text.size() - 12000 : 0;
    std::printf("the end of the program's log %s:\n%s\n", log->c_str(), text.substr(from).c_str());
  }

  void go(Stage stage, std::chrono::milliseconds busy) {
    const auto begun = Clock::now();
    Page page(home_, {{"JACK_DEFAULT_SERVER", jack_.name()}});
    const TellOnFailure telling{*this};
    const auto pid = page.start_program();
    ASSERT_TRUE(pid.has_value());
    pid_ = *pid;
    ASSERT_TRUE(home_.wait_for_log("the page is up and following the engine", 60s));
    ++counts_.runs;
    const double start_s = std::chrono::duration<double>(Clock::now() - begun).count();
    ASSERT_NO_FATAL_FAILURE(press_control(page, "Settings"));
    ASSERT_NO_FATAL_FAILURE(
        press_control(page, "Controllers", R"(document.querySelector("[role=dialog][aria-label='Settings']"))"));
    ASSERT_TRUE(page.page_shows("0 bound"));

    int stops_seen = jack_.state().stops;
    // One song to its end first, with listings throughout (a stop of JACK meanwhile is answered
    // after it).
    ASSERT_NO_FATAL_FAILURE(play(page));
    for (const auto song_until = Clock::now() + 60s;
         str(page.engine(), "context") == "playing" && Clock::now() < song_until;) {
      ASSERT_NO_FATAL_FAILURE(listing(page));
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_NE(str(page.engine(), "context"), "playing") << "the song did not end";
    ++counts_.songs_to_end;

    const auto until = Clock::now() + busy;
    bool playing = false;
    while (Clock::now() < until && !::testing::Test::HasFatalFailure()) {
      ASSERT_FALSE(process_gone(pid_)) << "the program ended by itself";
      const auto now = jack_.state();
      if (now.stops != stops_seen) {
        stops_seen = now.stops;
        ASSERT_NO_FATAL_FAILURE(listing_and_panic(page, true));
        playing = false;
        continue;
      }
      // Only Panic after a stop of JACK ends a song before its end here; between two songs the
      // page's listing and Panic are pressed at once too.
      if (str(page.engine(), "context") != "playing") {
        if (playing) ++counts_.songs_to_end;
        ASSERT_NO_FATAL_FAILURE(listing_and_panic(page, true));
        ASSERT_NO_FATAL_FAILURE(play(page));
        playing = true;
      }
      ASSERT_NO_FATAL_FAILURE(listing(page));
      std::this_thread::sleep_for(250ms);
    }

    const auto busy_end = Clock::now();
    ASSERT_NO_FATAL_FAILURE(close_at(page, stage));
    ++counts_.closed_at[static_cast<int>(stage)];
    std::printf("run %d: up in %.1f s, busy %.1f s, closed at %s %.1f s later, ended in %.1f s\n", counts_.runs,
                start_s, std::chrono::duration<double>(busy_end - begun).count() - start_s, stage_name(stage),
                std::chrono::duration<double>(closed_ - busy_end).count(),
                std::chrono::duration<double>(Clock::now() - closed_).count());
    std::fflush(stdout);
  }

 private:
  std::string command(Page& page, const std::string& body) {
    auto answer = page.invoke("engine_dispatch", R"({"command": )" + body + "}");
    return answer.value_or(answer.error());
  }
  // Play, and the song seen started: playing, or (a short song on a slow machine, between two looks)
  // moved on from where it stood or ended and the next one loaded.
  void play(Page& page) {
    const auto before = page.engine();
    const std::string song = str(before, "song");
    const auto position = num(before, "position");
    ASSERT_EQ(command(page, R"({"type": "Play"})"), R"({"accepted":true})");
    const auto until = Clock::now() + 20s;
    for (;;) {
      const auto engine = page.engine();
      if (str(engine, "context") == "playing" || str(engine, "song") != song ||
          num(engine, "position") != position)
        break;
      ASSERT_LT(Clock::now(), until) << "the song did not start";
      std::this_thread::sleep_for(50ms);
    }
  }
  void listing(Page& page) {
    const auto ports = page.invoke("midi_ports");
    ASSERT_TRUE(ports.has_value()) << ports.error();
    ++counts_.listings;
  }
  // The Controllers page's listing and Panic at once; when `answered`, both answers are waited for,
  // else the program is left with both under way.
  void listing_and_panic(Page& page, bool answered) {
    const std::string both = R"(s.invoke("midi_ports", {}), s.invoke("engine_dispatch", {command: {type: "Panic"}}))";
    const auto sent = answered ? page.page("const [ports, panic] = await Promise.all([" + both +
                                           "]); return Array.isArray(ports) && panic.accepted === true;")
                               : page.page(both + "; return true;");
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_EQ(*sent, "true");
    ++counts_.listings;
    ++counts_.panics;
  }

  void close_at(Page& page, Stage stage) {
    // Longer than any span of JACK's schedule.
    const auto bound = 120s;
    auto since = [](const ComingAndGoingJack::State& s) { return Clock::now() - s.since; };
    switch (stage) {
      case Stage::JackLongGone:
        jack_.wait_until([&](const auto& s) { return !s.up && since(s) > 1s; }, bound);
        break;
      case Stage::JackJustStopped: {
        const int stops = jack_.state().stops;
        jack_.wait_until([&](const auto& s) { return s.finished || s.stops > stops; }, bound);
        break;
      }
      case Stage::JackLongUp:
        jack_.wait_until([&](const auto& s) { return s.finished || (s.up && since(s) > 1s); }, bound);
        break;
      case Stage::JackJustStarted: {
        const int starts = jack_.state().starts;
        jack_.wait_until([&](const auto& s) { return s.finished || s.starts > starts; }, bound);
        break;
      }
      case Stage::ListingAndPanicUnderWay:
        ASSERT_NO_FATAL_FAILURE(listing_and_panic(page, false));
        break;
      case Stage::SongPlaying:
        if (str(page.engine(), "context") != "playing") {
          ASSERT_NO_FATAL_FAILURE(play(page));
        }
        break;
      case Stage::AfterAStopAListingAndAPanic: {
        const int stops = jack_.state().stops;
        jack_.wait_until([&](const auto& s) { return s.finished || s.stops > stops; }, bound);
        ASSERT_NO_FATAL_FAILURE(listing_and_panic(page, true));
        break;
      }
    }
    ASSERT_FALSE(process_gone(pid_)) << "the program ended by itself before it was closed ("
                                     << stage_name(stage) << ")";
    ASSERT_TRUE(close_like_the_desktop(pid_));
    const auto closing = closed_ = Clock::now();
    while (!process_gone(pid_) && Clock::now() - closing < 60s) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(process_gone(pid_)) << "the program did not end when closed at " << stage_name(stage);
    page.end_session();
    EXPECT_FALSE(fs::exists(home_.snapshot())) << "a close at " << stage_name(stage)
                                               << " left something to recover, as a crash would";
  }

  Home& home_;
  ComingAndGoingJack& jack_;
  Counts& counts_;
  pid_t pid_ = -1;
  Clock::time_point closed_;
};

}  // namespace midi_soak

TEST(MidiSoakOnDisplay, NoMidiSystemJackComingAndGoingListingsAndPanicsThroughoutAndTheProgramClosedAtEveryStage) {
  using namespace midi_soak;
  const auto seconds = std::max(10, env_number("TESKA_MIDI_SOAK_SECONDS", 30));
  const auto cycles = std::max(1, env_number("TESKA_MIDI_SOAK_JACK_CYCLES", std::max(8, seconds / 36)));
  Home home;
  ASSERT_NO_FATAL_FAILURE(start_and_close(home));
  for (const std::string name : {"one", "two", "three"})
    add_song_on_disk(home, name, name, sine_backing(440, 2, -18));

  ComingAndGoingJack jack(std::max<std::chrono::milliseconds>(6s, std::chrono::milliseconds(seconds * 1000 / cycles)));
  Counts counts;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> busy_ms(1000, std::max(3000, seconds * 1000 / 12));
  const auto started = Clock::now();
  const auto until = started + std::chrono::seconds(seconds);
  for (int stage = 0; Clock::now() < until || stage < kStages; ++stage) {
    SCOPED_TRACE("run " + std::to_string(stage + 1) + ", closed at " + stage_name(static_cast<Stage>(stage % kStages)));
    ProgramRun run(home, jack, counts);
    ASSERT_NO_FATAL_FAILURE(run.go(static_cast<Stage>(stage % kStages), std::chrono::milliseconds(busy_ms(random))));
  }
  const double soaked = std::chrono::duration<double>(Clock::now() - started).count();
  jack.finish();
  const auto state = jack.state();
  std::printf(
      "MIDI soak: %.0f s, JACK started %d and stopped %d times, %d runs of the program, %d listings, %d Panics, "
      "%d songs played to their end\n",
      soaked, state.starts, state.stops, counts.runs, counts.listings, counts.panics, counts.songs_to_end);
  keep("midi_soak_seconds", soaked);
  keep("midi_soak_jack_stops", state.stops);
  keep("midi_soak_program_runs", counts.runs);
  keep("midi_soak_listings", counts.listings);
  keep("midi_soak_panics", counts.panics);
  keep("midi_soak_songs_to_end", counts.songs_to_end);
  EXPECT_GE(state.stops, 1) << jack.log();
  EXPECT_GE(counts.songs_to_end, counts.runs);
}
