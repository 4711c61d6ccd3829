// Finding, creating and opening the library at start-up, and where the main window comes back.
#include "desktop/startup/setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "apps/desktop/tests/library_on_disk.hpp"
#include "core/model/setlist.hpp"
#include "project/library_lock.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace kiv_desktop {
namespace {

namespace fs = std::filesystem;
using teska_testing::read_file;

class LibraryOpening : public desktop_testing::HeadlessApp {
 public:
  fs::path app_data() { return folder / "data" / "app.teska.desktop"; }
  // The library's place is asked of library_folder, so the tests look where the program does and
  // do not repeat its rule.
  fs::path root() { return library_folder(app_data()); }
  // Gives the logged reason of the first failed opening, or an empty string when there was none,
  // so a test that expects a reason fails on the comparison and not on a missing element.
  std::string warning() {
    const auto lines = log->with_message("the library could not be opened");
    return lines.empty() ? std::string() : lines.front().field("error");
  }
};

TEST_F(LibraryOpening, AFirstStartCreatesTheFoldersAndAShowThenOpensItOnSetOne) {
  ASSERT_TRUE(open_library_at_start(state(), app_data()).has_value());
  for (const char* name : {"setlists", "practice", "songs", "assets", "logs", "cache"})
    EXPECT_TRUE(fs::is_directory(root() / name)) << name;
  const auto show = read_file(root() / "show.json");
  // rfind with a start of 0 can match only at the very beginning, so this checks how the text
  // starts; "schemaVersion" has to be the first key.
  EXPECT_EQ(show.rfind("{\n  \"schemaVersion\": 1,", 0), 0u) << show;
  EXPECT_NE(show.find("\"name\": \"Library\""), std::string::npos) << show;
  EXPECT_EQ(log->with_message("creating the library").size(), 1u);

  EXPECT_EQ(state().library(), root());
  const auto logged = state().log.file();
  ASSERT_TRUE(logged.has_value()) << "this run's log file opens in the library";
  EXPECT_EQ(logged->parent_path(), root() / "logs");
  // The transport knows the setlist only by its id. The name is looked up in the open project,
  // which is reached through its lock, and that ties the transport's choice to the setlist that
  // was just created.
  const auto held = state().engine->transport()->snapshot().setlist;
  ASSERT_TRUE(held.has_value());
  auto access = state().project->lock();
  EXPECT_EQ(access->project.setlists.at(*held).name, "Set 1");
}

// It is the absence of show.json, not of the folder, that makes a library new. What already stands
// in the folder must survive the creation.
TEST_F(LibraryOpening, FoldersWithoutAShowAreKeptAndGetANewShow) {
  fs::create_directories(root() / "songs" / "kept");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the opening looks at it. The other one-line writes in these tests rely on the same
  // thing.
  std::ofstream(root() / "songs" / "kept" / "take.wav") << "RIFF";
  ASSERT_TRUE(open_library_at_start(state(), app_data()).has_value());
  EXPECT_TRUE(fs::exists(root() / "show.json"));
  EXPECT_EQ(read_file(root() / "songs" / "kept" / "take.wav"), "RIFF");
}

// Comparing the bytes from before and after catches even a harmless-looking rewrite, such as
// saving the show again in a different layout.
TEST_F(LibraryOpening, AnExistingLibraryOpensOnItsFirstSetlistWithoutBeingRewritten) {
  desktop_testing::write_library(root(), library.project);
  const auto before = read_file(root() / "show.json");
  ASSERT_TRUE(open_library_at_start(state(), app_data()).has_value());
  EXPECT_EQ(read_file(root() / "show.json"), before);
  EXPECT_FALSE(log->contains("creating the library"));
  EXPECT_EQ(log->with_message("selecting the library's first setlist").size(), 1u);
  EXPECT_EQ(state().engine->transport()->snapshot().setlist, library.main);
}

TEST_F(LibraryOpening, ALibraryFolderThatIsAFileLeavesTheProgramWithoutALibraryAndTheFileAlone) {
  fs::create_directories(app_data());
  std::ofstream(root()) << "my notes";
  auto opened = open_library_at_start(state(), app_data());
  ASSERT_FALSE(opened.has_value());
  // The reason returned to the caller and the one in the log must be the same text.
  EXPECT_EQ(warning(), opened.error());
  // The message names "setlists" because the failure shows up when that folder is to be made
  // beneath what turns out to be a file.
  EXPECT_EQ(opened.error().rfind("could not save " + (root() / "setlists").string() + ": ", 0), 0u) << opened.error();
  EXPECT_EQ(read_file(root()), "my notes");
  EXPECT_FALSE(state().library().has_value());
  ASSERT_TRUE(state().log.file().has_value()) << "the reason is written to a file";
  // With no library to hold the log, it goes into run-logs in the application's data folder, so
  // the reason can still be read after the program ends.
  EXPECT_EQ(state().log.file()->parent_path(), app_data() / "run-logs");
}

TEST_F(LibraryOpening, AReasonItCannotOpenIsWrittenBesideTheLibraryAndKeptForThePage) {
  struct Case {
    const char* what;
    // The damage is a function and not done while the table is built, because each row needs the
    // folder cleaned of the row before it first.
    std::function<void()> damage;
    std::string reason;  // the start of the reason
  };
  const Case cases[] = {
      {"a damaged show.json",
       [&] {
         desktop_testing::write_library(root(), library.project);
         // Opening the stream empties the show.json that write_library has just made, so what
         // remains is JSON that stops after a key. The rest of the library is in order, which
         // leaves this file as the one possible reason.
         std::ofstream(root() / "show.json") << "{\"schemaVersion\": 1, \"id\": ";
       },
       "could not read show.json: " + (root() / "show.json").string() + " is not valid project data: "},
      {"a library folder that is a link to a disk that is gone",
       [&] {
         fs::create_directories(app_data());
         fs::create_symlink(folder / "unplugged" / "Library", root());
       },
       root().string() + " is a link to " + (folder / "unplugged" / "Library").string() + ", which is not there"},
      {"a show.json that cannot be read",
       [&] {
         desktop_testing::write_library(root(), library.project);
         fs::remove(root() / "show.json");
         // The link names itself, so following it can never end and the system reports too many
         // levels. The real file has to be removed first, since a link cannot be created over an
         // existing name.
         fs::create_symlink("show.json", root() / "show.json");
       },
       "could not read " + (root() / "show.json").string() + ": Too many levels of symbolic links"},
      {"a sparse show.json of 2 TB",
       [&] {
         desktop_testing::write_library(root(), library.project);
         // The shift is done in uintmax_t because 2 << 40 does not fit an int; it gives
         // 2,199,023,255,552 bytes. The file is only extended, so on a file system that supports
         // holes it takes up almost no room.
         fs::resize_file(root() / "show.json", std::uintmax_t{2} << 40);
       },
       "could not read show.json: could not read " + (root() / "show.json").string() +
           ": File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder / "data");
    fs::remove_all(folder / "unplugged");
    log->clear();
    c.damage();
    // As the program does: the library's lock first, then the opening.
    auto lock = kiv_project::LibraryLock::take(root());
    // The opening takes the lock's outcome as a plain success or a message, so a failed lock is
    // turned into its text here and handed on.
    const std::expected<void, std::string> claimed =
        lock ? std::expected<void, std::string>() : std::unexpected(lock.error().message);
    // A state of its own for each case, as a program of its own would have.
    auto app = AppState::create(LogSink{}, parts);
    auto opened = open_library_at_start(*app, app_data(), claimed);
    ASSERT_FALSE(opened.has_value()) << c.what;
    // Only the start is compared, since a reason may end in details from the JSON parser.
    EXPECT_TRUE(opened.error().starts_with(c.reason)) << c.what << ": " << opened.error();
    const auto warnings = log->with_message("the library could not be opened");
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_EQ(warnings[0].field("error"), opened.error()) << c.what;
    EXPECT_EQ(app->library_failure(), opened.error()) << c.what << ": the page asks for it";
    ASSERT_TRUE(app->log.file().has_value()) << c.what;
    EXPECT_EQ(app->log.file()->parent_path(), app_data() / "run-logs") << c.what;
    EXPECT_FALSE(app->library().has_value()) << c.what;
  }
}

// Losing the log's usual place is a lesser trouble than losing the library: the opening succeeds,
// a different warning is logged, and library_failure stays empty.
TEST_F(LibraryOpening, ALogsFolderThatCannotTakeTheLogFileSendsItBesideTheLibrary) {
  desktop_testing::write_library(root(), library.project);
  std::ofstream(root() / "logs") << "a file where the logs folder belongs";
  ASSERT_TRUE(open_library_at_start(state(), app_data()).has_value());
  ASSERT_TRUE(state().log.file().has_value());
  EXPECT_EQ(state().log.file()->parent_path(), app_data() / "run-logs");
  const auto warnings = log->with_message("this run's log could not be written in the library; it goes beside it");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error"), "could not open " + (root() / "logs").string() + ": Not a directory (os error 20)");
  EXPECT_FALSE(state().library_failure().has_value());
}

TEST_F(LibraryOpening, TemporaryFilesAnEarlierRunLeftAreRemovedWithACount) {
  desktop_testing::write_library(root(), library.project);
  // The three stand at different depths, in the root, in setlists and in cache, so a sweep of the
  // top folder alone would miss two of them.
  const fs::path left[] = {root() / ".show.json.tmp-99-0", root() / "setlists" / ".main.json.tmp-99-1",
                           root() / "cache" / ".session.json.tmp-99-2"};
  for (const auto& p : left) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "half written";
    // Their time is set a day back so that they plainly belong to an earlier run and cannot be
    // taken for files being written now.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  std::ofstream(root() / "setlists" / "notes.txt") << "mine";
  ASSERT_TRUE(open_library_at_start(state(), app_data()).has_value());
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(root() / "setlists" / "notes.txt"));
  const auto removed = log->with_message("temporary files left by an earlier run were removed");
  // One line reports the whole sweep and its count, in place of one line per file.
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].field("count"), "3");
}

TEST_F(LibraryOpening, AShowFileThatCannotBeExaminedIsNeverReplacedByABlankShow) {
  fs::create_directories(root());
  // A link to itself: there is something there, but what cannot be found out.
  fs::create_symlink("show.json", root() / "show.json");
  auto opened = open_library_at_start(state(), app_data());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().rfind("could not read " + (root() / "show.json").string() + ": ", 0), 0u)
      << opened.error();
  // is_symlink examines the link itself and does not follow it, so it still answers when the
  // target cannot be resolved. It shows that the link was not swapped for a new file.
  EXPECT_TRUE(fs::is_symlink(root() / "show.json"));
  EXPECT_FALSE(fs::exists(root() / "setlists")) << "nothing of a new library was made";
}

TEST_F(LibraryOpening, ADamagedControllerMappingStopsTheOpeningBeforeAnythingIsInstalled) {
  desktop_testing::write_library(root(), library.project);
  // The mapping is cut off inside its list while show.json is intact, so the project could be read
  // and the refusal has to come from the controllers.
  std::ofstream(root() / "controllers.json") << "{\"schemaVersion\": 1, \"bindings\": [";
  auto opened = open_library_at_start(state(), app_data());
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(warning().find("controllers.json"), std::string::npos) << warning();
  EXPECT_FALSE(state().library().has_value());
  EXPECT_FALSE(fs::exists(root() / "logs")) << "no log file is created in the library";
  // The lock gives something that tests false when no project is open; a project read before the
  // failure must not be left behind.
  auto access = state().project->lock();
  EXPECT_FALSE(access) << "no project was opened";
}

TEST_F(LibraryOpening, NoHomeAtAllMeansNoLibrary) {
  // The missing folder arrives as an error instead of a path, and its text must reach the log
  // without anything added.
  auto opened = open_library_at_start(state(), std::unexpected(std::string("this system has nowhere to keep a library: x")));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(warning(), "this system has nowhere to keep a library: x");
}

TEST(AppDataFolder, FollowsXdgDataHomeElseHome) {
  teska_testing::ScopedEnv data("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(app_data_folder(), fs::path("/srv/data/app.teska.desktop"));
  // A relative XDG_DATA_HOME is passed over in favour of HOME, as with the settings folder. With
  // neither variable set there is no answer here at all, whereas the settings fall back to the
  // current directory.
  data.set("relative/data");
  teska_testing::ScopedEnv home("HOME", "/home/ana");
  EXPECT_EQ(app_data_folder(), fs::path("/home/ana/.local/share/app.teska.desktop"));
  data.set(nullptr);
  home.set(nullptr);
  EXPECT_FALSE(app_data_folder().has_value());
}

TEST(WindowPlacement, ThePositionComesBackOnlyOnAConnectedDisplay) {
  using shell::Display;
  const std::vector<Display> one_screen{Display{"Screen", {0, 0}, {1920, 1080}, 1, true}};
  const std::vector<Display> two_screens{Display{"Screen", {0, 0}, {1920, 1080}, 1, true},
                                         Display{"Projector", {1920, 0}, {1280, 720}, 1, false}};
  struct Case {
    const char* what;
    kiv_project::WindowState stored;
    const std::vector<Display>* displays;
    bool position;
  };
  // The position is kept when the window's area overlaps a display. The projector covers x from
  // 1920 to 3200, so a window at 2000 lies on it, but off a lone screen that ends at 1920. At -600
  // with a width of 1280 the window still reaches x = 680. At x = 1920 it only shares the screen's
  // edge, which is no overlap.
  const Case cases[] = {
      {"inside the screen", {100, 80, 1280, 800, false, false}, &one_screen, true},
      {"on the projector, connected", {2000, 10, 1280, 700, false, false}, &two_screens, true},
      {"on the projector, gone", {2000, 10, 1280, 700, false, false}, &one_screen, false},
      {"partly over the screen's edge", {-600, -100, 1280, 800, false, false}, &one_screen, true},
      {"touching the edge only", {1920, 0, 100, 100, false, false}, &one_screen, false},
      {"far off every display", {-5000, -5000, 800, 600, true, false}, &two_screens, false},
  };
  for (const auto& c : cases) {
    auto plan = plan_window_placement(c.stored, *c.displays);
    ASSERT_TRUE(plan.has_value()) << c.what;
    EXPECT_EQ(plan->position.has_value(), c.position) << c.what;
    // Size and the maximized state come back even when the position is dropped, so the window
    // opens as large as before, only somewhere else.
    EXPECT_EQ(plan->size, (shell::Size{static_cast<int>(c.stored.width), static_cast<int>(c.stored.height)})) << c.what;
    EXPECT_EQ(plan->maximized, c.stored.maximized) << c.what;
  }
  // A stored size with no width or no height is not usable as a whole, so there is no plan at all,
  // not a plan that merely lacks a position.
  EXPECT_FALSE(plan_window_placement({0, 0, 0, 800, true, true}, one_screen).has_value());
  EXPECT_FALSE(plan_window_placement({0, 0, 1280, 0, false, false}, one_screen).has_value());
}

}  // namespace
}  // namespace kiv_desktop
