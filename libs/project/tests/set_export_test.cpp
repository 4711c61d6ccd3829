// Getting files across: a copy that is put in place only when wanted and never blocks on a FIFO,
// a song folder reserved for one import alone, a song's media travelling between libraries, the
// staging library of an export and its proposed file name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/binding.hpp"
#include "libs/project/tests/document_fixtures.hpp"
#include "project/archive.hpp"
#include "project/atomic_write.hpp"
#include "project/controllers.hpp"
#include "project/export.hpp"
#include "project/media_files.hpp"
#include "project/song_folders.hpp"
#include "project/store.hpp"
#include "project/work_area.hpp"
#include "project/transfer.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace kiv_project {
namespace {

namespace fs = std::filesystem;
using fixtures::id;
using fixtures::path;
using fixtures::put;
using fixtures::slurp;
using kiv_shared::TrackRole;

// Counts folders as well as files at any depth, so the copied song folder below counts 3: assets/,
// b.wav and shared.wav. A stray temporary file would raise the number, which is what the callers
// rely on. A root that does not exist throws.
std::size_t entries_under(const fs::path& root) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(root)) ++n;
  return n;
}

// Each source goes through both the plain open and the copy, and both must answer the same system
// text. The copy therefore refuses a bad source with the same reason as the open, before anything
// is left in the destination folder.
TEST(RegularFile, OnlyRegularFilesAreOpenedAndNothingWaits) {
  teska_testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  // A folder with a sound file's name: what decides is the kind of the entry, not its extension.
  fs::create_directories(dir / "album.wav");
  fs::create_directories(dir / "assets");
  put(dir / "take.wav", "a take");
  fs::create_symlink(dir / "take.wav", dir / "link.wav");
  // A FIFO with no writer would hold an ordinary open forever; the test would hang, not fail.
  const struct {
    fs::path source;
    std::string refusal;
  } cases[] = {
      {dir / "pipe.wav", "Invalid argument (os error 22)"},
      {dir / "album.wav", "Is a directory (os error 21)"},
      {"/dev/zero", "Invalid argument (os error 22)"},
      {dir / "gone.wav", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto opened = open_regular_file(c.source);
    ASSERT_FALSE(opened.has_value()) << c.source;
    EXPECT_EQ(opened.error(), c.refusal) << c.source;
    // The four cases share one destination name, so anything left by an earlier refusal would
    // still be there at the count after the loop.
    auto copied = copy_file_atomically(c.source, dir / "assets" / "x.wav");
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), c.refusal) << c.source;
  }
  // Zero entries means that neither x.wav nor a temporary file beside it was left by the refused
  // copies.
  EXPECT_EQ(entries_under(dir / "assets"), 0u);
  auto opened = open_regular_file(dir / "link.wav");
  ASSERT_TRUE(opened.has_value()) << "a link to a regular file is that file";
  // The six bytes of "a take": the size is that of the file the link leads to, not the length of
  // the link.
  EXPECT_EQ(opened->size(), 6u);
  EXPECT_TRUE(opened->same_file_as(dir / "take.wav"));
}

// Reserving differs from merely finding a free name: the folder exists when the call returns, so a
// later caller sees the name as taken.
TEST(ReserveSongFolder, MakesTheFolderSoThatTwoImportsNeverShareOne) {
  teska_testing::TempDir dir;
  const ProjectPaths paths(dir.path() / "Library");
  // Only the root is made here. The call has to make the songs folder itself, but it may do so
  // only because the root is there.
  fs::create_directories(paths.root());  // a library without its songs folder yet
  auto first = reserve_song_folder(paths, "Hello");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->as_str(), "hello");
  EXPECT_TRUE(fs::is_directory(paths.songs() / "hello"));
  // A plain file takes a name just as a folder does. With "hello" a folder and "hello-2" a file,
  // the next free name is "hello-3". The unnamed stream closes at the end of the statement, so the
  // file exists before the next call.
  std::ofstream(paths.songs() / "hello-2") << "a file";
  EXPECT_EQ(reserve_song_folder(paths, "hello")->as_str(), "hello-3");

  // A library that went away is not made again.
  const ProjectPaths gone(dir.path() / "Unplugged" / "Library");
  // Neither Unplugged nor Library exists. Making missing parents here would build an empty library
  // at the place where the real one belongs, so the call must fail and name the songs folder it
  // could not make.
  auto refused = reserve_song_folder(gone, "Hello");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "could not save " + gone.songs().string() + ": No such file or directory (os error 2)");
  // Checks the topmost missing folder, so that even a partly made path is caught.
  EXPECT_FALSE(fs::exists(dir.path() / "Unplugged"));

  // Eight imports of one title at the same moment: eight folders.
  std::vector<std::string> taken(8);
  // Holds the threads back until the last one has been started. Without it the first imports could
  // finish before the others begin, and the calls would hardly overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> imports;
  for (std::size_t i = 0; i < taken.size(); ++i)
    imports.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // The vector has its full size before the threads start and each thread writes only its own
      // element, so no lock is needed. Growing it here would move elements under the other
      // threads.
      taken[i] = reserve_song_folder(paths, "Encore").value().as_str();
    });
  go = true;
  // Joining comes before the names are read; until then a thread may still be writing its element.
  for (auto& t : imports) t.join();
  // A set drops duplicates, so it keeps eight names only if no two imports were given the same
  // one.
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), taken.size());
}

// One song covers the cases together: a file to replace, a file used by two roles, a source that
// is no regular file and a source that does not exist. The two bad sources must not keep the good
// ones from arriving.
TEST(TransferSongs, CopiesEachReferencedFileOnceInPathOrderAndNamesWhatDidNotArrive) {
  teska_testing::TempDir dir;
  teska_testing::ScopedCaptureLog log;
  const ProjectPaths from(dir / "from"), to(dir / "to");
  put(from.songs() / "s" / "assets" / "b.wav", "backing");
  put(from.songs() / "s" / "assets" / "shared.wav", "click and guide");
  // The destination already has a b.wav with other bytes; the transfer must replace it, not take
  // it as already copied.
  put(to.songs() / "t" / "assets" / "b.wav", "an older copy");
  // The FIFO has no writer, so a copy that opened it in the ordinary way would wait here without
  // end.
  ASSERT_EQ(::mkfifo((from.songs() / "s" / "assets" / "a-pipe.wav").c_str(), 0600), 0);
  auto song = kiv_core::Song::create("s");
  song.set_audio(TrackRole::Backing, path("assets/b.wav"));
  song.set_audio(TrackRole::Click, path("assets/shared.wav"));
  // Click and guide name the same file. It must be copied once, and a failure of such a file would
  // be reported once.
  song.set_audio(TrackRole::Guide, path("assets/shared.wav"));
  song.assets.push_back(
      kiv_core::Asset{id<kiv_shared::AssetId>(1), kiv_core::AssetKind::Lyrics, path("assets/a-pipe.wav")});
  song.video = kiv_core::VideoAsset::create(path("assets/z-video.mp4"), {});  // not there

  // The song's folder is "s" in the source and "t" in the destination: the asset paths are
  // relative to the song's folder, so the two folder names are independent.
  const auto moved = transfer_songs(from, path("s"), song, to, path("t"));
  // Only the file names are listed here, without "assets/", while the log carries the relative
  // path. The order is that of the paths, not of the roles: a-pipe.wav comes before z-video.mp4.
  EXPECT_EQ(moved.missed, (std::vector<std::string>{"a-pipe.wav", "z-video.mp4"}));
  // A source that cannot be read counts as missed. This field is kept for a destination that
  // refuses a copy, which ends the transfer.
  EXPECT_EQ(moved.not_written, std::nullopt);
  EXPECT_EQ(slurp(to.songs() / "t" / "assets" / "b.wav"), "backing");
  EXPECT_EQ(slurp(to.songs() / "t" / "assets" / "shared.wav"), "click and guide");
  EXPECT_EQ(entries_under(to.songs() / "t"), 3u);  // assets/, b.wav, shared.wav
  const auto warned = log->with_message("a file did not travel with the copy");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].field("file"), "assets/a-pipe.wav");
  EXPECT_EQ(warned[0].field("error"), "Invalid argument (os error 22)");
  EXPECT_EQ(warned[1].field("error"), "No such file or directory (os error 2)");

  // A song without media copies nothing and makes no folder.
  EXPECT_EQ(transfer_songs(from, path("s"), kiv_core::Song::create("bare"), to, path("bare")),
            kiv_project::Transfer{});
  // The destination folder must not be made ahead of the first copy, or a song without media would
  // leave an empty folder behind.
  EXPECT_FALSE(fs::exists(to.songs() / "bare"));
}

// A destination that does not take a copy (here a folder stands where the file goes; on stage, a
// full or read-only disk) stops the transfer there with the system's reason: what follows is not
// copied, and nothing of the song is called missing from its source.
TEST(TransferSongs, ACopyTheDestinationDoesNotTakeStopsTheTransferWithWhy) {
  teska_testing::TempDir dir;
  teska_testing::ScopedCaptureLog log;
  const ProjectPaths from(dir / "from"), to(dir / "to");
  // Each file holds its own name, so the content of a copy tells which source it came from.
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) put(from.songs() / "s" / "assets" / name, name);
  // Writing a file below b.wav makes b.wav a folder that is not empty, so a file cannot be put in
  // its place.
  put(to.songs() / "t" / "assets" / "b.wav" / "in the way", "");
  auto song = kiv_core::Song::create("s");
  song.set_audio(TrackRole::Backing, path("assets/a.wav"));
  song.set_audio(TrackRole::Click, path("assets/b.wav"));
  song.set_audio(TrackRole::Guide, path("assets/c.wav"));

  const auto moved = transfer_songs(from, path("s"), song, to, path("t"));
  EXPECT_TRUE(moved.missed.empty());
  ASSERT_TRUE(moved.not_written.has_value());
  EXPECT_EQ(*moved.not_written, kiv_shared::os_error_text(EISDIR));
  // Path order puts a.wav before the failing b.wav. Its copy stays: a stopped transfer does not
  // take back what already arrived.
  EXPECT_EQ(slurp(to.songs() / "t" / "assets" / "a.wav"), "a.wav");
  // c.wav comes after the failure and could have been copied, so its absence shows that the
  // transfer stopped rather than skipped one file.
  EXPECT_FALSE(fs::exists(to.songs() / "t" / "assets" / "c.wav"));
  EXPECT_EQ(log->with_message("a file could not be copied into its new place").at(0).field("file"),
            "assets/b.wav");
}

// Gives each export test a practice setlist of three lines: the opener, a song the project does
// not have, and the opener again. That lets one export show that a repeated song is copied once
// and that a line without its song is kept.
class Export : public ::testing::Test {
 public:
  teska_testing::TempDir dir{"teska-export"};
  teska_testing::ScopedCaptureLog log;
  // Built from dir, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  ProjectPaths library{dir / "Library"};
  kiv_core::Project project;
  kiv_shared::SetlistId friday = id<kiv_shared::SetlistId>(0x10);
  kiv_shared::SongId opener = id<kiv_shared::SongId>(0x01), gone = id<kiv_shared::SongId>(0x02);

  void SetUp() override {
    auto song = kiv_core::Song::create("Opener");
    song.id = opener;
    song.set_audio(TrackRole::Backing, path("assets/opener.wav"));
    // 480000 frames at 48000 per second are ten seconds.
    song.duration = kiv_shared::Frames{480000};
    song.sample_rate = 48000;
    song.notes = "count in twice";
    put(library.songs() / "opener" / "assets" / "opener.wav", "RIFF opener");
    project.songs.emplace(opener, kiv_core::SongEntry{path("opener"), song});
    auto line = [](unsigned n, kiv_shared::SongId s) {
      return kiv_core::SetlistEntry{
          id<kiv_shared::SetlistEntryId>(n), s, kiv_core::ColorLabel::Red, "loud", {}};
    };
    // The scope is Practice on purpose, so that the change to Backstage in the exported library
    // can be seen.
    project.insert_setlist(kiv_core::Setlist{friday,
                                             "Friday Night (Live)",
                                             "bring the spare cable",
                                             true,
                                             {line(0x11, opener), line(0x12, gone), line(0x13, opener)}},
                           kiv_core::SetlistScope::Practice);
    project.show.id = id<kiv_shared::ShowId>(0xF0);
    project.show.confirm_panic = true;
    project.show.mixes.monitor_backing = true;
  }
};

TEST_F(Export, TheStagingLibraryHoldsTheSetlistItsSongsOnceAndTheShowsRouting) {
  WorkFolder temp = WorkFolder::create(library, "export").value();
  auto exported = export_setlist(library, project, friday, temp.path());
  ASSERT_TRUE(exported.has_value()) << exported.error().text();
  // The folder is the slug of the setlist's name: the space and bracket before "Live" become one
  // dash and the closing bracket is dropped. The song count is 1 although two lines name the
  // opener.
  EXPECT_EQ(*exported, (SetExport{"friday-night-live", 1, 1, {}}));
  const ProjectPaths staging(temp.path() / "friday-night-live");
  for (const auto& folder : {"setlists", "practice", "songs", "assets", "logs", "cache"})
    EXPECT_TRUE(fs::is_directory(staging.root() / folder)) << folder;
  // The setlist came from practice but is written among the ordinary setlists, so the practice
  // folder is made and stays empty.
  EXPECT_TRUE(fs::is_empty(staging.practice()));
  EXPECT_EQ(slurp(staging.songs() / "opener" / "assets" / "opener.wav"), "RIFF opener");
  EXPECT_TRUE(fs::exists(staging.controllers_file())) << "no bindings travel as an empty map";
  EXPECT_FALSE(log->contains("the controller mapping could not be read for the export"));
  EXPECT_EQ(log->with_message("setlist exported").at(0).field("songs"), "1");

  // Read back as a library: the setlist (a library one now) with all three lines, the song whole.
  auto read = FolderProjectStore(staging).load_show();
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_EQ(read->problems.size(), 1u) << "the line whose song the library lacks";
  // The whole setlist is compared, so the line whose song is missing must travel too, along with
  // the line order and the notes.
  EXPECT_EQ(read->setlists.at(friday), project.setlists.at(friday));
  EXPECT_EQ(read->setlist_scope.at(friday), kiv_core::SetlistScope::Backstage);
  EXPECT_EQ(read->songs.at(opener), project.songs.at(opener));
  // The exported show takes the setlist's name, while its mixes and its confirm_panic setting come
  // from the source show.
  EXPECT_EQ(read->show.name, "Friday Night (Live)");
  EXPECT_EQ(read->show.setlist_order, std::vector<kiv_shared::SetlistId>{friday});
  EXPECT_EQ(read->show.mixes, project.show.mixes);
  EXPECT_TRUE(read->show.confirm_panic);
  // The export is a library of its own and must not pass for the one it came from, so it gets a
  // new show id.
  EXPECT_NE(read->show.id, project.show.id);

  // A second export into the same folder takes the next name and a new show id.
  auto again = export_setlist(library, project, friday, temp.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->folder, "friday-night-live-2");
  EXPECT_NE(FolderProjectStore(ProjectPaths(temp.path() / again->folder)).load_show()->show.id,
            read->show.id);
}

TEST_F(Export, AnUnknownSetlistWritesNothingAndUnreadableBindingsOnlyWarn) {
  WorkFolder temp = WorkFolder::create(library, "export").value();
  auto refused = export_setlist(library, project, id<kiv_shared::SetlistId>(0x99), temp.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "that setlist is not in this library");
  // The setlist is looked up before any folder is made, so an unknown id leaves the work folder
  // empty.
  EXPECT_TRUE(fs::is_empty(temp.path()));

  // A mapping that cannot be read is treated differently from one that is absent: the absent one
  // travels as an empty map, the unreadable one is left out with a warning. The setlist is
  // exported in both cases.
  put(library.controllers_file(), "{ not json");
  ASSERT_TRUE(export_setlist(library, project, friday, temp.path()).has_value());
  EXPECT_TRUE(log->contains("the controller mapping could not be read for the export"));
  EXPECT_FALSE(fs::exists(temp.path() / "friday-night-live" / "controllers.json"));
}

// Other characters become dashes, then dashes and spaces are cut from both ends: "Friday Night
// (Live)" turns into "Friday Night -Live-" and loses its last dash. Unlike a folder slug, the name
// keeps its case, its spaces and letters outside ASCII. If nothing is left, "setlist" is used.
TEST(SetFileName, KeepsLettersNumbersAndSpacesAndTrimsTheEnds) {
  const struct {
    std::string name;
    std::string file;
  } cases[] = {
      {"Friday Night (Live)", "Friday Night -Live.teskaset"},
      {"\xc3\x89t\xc3\xa9 2024", "\xc3\x89t\xc3\xa9 2024.teskaset"},
      {"a.b/c", "a-b-c.teskaset"},
      {"?!", "setlist.teskaset"},
      {"", "setlist.teskaset"},
      {" -- Set 1 -- ", "Set 1.teskaset"},
      {"tab\there", "tab-here.teskaset"},
      {"\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 \xe2\x85\xa2",
       "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 \xe2\x85\xa2.teskaset"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_file_name(c.name), c.file) << c.name;
}

}  // namespace
}  // namespace kiv_project
