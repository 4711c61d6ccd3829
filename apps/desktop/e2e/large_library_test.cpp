// The real program on a library of a thousand songs of three tracks each, all on one setlist: from
// the page's first answer on, every command the page and the journey send is answered at once
// (within bounds a busy machine keeps, the figures saying how quickly), at a start whose tracks
// are read through in the background meanwhile and at one with nothing left to read; the set's
// last song is found as a musician finds it, by scrolling the set down to it, with its length.
// The library is made in moments: its documents written in one go, its tracks links to three
// small files.
//
// The CI's short form: one round of this build. By hand, the figures (the first answer after the
// start and the slowest answer of the ten seconds after it, the web process's processor time, the
// page's reads of the library, each start kind), with another build's starts in turn with this
// one's, first one then the other (TESKA_LARGE_LIBRARY_LOG=1 prints each start's log too):
//   TESKA_LARGE_LIBRARY_ROUNDS=4 TESKA_CONTROL_PROGRAM=/path/to/other/teska
//   kiv_desktop_e2e_tests --gtest_filter='*LargeLibrary*'
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/e2e/sound_support.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "project/store.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace large_library {

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  const long v = text ? std::atol(text) : 0;
  return v > 0 ? static_cast<std::size_t>(v) : fallback;
}

// The bounds every answer is held to, far below the 6 to 10 seconds a large library once cost after
// the page's first answer, with room for a busy machine of two cores: as the page has it (where a
// library of one song, on a machine running four times as many threads as it has cores, takes up
// to a second and a half to answer while the page is first drawn), and as the program takes it.
constexpr double kAnswerBoundMs = 3000;
constexpr double kProgramBoundMs = 1000;
// How long after the first answer every answer is watched.
constexpr auto kWatched = std::chrono::seconds(10);

// The three tracks every song shares, one second each, each a link to one small file: the library is
// made in moments and its reading through still decodes every track (FLAC is decoded whole).
std::array<fs::path, 3> make_tracks(const Home& home) {
  std::array<fs::path, 3> tracks;
  const char* tones[] = {"sine 440", "sine 1000", "sine 660"};
  for (std::size_t r = 0; r < 3; ++r) {
    tracks[r] = home.path() / ("track" + std::to_string(r) + ".flac");
    const std::string make = "sox -R -n -r 48000 -c 2 -b 16 -t wav - synth 1 " + std::string(tones[r]) +
                             " gain -9 | flac -s - -o '" + tracks[r].string() + "'";
    EXPECT_TRUE(teska_testing::run_command(make + " && echo made").has_value()) << make;
  }
  return tracks;
}

// `songs` songs "Song 1" ... of a backing, a click and a guide, their documents as a build that did
// not read files through wrote them (their length measured, no check), in one setlist "Large Set"
// in that order; written in one go, with one flush.
void write_large_library(const Home& home, std::size_t songs, const std::array<fs::path, 3>& tracks) {
  fs::remove_all(home.library());
  fs::create_directories(home.library());
  kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(home.library())};
  kiv_core::Show show;
  show.id = kiv_shared::ShowId::generate();
  show.name = "Library";
  kiv_core::Setlist setlist{kiv_shared::SetlistId::generate(), "Large Set", "", false, {}};
  show.setlist_order = {setlist.id};
  const kiv_shared::TrackRole roles[] = {kiv_shared::TrackRole::Backing, kiv_shared::TrackRole::Click,
                                         kiv_shared::TrackRole::Guide};
  std::vector<kiv_core::SongEntry> entries;
  entries.reserve(songs);
  for (std::size_t i = 0; i < songs; ++i) {
    auto song = kiv_core::Song::create("Song " + std::to_string(i + 1));
    song.artist = "Band";
    const std::string folder = "song-" + std::to_string(i + 1);
    fs::create_directories(home.library() / "songs" / folder / "assets");
    for (std::size_t r = 0; r < 3; ++r) {
      const std::string name = std::string(kiv_shared::track_role_key(roles[r])) + ".flac";
      fs::create_hard_link(tracks[r], home.library() / "songs" / folder / "assets" / name);
      song.set_audio(roles[r], *kiv_shared::RelativePath::parse("assets/" + name));
    }
    // As measured at its import: what its backing holds.
    song.duration = kiv_shared::Frames{48000};
    song.sample_rate = 48000;
    setlist.entries.push_back(
        kiv_core::SetlistEntry{kiv_shared::SetlistEntryId::generate(), song.id, std::nullopt, "", {}});
    entries.push_back(kiv_core::SongEntry{*kiv_shared::RelativePath::parse(folder), std::move(song)});
  }
  std::vector<const kiv_core::SongEntry*> all;
  for (const auto& e : entries) all.push_back(&e);
  ASSERT_TRUE(store.save_songs(all).has_value());
  ASSERT_TRUE(store.save_setlist(setlist, false).has_value());
  ASSERT_TRUE(store.save_show(show).has_value());
}

// The process in /proc whose parent is `parent` and whose name begins with `name`.
std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto id = it->path().filename().string();
    if (id.empty() || !std::all_of(id.begin(), id.end(), ::isdigit)) continue;
    const std::string stat = read_file(it->path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.compare(open + 1, name.size(), name) == 0) return std::stoi(id);
  }
  return std::nullopt;
}

// The processor time a process has used, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 (utime, stime), counted from the state, field 3.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Answer {
  std::string command;
  double round_trip_ms = 0;  // from the journey's asking to its answer, the page's script included
  double at_ms = 0;          // when it was asked, from the first answer
};

struct Watched {
  double first_ms = 0;            // from the start to the first answer
  std::vector<Answer> answers;    // the journey's, in the ten seconds after the first
  double web_cpu_s = 0;           // the web process's processor time until the end of the watch
  double program_cpu_s = 0;
  double watched_from_unix_ms = 0;
  std::string log;
};

// The commands the journey sends, in turn: the page's cheap ones, and now and then the library
// itself (its answer is parsed by the page and only its count comes back, so the driver's own cost
// stays small; asked at every turn, a megabyte each time, it would be most of the page's work).
const std::array<std::pair<const char*, const char*>, 8> kAsked = {{
    {"app_info", "return (await s.invoke('app_info')) !== null;"},
    {"engine_snapshot", "return (await s.invoke('engine_snapshot')).context;"},
    {"outputs_snapshot", "return typeof (await s.invoke('outputs_snapshot'));"},
    {"app_info", "return (await s.invoke('app_info')) !== null;"},
    {"engine_snapshot", "return (await s.invoke('engine_snapshot')).context;"},
    {"outputs_snapshot", "return typeof (await s.invoke('outputs_snapshot'));"},
    {"app_info", "return (await s.invoke('app_info')) !== null;"},
    {"library_snapshot", "return (await s.invoke('library_snapshot')).songs.length;"},
}};

// Starts `program` on the library, watches every answer from the first on for ten seconds, and
// closes it as the desktop does.
Watched start_and_watch(const Home& home, Driver& driver, const std::string& program, std::size_t songs) {
  Watched w;
  const auto before = home.newest_log();
  const auto t = Clock::now();
  const auto pid = driver.start_program(program);
  EXPECT_TRUE(pid.has_value());
  if (!pid) return w;
  for (const auto until = t + 120s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (driver.page("return (await s.invoke('app_info')) !== null;").value_or("") == "true") {
      w.first_ms = ms_since(t);
      break;
    }
  }
  EXPECT_GT(w.first_ms, 0) << "the page answered";
  const auto watched_from = Clock::now();
  w.watched_from_unix_ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (std::size_t i = 0; Clock::now() - watched_from < kWatched; ++i) {
    const auto& [command, script] = kAsked[i % kAsked.size()];
    const auto asked = Clock::now();
    const auto answer = driver.page(script);
    const double ms = ms_since(asked);
    EXPECT_TRUE(answer.has_value()) << command << ": " << answer.error();
    if (std::string(command) == "library_snapshot") {
      EXPECT_EQ(answer.value_or(""), std::to_string(songs));
    }
    w.answers.push_back({command, ms, std::chrono::duration<double, std::milli>(asked - watched_from).count()});
    // Paced, so that the driver's own calls are not most of what the page does.
    std::this_thread::sleep_for(20ms);
  }
  if (const auto web = child_named(*pid, "WebKitWebProces")) w.web_cpu_s = cpu_seconds(*web);
  w.program_cpu_s = cpu_seconds(*pid);
  const auto log = home.newest_log();
  EXPECT_TRUE(log && log != before);
  if (log) w.log = read_file(*log);
  return w;
}

void close_program(Driver& driver) {
  const auto pid = program_child_of(driver.pid(), 5s);
  if (pid) {
    EXPECT_TRUE(close_like_the_desktop(*pid));
    for (const auto until = Clock::now() + 20s; !process_gone(*pid) && Clock::now() < until;)
      std::this_thread::sleep_for(20ms);  // polling another process's end; the bound decides
    EXPECT_TRUE(process_gone(*pid));
  }
  driver.end_session();
}

// The text of the set's row of `title`, found as a musician finds it: the set scrolled down until
// the row is drawn (its list may draw only the rows in view). Empty when no such row came.
std::string row_scrolled_to(Driver& driver, const std::string& title) {
  const auto got = driver.page("const title = " + kiv_desktop::shell::testing::json_string(title) + ";" + R"(
      const list = document.querySelector("section[aria-label=Setlist] ul");
      let scroller = list;
      while (scroller && !(scroller.scrollHeight > scroller.clientHeight && getComputedStyle(scroller).overflowY !== "visible"))
        scroller = scroller.parentElement;
      const find = () => [...list.querySelectorAll("[data-entry]")]
          .find((r) => r.querySelector("[data-testid=line-title]")?.textContent === title);
      for (let step = 0; step < 400 && !find(); ++step) {
        scroller.scrollTop += scroller.clientHeight / 2;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      }
      return find()?.innerText ?? "";)");
  return got ? parse(*got).as_string() : "";
}

// How many of the library's songs keep what reading their three tracks through found.
std::size_t songs_read(const Home& home) {
  std::size_t read = 0;
  std::error_code ec;
  for (fs::directory_iterator it(home.library() / "songs", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string text = read_file(it->path() / "metadata.json");
    std::size_t files = 0;
    for (auto at = text.find("\"modifiedNs\""); at != std::string::npos; at = text.find("\"modifiedNs\"", at + 1))
      ++files;
    read += files == 3;
  }
  return read;
}

// Waits, a few minutes at most, until every song's tracks are read through and kept.
bool all_read(const Home& home, std::size_t songs) {
  for (const auto until = Clock::now() + 300s; Clock::now() < until;) {
    if (songs_read(home) == songs) return true;
    std::this_thread::sleep_for(500ms);  // polling files another process writes; the bound decides
  }
  return false;
}

// Every "a command answered" line of a log: the command and the program's milliseconds.
std::vector<std::pair<std::string, double>> program_answers(const std::string& log) {
  std::vector<std::pair<std::string, double>> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("a command answered") == std::string::npos) continue;
    const auto c = line.find("command=\""), m = line.find(" ms=");
    if (c == std::string::npos || m == std::string::npos) continue;
    const auto end = line.find('"', c + 9);
    out.emplace_back(line.substr(c + 9, end - c - 9), std::atof(line.c_str() + m + 4));
  }
  return out;
}

std::size_t count_of(const std::vector<std::pair<std::string, double>>& answers, const std::string& command) {
  return static_cast<std::size_t>(
      std::count_if(answers.begin(), answers.end(), [&](const auto& a) { return a.first == command; }));
}

double slowest(const std::vector<Answer>& answers) {
  double most = 0;
  for (const auto& a : answers) most = std::max(most, a.round_trip_ms);
  return most;
}

}  // namespace large_library

TEST(LargeLibraryOnDisplay, AThousandSongsAnswerEveryCommandAtOnceFromTheFirstAnswerOn) {
  using namespace large_library;
  const std::size_t songs = large_library::env_or("TESKA_LARGE_LIBRARY_SONGS", 1000);
  const std::size_t rounds = large_library::env_or("TESKA_LARGE_LIBRARY_ROUNDS", 1);
  const char* control = std::getenv("TESKA_CONTROL_PROGRAM");
  Home home;
  const auto tracks = make_tracks(home);

  struct Kind {
    std::vector<double> first, slowest, web_cpu, page_reads;
  };
  // [build][0: tracks read meanwhile, 1: all read before]
  std::map<std::string, std::array<Kind, 2>> figures;
  const auto record = [&](const std::string& build, int kind, const Watched& w) {
    auto& k = figures[build][kind];
    k.first.push_back(w.first_ms);
    k.slowest.push_back(slowest(w.answers));
    k.web_cpu.push_back(w.web_cpu_s);
    // The page's own reads of the library until the end of the watch: all the program answered,
    // less the journey's (the control build does not say).
    auto took = program_answers(w.log);
    const auto journeys = static_cast<std::size_t>(std::count_if(
        w.answers.begin(), w.answers.end(), [](const Answer& a) { return a.command == "library_snapshot"; }));
    const auto page_reads = count_of(took, "library_snapshot") - std::min(journeys, count_of(took, "library_snapshot"));
    if (!took.empty()) k.page_reads.push_back(static_cast<double>(page_reads));
    std::cout << build << (kind == 0 ? ", read meanwhile" : ", read before") << ": first answer " << w.first_ms
              << " ms, slowest of " << w.answers.size() << " answers " << slowest(w.answers)
              << " ms, web process " << w.web_cpu_s << " s, program " << w.program_cpu_s << " s, the page's reads of the library "
              << page_reads << "\n";
    // Where the time went on the program's side: its slowest answers.
    std::sort(took.begin(), took.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::cout << "  the program's slowest answers of " << took.size() << ":";
    for (std::size_t i = 0; i < std::min<std::size_t>(5, took.size()); ++i)
      std::cout << " " << took[i].first << " " << took[i].second << " ms;";
    std::cout << "\n";
    std::cout << "  the journey's answers over 100 ms (at, took) from " << std::fixed << w.watched_from_unix_ms / 1000 << ":";
    for (const auto& a : w.answers)
      if (a.round_trip_ms > 100) std::cout << " " << a.command << " " << a.at_ms << " " << a.round_trip_ms << ";";
    std::cout << "\n";
    if (std::getenv("TESKA_LARGE_LIBRARY_LOG")) std::cout << w.log;
  };

  for (std::size_t round = 0; round < rounds; ++round) {
    std::vector<std::string> builds = {TESKA_PROGRAM};
    if (control) builds.push_back(control);
    // Interleaved: each round starts the builds in turn, first one then the other first.
    if (round % 2 == 1) std::reverse(builds.begin(), builds.end());
    for (const auto& build : builds) {
      const bool ours = build == TESKA_PROGRAM;
      const std::string name = ours ? "this build" : "the control build";
      ASSERT_NO_FATAL_FAILURE(write_large_library(home, songs, tracks));
      Driver driver(home);
      // The first start reads every track through in the background while it is watched.
      auto first = large_library::start_and_watch(home, driver, build, songs);
      if (ours) {
        // The set's last song is found by scrolling down to it: its number, its name, its length.
        const auto row = row_scrolled_to(driver, "Song " + std::to_string(songs));
        EXPECT_NE(row.find(std::to_string(songs) + "\n"), std::string::npos) << row;
        EXPECT_NE(row.find("Song " + std::to_string(songs)), std::string::npos) << row;
        EXPECT_NE(row.find("0:01"), std::string::npos) << row;
      }
      if (ours && round == 0) {
        // How big the library's answer is, as the page parses it.
        const auto size = driver.page("return JSON.stringify(await s.invoke('library_snapshot')).length;");
        keep(std::to_string(songs) + "-song library: the library view's answer (bytes)",
             std::atof(size.value_or("0").c_str()));
      }
      // The reading goes on to its end before the program is closed.
      EXPECT_TRUE(all_read(home, songs)) << name << " read every track through";
      close_program(driver);
      record(name, 0, first);
      if (ours) {
        EXPECT_NE(first.log.find("tracks not read through yet are read in the background songs=" +
                                 std::to_string(songs)),
                  std::string::npos);
        // The reading went on after the first answer: the watch saw the page answer beside it.
        const auto answered = first.log.find("a command answered");
        EXPECT_LT(answered, first.log.rfind("tracks read through tracks="));
        for (const auto& a : first.answers)
          EXPECT_LT(a.round_trip_ms, kAnswerBoundMs) << a.command << " while the tracks were read";
        const auto took = program_answers(first.log);
        EXPECT_GT(count_of(took, "library_snapshot"), 0u) << "the program's log times its answers";
        for (const auto& [command, ms] : took)
          EXPECT_LT(ms, kProgramBoundMs) << command << " in the program, while the tracks were read";
      }
      // The next start has nothing left to read.
      auto second = large_library::start_and_watch(home, driver, build, songs);
      close_program(driver);
      record(name, 1, second);
      if (ours) {
        EXPECT_EQ(second.log.find("read in the background"), std::string::npos);
        for (const auto& a : second.answers) EXPECT_LT(a.round_trip_ms, kAnswerBoundMs) << a.command;
        for (const auto& [command, ms] : program_answers(second.log))
          EXPECT_LT(ms, kProgramBoundMs) << command << " in the program";
      }
    }
  }
  const std::string what = std::to_string(songs) + "-song library";
  for (const auto& [build, kinds] : figures) {
    for (int kind = 0; kind < 2; ++kind) {
      const auto& k = kinds[kind];
      const std::string start = what + (kind == 0 ? " read meanwhile" : " read before") + ", " + build;
      keep(start + ": first answer after the start, median (ms)", median(k.first));
      keep(start + ": first answer after the start, slowest (ms)", *std::max_element(k.first.begin(), k.first.end()));
      keep(start + ": slowest answer in the 10 s after it, median (ms)", median(k.slowest));
      keep(start + ": slowest answer in the 10 s after it, slowest (ms)",
           *std::max_element(k.slowest.begin(), k.slowest.end()));
      keep(start + ": web process's processor time by then, median (s)", median(k.web_cpu));
      if (!k.page_reads.empty()) keep(start + ": the page's reads of the library by then, median", median(k.page_reads));
    }
  }
}
