// The real program on libraries it cannot open, and two programs on one library.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "apps/desktop/e2e/program_support.hpp"
#include "project/store.hpp"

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
