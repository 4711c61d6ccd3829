// The library's work area: a work folder is private, lies in the library and goes with everything
// in it; what a killed export or import left, and what imports made that no document on disk came
// to name, is removed by the next opening, and only what the program itself recorded before making
// it.
#include "project/work_area.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/project/tests/document_fixtures.hpp"
#include "project/atomic_write.hpp"
#include "project/show_document.hpp"
#include "project/song_document.hpp"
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

    ImportRecord importing;
    auto half = reserve_song_folder(library, "Track 07", &importing);
    ok = ok && half.has_value();
    put(library.song_folder(*half) / "assets" / "track-07.wav", "half a copy");
    auto whole = reserve_song_folder(library, "Track 06", &importing);
    ok = ok && whole.has_value();
    put(library.song_folder(*whole) / "metadata.json", "{}");
    // A name already taken is passed over, never recorded: it is not the import's to remove.
    auto taken = reserve_song_folder(library, "Opener", &importing);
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
  EXPECT_EQ(left, (LeftBehind{1, 1, 1}));  // the run's record is no work left unfinished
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

// The files this run's imports made, one per case: each is recorded before it is made, and the
// next opening keeps it only when the document on disk that would name it does, or when that
// document cannot be read; whatever was there before, or never recorded, stays.
TEST(ImportRecord, TheNextOpeningRemovesTheFilesImportsMadeThatNoDocumentOnDiskNames) {
  teska_testing::TempDir dir{"teska-work"};
  const ProjectPaths library(dir / "Library");
  const auto rel = [](std::string_view text) { return kiv_shared::RelativePath::parse(text).value(); };
  const auto song_with = [&](const std::vector<std::string>& files) {
    auto song = kiv_core::Song::create("Opener");
    if (!files.empty()) song.set_audio(kiv_shared::TrackRole::Backing, rel(files[0]));
    if (files.size() > 1) song.set_audio(kiv_shared::TrackRole::Click, rel(files[1]));
    return write_song_metadata(song);
  };
  kiv_core::Show show;
  show.id = kiv_shared::ShowId::generate();
  show.idle_audio = kiv_core::AudioAsset::create(rel("assets/idle.wav"));
  put(library.show_file(), write_show_document(show));
  put(library.songs() / "opener" / "metadata.json", song_with({"assets/tone.wav", "assets/click.wav"}));
  put(library.songs() / "damaged" / "metadata.json", "{ not a document");
  fs::create_directories(library.songs() / "no-document");
  put(library.songs() / "opener" / "assets" / "tone.wav", "there before, named");
  put(library.songs() / "opener" / "assets" / "sketch.wav", "put there by hand");

  const struct {
    const char* folder;  // the song's, or "" for the show's
    const char* file;
    bool stays;
  } cases[] = {
      {"opener", "assets/click.wav", true},    // the document on disk came to name it
      {"opener", "assets/take-2.wav", false},  // its document never did
      {"opener", "assets/tone.wav", true},     // there before: never recorded
      {"damaged", "assets/guide.wav", true},   // a document that cannot be read may name it
      {"no-document", "assets/a.wav", false},  // no document names anything
      {"", "assets/idle.wav", true},           // show.json names it
      {"", "assets/idle-2.mp4", false},
  };
  {
    ImportRecord record;
    for (const auto& c : cases) {
      const auto folder = *c.folder ? std::optional(rel(c.folder)) : std::nullopt;
      ASSERT_TRUE(record.will_make_file(library, folder, rel(c.file)).has_value()) << c.file;
      put(folder ? library.song_file(*folder, rel(c.file)) : library.resolve(rel(c.file)), "a copy");
    }
  }
  // The run that recorded them has ended: its record stays for the next opening.
  ASSERT_EQ(std::distance(fs::directory_iterator(library.work()), fs::directory_iterator()), 1);

  LeftBehind expected;
  expected.files = 3;
  EXPECT_EQ(clear_work_area(library), expected);
  EXPECT_TRUE(fs::is_empty(library.work()));
  for (const auto& c : cases) {
    const auto at = *c.folder ? library.songs() / c.folder / c.file : library.root() / c.file;
    EXPECT_EQ(fs::exists(at), c.stays) << c.folder << "/" << c.file;
  }
  EXPECT_EQ(slurp(library.songs() / "opener" / "assets" / "sketch.wav"), "put there by hand");
}

// The run's folder taken away meanwhile (the cache emptied by hand) is made again: later imports
// are still recorded.
TEST(ImportRecord, ARunFolderTakenAwayMeanwhileIsMadeAgain) {
  teska_testing::TempDir dir{"teska-work"};
  const ProjectPaths library(dir / "Library");
  fs::create_directories(library.root());
  ImportRecord record;
  const auto song = kiv_shared::RelativePath::parse("opener").value();
  ASSERT_TRUE(record.will_make_song_folder(library, song).has_value());
  fs::remove_all(library.cache());
  ASSERT_TRUE(record.will_make_song_folder(library, song).has_value());
  fs::create_directories(library.songs() / "opener");
  EXPECT_EQ(clear_work_area(library).song_folders, 1u);
  EXPECT_FALSE(fs::exists(library.songs() / "opener"));
}

// An import into a library that went away (a drive unplugged) is refused at its record, and the
// library is not made again where it was.
TEST(ImportRecord, ARecordInALibraryThatWentAwayIsRefusedAndMakesNothing) {
  teska_testing::TempDir dir{"teska-work"};
  const ProjectPaths gone(dir / "Library");
  ImportRecord record;
  EXPECT_FALSE(
      record.will_make_file(gone, std::nullopt, kiv_shared::RelativePath::parse("assets/a.wav").value())
          .has_value());
  EXPECT_FALSE(
      record.will_make_song_folder(gone, kiv_shared::RelativePath::parse("opener").value()).has_value());
  EXPECT_FALSE(fs::exists(gone.root()));
}

}  // namespace
}  // namespace kiv_project
