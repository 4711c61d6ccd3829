// The real program on libraries it cannot open, two programs on one library, and a library whose
// tracks were never read through (made before files were read through at import) started twice.
//
// By hand, the figures of the old library's starts (300 songs of three three-minute MP3 tracks,
// five rounds, medians):
//   TESKA_OLD_LIBRARY_SONGS=300 TESKA_OLD_LIBRARY_SECONDS=180 TESKA_OLD_LIBRARY_FORMAT=mp3
//   TESKA_OLD_LIBRARY_ROUNDS=5 kiv_desktop_e2e_tests --gtest_filter='*OldLibrary*'
// The CI's short form: one round of 20 songs of three 40-second FLAC tracks (their reading, a few
// seconds, outlasts the start, so that the page is seen answering while it goes on).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "apps/desktop/e2e/program_support.hpp"
#include "apps/desktop/e2e/sound_support.hpp"
#include "project/store.hpp"
#include "tests/support/services.hpp"

using namespace teska_e2e;
namespace fs = std::filesystem;

namespace {

// A library as a first start leaves it, written straight into the folder.
void write_library(const Home& home) {
  kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(home.library())};
  kiv_core::Show show;
  show.id = kiv_shared::ShowId::generate();
  show.name = "Library";
  ASSERT_TRUE(store.save_show(show).has_value());
}

}  // namespace

TEST(LibraryOpeningOnDisplay, AReasonTheLibraryCannotOpenIsInALogFileBesideItAndOnThePage) {
  struct Case {
    const char* what;
    std::function<void(const Home&)> damage;
    std::function<std::string(const Home&)> reason;  // how the reason begins
  };
  const Case cases[] = {
      {"a damaged show.json",
       [](const Home& h) { std::ofstream(h.library() / "show.json") << "{\"schemaVersion\": 1, \"id\": "; },
       [](const Home& h) {
         return "could not read show.json: " + (h.library() / "show.json").string() + " is not valid project data";
       }},
      {"a library folder that is a link to a disk that is gone",
       [](const Home& h) {
         fs::rename(h.library(), h.path() / "moved-away");
         fs::create_symlink(h.path() / "unplugged" / "Library", h.library());
       },
       [](const Home& h) {
         return h.library().string() + " is a link to " + (h.path() / "unplugged" / "Library").string() +
                ", which is not there";
       }},
      {"a library folder that is a link to itself",
       [](const Home& h) {
         fs::rename(h.library(), h.path() / "moved-away");
         fs::create_symlink("Library", h.library());
       },
       [](const Home& h) { return h.library().string() + " is a link that leads back to itself"; }},
      {"a show.json that cannot be read",
       [](const Home& h) {
         fs::remove(h.library() / "show.json");
         fs::create_symlink("show.json", h.library() / "show.json");
       },
       [](const Home& h) { return "could not read " + (h.library() / "show.json").string() + ": "; }},
      {"a sparse show.json of 2 TB",
       [](const Home& h) { fs::resize_file(h.library() / "show.json", std::uintmax_t{2} << 40); },
       [](const Home& h) {
         return "could not read show.json: could not read " + (h.library() / "show.json").string() +
                ": File too large (os error 27)";
       }},
  };
  for (const auto& c : cases) {
    Home home;
    ASSERT_NO_FATAL_FAILURE(write_library(home));
    c.damage(home);
    const std::string reason = c.reason(home);

    Driver driver(home);
    auto pid = driver.start_program();
    ASSERT_TRUE(pid.has_value()) << c.what;
    auto log = Home::wait_for_log_in(home.run_logs(), "the library could not be opened");
    ASSERT_TRUE(log.has_value()) << c.what << ": no log beside the library";
    EXPECT_NE(log->find("WARN kiv_desktop: the library could not be opened error=\"" + reason), std::string::npos)
        << c.what << "\n" << *log;
    EXPECT_TRUE(driver.page_shows("The library could not be opened: " + reason)) << c.what;
    // The main area says it too, with where this run's log is; Play and Show are off.
    EXPECT_TRUE(driver.page_shows("This run's log is in " + home.run_logs().string())) << c.what;
    const auto off = driver.page(R"(
        const b = (n) => [...document.querySelectorAll("button")].find((e) => (e.getAttribute("aria-label") ?? e.textContent.trim()) === n);
        return ["Play", "Show", "New", "Import"].map((n) => b(n)?.disabled).join(",");)");
    EXPECT_EQ(off.value_or(off.error()), "\"true,true,true,true\"") << c.what;
    EXPECT_FALSE(driver.page_shows("The library is not open", 1s)) << c.what;
    EXPECT_FALSE(process_gone(*pid)) << c.what << ": the program runs on without a library";
    driver.end_session();
  }
}

TEST(LibraryOpeningOnDisplay, ASecondStartThatCannotReachTheFirstNeverOpensItsLibraryAgain) {
  Home home;
  Process first({TESKA_PROGRAM}, home.env());
  ASSERT_TRUE(home.wait_for_log("the page is up and following the engine"));
  const auto logs_before = home.newest_log();

  // The first program stops answering (as one busy opening a large library, or hung): a second
  // start cannot hand over to it within its wait.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  Process second({"/bin/sh", "-c", std::string("exec '") + TESKA_PROGRAM + "' 2>&1"}, home.env());
  const auto code = second.wait_exit(30s);
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const auto lines = second.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TESKA is already running on this library"), lines.end());
  EXPECT_EQ(home.newest_log(), logs_before) << "the second start wrote nothing into the library";
  auto told = Home::wait_for_log_in(home.run_logs(), "another program holds the library", 5s);
  EXPECT_TRUE(told.has_value()) << "the second start's reason is in a log file beside the library";

  EXPECT_FALSE(process_gone(first.pid())) << "the first program keeps running";
  ASSERT_TRUE(close_like_the_desktop(first.pid()));
  EXPECT_EQ(first.wait_exit(20s), 0);
}

TEST(LibraryOpeningOnDisplay, TwoStartsAtOnceWithoutACommonRuntimeFolderLeaveExactlyOneRunning) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(start_and_close(home));
  const auto logs_before = home.newest_log();
  // Two sessions of one user that do not share a runtime folder cannot find each other's socket:
  // only the library's lock keeps the second copy out.
  auto env_a = home.env(), env_b = home.env();
  fs::create_directories(home.path() / "run-b");
  fs::permissions(home.path() / "run-b", fs::perms::owner_all, fs::perm_options::replace);
  env_b["XDG_RUNTIME_DIR"] = (home.path() / "run-b").string();
  Process a({"/bin/sh", "-c", std::string("exec '") + TESKA_PROGRAM + "' 2>&1"}, env_a);
  Process b({"/bin/sh", "-c", std::string("exec '") + TESKA_PROGRAM + "' 2>&1"}, env_b);

  // One of them ends, saying why; the other runs.
  std::optional<int> ended;
  Process* running = nullptr;
  Process* refused = nullptr;
  for (int tries = 0; tries < 300 && !ended; ++tries) {
    for (auto* p : {&a, &b}) {
      if (process_gone(p->pid())) {
        ended = p->wait_exit(5s);
        refused = p;
        running = p == &a ? &b : &a;
        break;
      }
    }
    if (!ended) std::this_thread::sleep_for(100ms);  // polling two processes; the bound decides
  }
  ASSERT_TRUE(ended.has_value()) << "both programs kept running on one library";
  EXPECT_EQ(*ended, 1);
  const auto lines = refused->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TESKA is already running on this library"), lines.end());
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (home.newest_log() == logs_before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);  // polling a file another process writes; the bound decides
  ASSERT_NE(home.newest_log(), logs_before) << "the running program opened the library";
  ASSERT_TRUE(Home::wait_for_log_in(home.library() / "logs", "the page is up and following the engine"));
  EXPECT_FALSE(process_gone(running->pid()));
  ASSERT_TRUE(close_like_the_desktop(running->pid()));
  EXPECT_EQ(running->wait_exit(20s), 0);
}

namespace {

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  const long v = text ? std::atol(text) : 0;
  return v > 0 ? static_cast<std::size_t>(v) : fallback;
}

// `songs` songs of a backing, a click and a guide, each a copy of one of `tracks`, their documents as
// a build that did not read files through wrote them (measured, no check), all on one setlist.
void write_old_library(const Home& home, std::size_t songs, const std::array<fs::path, 3>& tracks,
                       std::uint64_t frames) {
  fs::remove_all(home.library() / "songs");
  fs::remove_all(home.library() / "setlists");
  ASSERT_NO_FATAL_FAILURE(write_library(home));
  kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(home.library())};
  kiv_core::Setlist setlist{kiv_shared::SetlistId::generate(), "Old Set", "", false, {}};
  const kiv_shared::TrackRole roles[] = {kiv_shared::TrackRole::Backing, kiv_shared::TrackRole::Click,
                                         kiv_shared::TrackRole::Guide};
  for (std::size_t i = 0; i < songs; ++i) {
    auto song = kiv_core::Song::create("Old " + std::to_string(i + 1));
    const std::string folder = "old-" + std::to_string(i + 1);
    for (std::size_t r = 0; r < 3; ++r) {
      const std::string name =
          std::string(kiv_shared::track_role_key(roles[r])) + tracks[r].extension().string();
      fs::create_directories(home.library() / "songs" / folder / "assets");
      fs::copy_file(tracks[r], home.library() / "songs" / folder / "assets" / name);
      song.set_audio(roles[r], *kiv_shared::RelativePath::parse("assets/" + name));
    }
    song.duration = kiv_shared::Frames{frames};
    song.sample_rate = 48000;
    ASSERT_TRUE(store.save_song(*kiv_shared::RelativePath::parse(folder), song).has_value());
    setlist.entries.push_back(
        kiv_core::SetlistEntry{kiv_shared::SetlistEntryId::generate(), song.id, std::nullopt, "", {}});
  }
  ASSERT_TRUE(store.save_setlist(setlist, false).has_value());
}

// How many of the library's song documents keep a check, with its file's size and time, for each
// of their three tracks.
std::size_t songs_read_through(const Home& home) {
  std::size_t read = 0;
  std::error_code ec;
  for (fs::directory_iterator it(home.library() / "songs", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string text = read_file(it->path() / "metadata.json");
    std::size_t files = 0;
    for (auto at = text.find("\"modifiedNs\""); at != std::string::npos;
         at = text.find("\"modifiedNs\"", at + 1))
      ++files;
    read += files == 3;
  }
  return read;
}

struct Start {
  double to_page_ms = 0;
  std::string log;
};

// Starts the program on `home` with `driver`: the milliseconds from the start to the page up and
// following the engine; then, while `busy` says work goes on (and at least five times), the page is
// asked for the library (each answer's time is kept in `answers_ms`); then the program is closed as
// the desktop closes it.
Start start_and_watch(const Home& home, Driver& driver, const std::function<bool()>& busy,
                      std::vector<double>* answers_ms, const std::string& program = TESKA_PROGRAM) {
  Start start;
  const auto before = home.newest_log();
  const auto t = std::chrono::steady_clock::now();
  const auto pid = driver.start_program(program);
  EXPECT_TRUE(pid.has_value());
  if (!pid) return start;
  for (const auto until = t + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(2ms)) {
    const auto log = home.newest_log();
    if (log && log != before &&
        read_file(*log).find("the page is up and following the engine") != std::string::npos) {
      start.to_page_ms = ms_since(t);
      break;
    }
  }
  EXPECT_GT(start.to_page_ms, 0) << "the page came up";
  // The page is asked at least five times, so that a start with nothing to do is measured too.
  std::size_t asked_times = 0;
  for (const auto until = std::chrono::steady_clock::now() + 600s;
       (busy() || asked_times < 5) && std::chrono::steady_clock::now() < until; ++asked_times) {
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = driver.invoke("library_snapshot");
    EXPECT_TRUE(answer.has_value());
    if (answers_ms) answers_ms->push_back(ms_since(asked));
  }
  EXPECT_FALSE(busy()) << "the work ended";
  start.log = read_file(*home.newest_log());
  EXPECT_TRUE(close_like_the_desktop(*pid));
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       !process_gone(*pid) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);  // polling another process's end; the bound decides
  EXPECT_TRUE(process_gone(*pid));
  driver.end_session();
  return start;
}

}  // namespace

// A library of songs of three tracks each whose documents a build that did not read files through
// wrote. Its first start reads no track file before the page is up: the tracks are read in the
// background, the page answering meanwhile, and what is found is kept in the songs' documents. Its
// second start has nothing left to read and does not read. The figures: each start's time to the
// page, and the page's answers while the first start's reading went on beside those of the second
// start; with
// TESKA_CONTROL_PROGRAM, another build's start on the same old library beside them.
TEST(LibraryOpeningOnDisplay, AnOldLibrarysTracksAreReadOnceInTheBackgroundAndItsNextStartReadsNothing) {
  const std::size_t songs = env_or("TESKA_OLD_LIBRARY_SONGS", 20);
  const std::size_t seconds = env_or("TESKA_OLD_LIBRARY_SECONDS", 40);
  const std::size_t rounds = env_or("TESKA_OLD_LIBRARY_ROUNDS", 1);
  const std::string format =
      std::getenv("TESKA_OLD_LIBRARY_FORMAT") ? std::getenv("TESKA_OLD_LIBRARY_FORMAT") : "flac";
  Home home;
  ASSERT_NO_FATAL_FAILURE(start_and_close(home));
  std::array<fs::path, 3> tracks;
  const char* tones[] = {"sine 440", "sine 1000", "sine 660"};
  for (std::size_t r = 0; r < 3; ++r) {
    tracks[r] = home.path() / ("track" + std::to_string(r) + "." + format);
    const std::string make = "sox -R -n -r 48000 -c 2 -b 16 -t wav - synth " + std::to_string(seconds) + " " +
                             tones[r] + " gain -9 | " +
                             (format == "mp3" ? "lame --quiet -b 320 - '" + tracks[r].string() + "'"
                                              : "flac -s - -o '" + tracks[r].string() + "'");
    ASSERT_TRUE(teska_testing::run_command(make + " && echo made").has_value()) << make;
  }

  const char* control = std::getenv("TESKA_CONTROL_PROGRAM");
  std::vector<double> first_ms, second_ms, control_ms;
  // The page's answers after its first (which meets the page still settling, at every start).
  std::vector<double> answers_first_start, answers_second_start;
  for (std::size_t round = 0; round < rounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(write_old_library(home, songs, tracks, seconds * 48000));
    ASSERT_EQ(songs_read_through(home), 0u);
    Driver driver(home);
    std::vector<double> answers;
    const auto first = start_and_watch(
        home, driver, [&] { return songs_read_through(home) < songs; }, &answers);
    answers_first_start.insert(answers_first_start.end(), answers.begin() + 1, answers.end());
    ASSERT_EQ(songs_read_through(home), songs) << "every track read through and kept";
    EXPECT_NE(first.log.find("tracks not read through yet are read in the background songs=" +
                             std::to_string(songs)),
              std::string::npos);
    // The page was up, following the engine, before the reading ended: it never waited for it.
    const auto up = first.log.find("the page is up and following the engine");
    const auto last_read = first.log.rfind("tracks read through");
    EXPECT_LT(up, last_read) << "the window answered while the tracks were read";

    std::map<fs::path, std::string> documents;
    for (const auto& e : fs::directory_iterator(home.library() / "songs"))
      documents[e.path()] = read_file(e.path() / "metadata.json");
    answers.clear();
    const auto second = start_and_watch(
        home, driver, [] { return false; }, &answers);
    answers_second_start.insert(answers_second_start.end(), answers.begin() + 1, answers.end());
    EXPECT_EQ(second.log.find("read in the background"), std::string::npos) << "nothing left to read";
    EXPECT_EQ(second.log.find("tracks read through"), std::string::npos);
    for (const auto& [folder, text] : documents)
      EXPECT_EQ(read_file(folder / "metadata.json"), text) << folder;
    first_ms.push_back(first.to_page_ms);
    second_ms.push_back(second.to_page_ms);
    if (control) {
      ASSERT_NO_FATAL_FAILURE(write_old_library(home, songs, tracks, seconds * 48000));
      control_ms.push_back(start_and_watch(
                               home, driver, [] { return false; }, nullptr, control)
                               .to_page_ms);
    }
  }
  const std::string what =
      std::to_string(songs) + " songs of three " + std::to_string(seconds) + " s " + format;
  const auto slowest = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  };
  keep("old library of " + what + ": first start to the page, median (ms)", median(first_ms));
  keep("old library of " + what + ": second start to the page, median (ms)", median(second_ms));
  if (control)
    keep("old library of " + what + ": the control build's start to the page, median (ms)",
         median(control_ms));
  keep("old library of " + what + ": page answers while its tracks were read, count",
       static_cast<double>(answers_first_start.size()));
  keep("old library of " + what + ": page answers while its tracks were read, median (ms)",
       median(answers_first_start));
  keep("old library of " + what + ": page answers while its tracks were read, slowest (ms)",
       slowest(answers_first_start));
  keep("old library of " + what + ": page answers at its second start, median (ms)",
       median(answers_second_start));
  keep("old library of " + what + ": page answers at its second start, slowest (ms)",
       slowest(answers_second_start));
}
