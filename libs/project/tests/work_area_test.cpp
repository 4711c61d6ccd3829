// The library's work area: a work folder is private, lies in the library and goes with everything
// in it; what a killed export or import left is removed by the next opening, and only what the
// program itself recorded before making it.
#include "project/work_area.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/project/tests/document_fixtures.hpp"
#include "project/atomic_write.hpp"
#include "project/song_folders.hpp"
#include "tests/support/temp_dir.hpp"

namespace kiv_project {
namespace {

namespace fs = std::filesystem;
using fixtures::put;
using fixtures::slurp;

TEST(WorkFolder, IsPrivateInTheLibraryAndGoesWithEverythingInIt) {
  teska_testing::TempDir dir{"teska-work"};
  const ProjectPaths library(dir / "Library");
  // A library that went away is never made again for a work folder.
  EXPECT_FALSE(WorkFolder::create(library, "export").has_value());
  EXPECT_FALSE(fs::exists(library.root()));
  fs::create_directories(library.root());
  fs::path made;
  {
    auto work = WorkFolder::create(library, "export");
    ASSERT_TRUE(work.has_value()) << work.error();
    made = work->path();
    EXPECT_EQ(made.parent_path(), library.root() / "cache" / "work");
    const auto name = made.filename().string();
    ASSERT_EQ(name.size(), std::string("export-").size() + 6);
    EXPECT_EQ(name.substr(0, 7), "export-");
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    put(made / "set" / "songs" / "a" / "b.wav", "b");
    fs::create_symlink("/etc", made / "set" / "etc");  // removed as a link; /etc stays
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc/passwd"));
}

TEST(WorkArea, TheNextOpeningRemovesWhatAKilledWorkRecordedAndNothingElse) {
  teska_testing::TempDir dir{"teska-work"};
  const ProjectPaths library(dir / "Library");
  const fs::path chosen = dir / "exports";
  put(chosen / "Friday.teskaset", "last week's archive");
  put(library.songs() / "opener" / "metadata.json", "{}");

  // A killed export and a killed import, as a kill leaves them: in a process of their own that
  // ends at once, without a destructor run.
  const fs::path names = dir / "names";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    auto exporting = WorkFolder::create(library, "export");
    ok = ok && exporting.has_value();
    const auto pending = temp_file_name(chosen / "Friday.teskaset");
    ok = ok && exporting->will_make_outside(pending).has_value();
    put(pending, "half an archive");
    put(exporting->path() / "friday" / "songs" / "opener" / "assets" / "opener.wav", "RIFF");
    // Recorded, but renamed into place before the kill: the musician's file now.
    const auto placed = temp_file_name(chosen / "Saturday.teskaset");
    ok = ok && exporting->will_make_outside(placed).has_value();
    put(chosen / "Saturday.teskaset", "a finished archive");

    auto importing = WorkFolder::create(library, "import");
    ok = ok && importing.has_value();
    auto half = reserve_song_folder(library, "Track 07", &*importing);
    ok = ok && half.has_value();
    put(library.song_folder(*half) / "assets" / "track-07.wav", "half a copy");
    auto whole = reserve_song_folder(library, "Track 06", &*importing);
    ok = ok && whole.has_value();
    put(library.song_folder(*whole) / "metadata.json", "{}");
    // A name already taken is passed over, never recorded: it is not the import's to remove.
    auto taken = reserve_song_folder(library, "Opener", &*importing);
    ok = ok && taken.has_value() && taken->as_str() == "opener-2";
    fs::remove(library.song_folder(*taken));
    put(names, pending.string());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const fs::path pending = slurp(names);
  ASSERT_TRUE(fs::exists(pending));
  ASSERT_TRUE(fs::exists(library.songs() / "track-07"));
  ASSERT_EQ(std::distance(fs::directory_iterator(library.work()), fs::directory_iterator()), 2);

  // Never recorded: a folder the musician made, and a temporary-named file of someone else's.
  fs::create_directories(library.songs() / "sketches");
  const auto others = temp_file_name(chosen / "Other.teskaset");
  put(others, "another program's");

  const auto left = clear_work_area(library);
  EXPECT_EQ(left, (LeftBehind{2, 1, 1}));
  EXPECT_TRUE(fs::is_empty(library.work()));
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(slurp(chosen / "Friday.teskaset"), "last week's archive");
  EXPECT_EQ(slurp(chosen / "Saturday.teskaset"), "a finished archive");
  EXPECT_EQ(slurp(others), "another program's");
  EXPECT_FALSE(fs::exists(library.songs() / "track-07"));
  EXPECT_TRUE(fs::exists(library.songs() / "track-06" / "metadata.json"));
  EXPECT_TRUE(fs::exists(library.songs() / "opener" / "metadata.json"));
  EXPECT_TRUE(fs::is_directory(library.songs() / "sketches"));

  // A second opening finds nothing more to do.
  EXPECT_EQ(clear_work_area(library), LeftBehind{});
}

}  // namespace
}  // namespace kiv_project
