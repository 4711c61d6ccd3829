// The real program killed (SIGKILL) at any moment, during its own start or after its page is up,
// and started again at once on the same library of 300 songs, as a musician restarts it after a
// crash.
//
// A display server whose only client was killed starts itself again: it closes the connections
// made meanwhile unanswered, then holds the next ones until it has loaded its keymap and graphics
// again (a bare display server; a desktop session's never does). The first journey sets that up on
// purpose in front of the test display, at every kill: the next start must still show its page,
// having said in its log what it waited for and how long. A second one meets a display server
// that never answers: the start gives up within its bound, says why, and keeps its log. The third
// measures the time from each start to its page after a kill, on the plain test display.
//
// The short form kills 2 times (1 for the figures); by hand, more rounds, another seed, and the
// figures of another build's program as the control:
//   TESKA_KILL_RESTART_ROUNDS=100 [TESKA_KILL_RESTART_SEED=7] [TESKA_KILL_RESTART_PROGRAM=/other/build/teska]
//     kiv_desktop_e2e_tests --gtest_filter='RestartAfterAKillOnDisplay.*'
// Nothing here asserts a time: the figures are printed and kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/shell/tests/support/resetting_display.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "project/store.hpp"
#include "tests/support/hearing.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
using RestartClock = std::chrono::steady_clock;
using kiv_desktop::shell::testing::ResettingDisplay;

namespace {

constexpr std::size_t kLibrarySongs = 300;
constexpr const char* kPageUp = "the page is up and following the engine";

std::size_t restart_rounds(std::size_t fallback) {
  const char* text = std::getenv("TESKA_KILL_RESTART_ROUNDS");
  const long v = text ? std::atol(text) : 0;
  return v > 0 ? static_cast<std::size_t>(v) : fallback;
}

std::uint32_t restart_seed() {
  const char* text = std::getenv("TESKA_KILL_RESTART_SEED");
  const long v = text ? std::atol(text) : 0;
  return v > 0 ? static_cast<std::uint32_t>(v) : 20261218u;
}

// The program under test: this build's, or the control's named by hand.
std::string restart_program() {
  const char* other = std::getenv("TESKA_KILL_RESTART_PROGRAM");
  return other && *other ? std::string(other) : std::string(TESKA_PROGRAM);
}

// A library of 300 songs of a second each in its first setlist, made once as a person copying
// files would, the program not running.
void library_of_songs(const Home& home) {
  start_and_close(home);
  kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(home.library())};
  auto project = store.load_show();
  ASSERT_TRUE(project.has_value());
  auto& setlist = project->setlists.begin()->second;
  for (std::size_t i = 0; i < kLibrarySongs; ++i) {
    const std::string folder = "song-" + std::to_string(i + 1);
    fs::create_directories(backing_of(home, folder).parent_path());
    teska_testing::write_wav16(backing_of(home, folder), teska_testing::kSongRate, 2, teska_testing::kSongRate,
                               [i](std::size_t first, std::vector<float>& chunk) {
                                 for (std::size_t f = 0; f < chunk.size() / 2; ++f)
                                   chunk[2 * f] = chunk[2 * f + 1] = teska_testing::backing_at(first + f + i, true, 0.3f);
                               });
    auto song = kiv_core::Song::create("Song " + std::to_string(i + 1));
    song.set_audio(kiv_shared::TrackRole::Backing, *kiv_shared::RelativePath::parse("assets/tone.wav"));
    ASSERT_TRUE(store.save_song(*kiv_shared::RelativePath::parse(folder), song).has_value());
    setlist.entries.push_back(
        kiv_core::SetlistEntry{kiv_shared::SetlistEntryId::generate(), song.id, std::nullopt, "", {}});
  }
  ASSERT_TRUE(store.save_setlist(setlist, false).has_value());
}

// The program under test, its standard error read with its output.
std::vector<std::string> restart_command() {
  return {"/bin/sh", "-c", "exec '" + restart_program() + "' 2>&1"};
}

// The log of the start that began at `since` (its file is named by the time it opened), once it
// holds `line`; none when the bound passed or the program ended first.
std::optional<std::string> log_of_start(const Home& home, kiv_desktop::shell::testing::Process& program,
                                        std::chrono::system_clock::time_point since, const std::string& line,
                                        std::chrono::milliseconds bound) {
  const auto named_from = std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count();
  const auto until = RestartClock::now() + bound;
  for (;;) {
    if (auto newest = home.newest_log()) {
      const auto name = newest->stem().string();
      if (std::stoll(name) >= named_from) {
        auto text = read_file(*newest);
        if (text.find(line) != std::string::npos) return text;
      }
    }
    if (RestartClock::now() > until) return std::nullopt;
    // Polling a file the program writes, its output read meanwhile; the bound decides.
    if (program.wait_exit(10ms)) return std::nullopt;
  }
}

// The line of `text` that holds `message`, or "".
std::string restart_log_line(const std::string& text, const std::string& message) {
  const auto at = text.find(message);
  if (at == std::string::npos) return {};
  const auto begin = text.rfind('\n', at);
  const auto end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

// A field's whole number on a log line ("waited_ms=812"), or -1.
long restart_log_number(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::atol(line.c_str() + at + name.size() + 2);
}

struct RestartSpread {
  double median = 0, p90 = 0, max = 0;
};
RestartSpread restart_spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))]; };
  return {values[values.size() / 2], at(0.9), values.back()};
}

// Starts the program and kills it at a moment of its own start: a crash before its page was up.
void start_and_kill_within(const std::map<std::string, std::string>& env, std::chrono::milliseconds after) {
  kiv_desktop::shell::testing::Process early(restart_command(), env);
  std::this_thread::sleep_for(after);  // the moment of the kill, drawn from the seed
  if (!early.wait_exit(0ms)) ::kill(early.pid(), SIGKILL);
  EXPECT_TRUE(early.wait_exit(20s).has_value());
}

}  // namespace

TEST(RestartAfterAKillOnDisplay, TheNextStartShowsItsPageOnADisplayStartingItselfAgainAndSaysWhatItWaitedFor) {
  const std::size_t rounds = restart_rounds(2);
  std::mt19937 random(restart_seed());
  std::cout << "restart: " << rounds << " kills on a display starting itself again, TESKA_KILL_RESTART_SEED="
            << restart_seed() << ", program " << restart_program() << "\n";
  Home home;
  library_of_songs(home);
  if (HasFatalFailure()) return;

  // At every kill the display starts itself again: it closes the next connection unanswered and
  // holds the ones after it for two seconds.
  const ResettingDisplay::Plan resetting{1, 2s};
  ResettingDisplay display(resetting);
  ASSERT_FALSE(display.display().empty()) << "no display number was free";
  auto env = home.env();
  env["DISPLAY"] = display.display();

  std::vector<double> to_page_ms;
  double last_ms = 3000;
  for (std::size_t round = 0; round <= rounds; ++round) {
    // A start killed during its own start, at a moment drawn from the seed (from the next round on).
    if (round > 0) {
      display.reset(resetting);
      start_and_kill_within(env, std::chrono::milliseconds(static_cast<long>(
                                           std::uniform_real_distribution<double>(0, last_ms)(random))));
      display.reset(resetting);
    }
    const auto since = std::chrono::system_clock::now();
    const auto began = RestartClock::now();
    kiv_desktop::shell::testing::Process program(restart_command(), env);
    const auto log = log_of_start(home, program, since, kPageUp, 90s);
    if (!log) {
      program.wait_exit(1s);
      std::string said;
      for (const auto& l : program.lines()) said += "  " + l + "\n";
      FAIL() << "round " << round << ": the page did not come up after the display started itself again; the "
             << "program said:\n" << said;
    }
    last_ms = ms_since(began);
    to_page_ms.push_back(last_ms);
    // It waited for the display and says so: the connection closed unanswered (at least the one
    // closed on purpose), and how long.
    const auto answered = restart_log_line(*log, "INFO kiv_desktop: the display answered");
    EXPECT_FALSE(answered.empty()) << "round " << round << ": the log does not say the start waited for the display";
    EXPECT_GE(restart_log_number(answered, "hung_up"), 1) << answered;
    EXPECT_GE(restart_log_number(answered, "waited_ms"), 2000) << answered;
    // And each step of the start says how long it took.
    for (const char* step : {"the shared state", "the windows", "the main window", "the library"})
      EXPECT_NE(log->find(std::string("a start-up step is done step=\"") + step + "\""), std::string::npos)
          << "round " << round << ": " << step;
    // Killed after its page is up, at a moment drawn from the seed.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(
        std::uniform_real_distribution<double>(0, 2000)(random))));
    if (!program.wait_exit(0ms)) ::kill(program.pid(), SIGKILL);
    ASSERT_TRUE(program.wait_exit(20s).has_value());
  }
  const auto s = restart_spread(to_page_ms);
  std::cout << "restart on a display starting itself again (holding 2 s): start to page, " << to_page_ms.size()
            << " starts: median " << s.median << " ms, p90 " << s.p90 << " ms, max " << s.max << " ms\n";
  keep("restart on a display starting itself again: start to page median (ms)", s.median);
  keep("restart on a display starting itself again: start to page max (ms)", s.max);
}

// A display server that never answers: the start does not wait for it for ever. It gives up within
// its bound, says why on its standard error, and keeps its log where a failed start's goes.
TEST(RestartAfterAKillOnDisplay, ADisplayThatNeverAnswersEndsTheStartWithinItsBoundSayingWhy) {
  Home home;
  ResettingDisplay display({1, std::nullopt});
  ASSERT_FALSE(display.display().empty()) << "no display number was free";
  auto env = home.env();
  env["DISPLAY"] = display.display();
  kiv_desktop::shell::testing::Process program(restart_command(), env);
  // The program's bound is 30 s; a start that waits without one is still waiting at 60 s.
  const auto ended = program.wait_exit(60s);
  ASSERT_TRUE(ended.has_value()) << "the start is still waiting for the display after a minute";
  EXPECT_EQ(*ended, 1);
  const auto lines = program.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "TESKA could not start: the display " + display.display() + " did not answer within 30 s"),
            lines.end());
  const auto log = Home::newest_log_in(home.run_logs());
  ASSERT_TRUE(log.has_value()) << "the failed start kept no log";
  const auto text = read_file(*log);
  const auto line = restart_log_line(text, "ERROR kiv_desktop: the display did not answer");
  EXPECT_FALSE(line.empty()) << text;
  EXPECT_EQ(restart_log_number(line, "hung_up"), 1) << line;
  EXPECT_FALSE(fs::exists(home.library())) << "nothing is made before the program can run";
}

// The measuring tool: the time from each start to its page right after a kill (at a moment of the
// start before it, or after its page was up), on the plain test display, with 300 songs.
TEST(RestartAfterAKillOnDisplay, FiguresOfTheStartsAfterAKill) {
  const std::size_t rounds = restart_rounds(1);
  std::mt19937 random(restart_seed());
  Home home;
  library_of_songs(home);
  if (HasFatalFailure()) return;
  const auto env = home.env();
  std::vector<double> to_page_ms;
  std::size_t not_up = 0;
  double last_ms = 3000;
  for (std::size_t round = 0; round <= rounds; ++round) {
    if (round > 0 && round % 2 == 0)
      start_and_kill_within(env, std::chrono::milliseconds(static_cast<long>(
                                           std::uniform_real_distribution<double>(0, last_ms)(random))));
    const auto since = std::chrono::system_clock::now();
    const auto began = RestartClock::now();
    kiv_desktop::shell::testing::Process program(restart_command(), env);
    if (const auto log = log_of_start(home, program, since, kPageUp, 90s)) {
      last_ms = ms_since(began);
      to_page_ms.push_back(last_ms);
      // A slow start's log, with what each step waited for, to name what it waited for.
      if (last_ms > 5000) std::cout << "round " << round << ": " << last_ms << " ms to the page; its log:\n" << *log;
    } else {
      ++not_up;
      ADD_FAILURE() << "round " << round << ": the page did not come up within 90 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(
        std::uniform_real_distribution<double>(0, 2000)(random))));
    if (!program.wait_exit(0ms)) ::kill(program.pid(), SIGKILL);
    ASSERT_TRUE(program.wait_exit(20s).has_value());
  }
  const auto s = restart_spread(to_page_ms);
  std::cout << "restart after a kill, " << restart_program() << ": start to page, " << to_page_ms.size()
            << " starts (" << not_up << " without a page): median " << s.median << " ms, p90 " << s.p90
            << " ms, max " << s.max << " ms\n";
  keep("restart after a kill: start to page median (ms)", s.median);
  keep("restart after a kill: start to page p90 (ms)", s.p90);
  keep("restart after a kill: start to page max (ms)", s.max);
}
