// The folder store on real folders: loading with its repairs and problems, saving every document
// byte for byte, and the failures that must reach the caller.
#include "project/store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "libs/project/tests/document_fixtures.hpp"
#include "project/atomic_write.hpp"
#include "project/setlist_document.hpp"
#include "project/show_document.hpp"
#include "project/song_document.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
using namespace kiv_core;
using fixtures::id;
using fixtures::path;
using fixtures::put;
using fixtures::slurp;
namespace fs = std::filesystem;

namespace {

// The id is fixed, not generated, so that two shows built here compare equal.
Show a_show() {
  Show s;
  s.id = id<kiv_shared::ShowId>(1);
  s.name = "Library";
  return s;
}

Song a_song(unsigned n, std::string name) {
  Song s;
  s.id = id<kiv_shared::SongId>(n);
  s.name = std::move(name);
  return s;
}

Setlist a_setlist(unsigned n, std::string name, std::vector<unsigned> songs = {}) {
  Setlist s;
  s.id = id<kiv_shared::SetlistId>(n);
  s.name = std::move(name);
  unsigned line = 0x80 + n;
  for (auto song : songs) {
    SetlistEntry e;
    e.id = id<kiv_shared::SetlistEntryId>(line++);
    e.song = id<kiv_shared::SongId>(song);
    s.entries.push_back(e);
  }
  return s;
}

// A missing folder gives an empty list instead of throwing, so an empty result does not tell a
// missing folder from an empty one. The names are sorted because the order of a directory listing
// is unspecified.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The store works on a fresh folder for each test. It is built from dir and must stay declared
// after it.
class Library : public ::testing::Test {
 protected:
  teska_testing::TempDir dir;
  FolderProjectStore store{ProjectPaths(dir.path())};

  fs::path root() const { return dir.path(); }
  // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
  void save_show(const Show& s) { ASSERT_TRUE(store.save_show(s).has_value()); }
};

}  // namespace

TEST_F(Library, WrittenAndReadBackDocumentByDocumentByteForByte) {
  Show show = a_show();
  show.notes = "tour";
  // The order runs against both the ids and the file names' order of reading for one of the lists,
  // so it must come from show.json.
  show.setlist_order = {id<kiv_shared::SetlistId>(0x22), id<kiv_shared::SetlistId>(0x21)};
  show.practice_setlist_order = {id<kiv_shared::SetlistId>(0x23)};
  save_show(show);
  Song one = a_song(0x10, "One");
  // The spaces at both ends must survive; notes are stored as they are, not trimmed.
  one.notes = " play it loud ";
  one.markers.entries.push_back(
      Marker{id<kiv_shared::MarkerId>(0x30), kiv_shared::Frames{5}, MarkerKind::Intro, "In"});
  Song two = a_song(0x11, "Two");
  ASSERT_TRUE(store.save_song(path("one"), one));
  ASSERT_TRUE(store.save_song(path("two"), two));
  ASSERT_TRUE(store.save_setlist(a_setlist(0x21, "Spring Tour", {0x10, 0x11}), false));
  ASSERT_TRUE(store.save_setlist(a_setlist(0x22, "Autumn", {0x11}), false));
  ASSERT_TRUE(store.save_setlist(a_setlist(0x23, "Scales"), true));

  // The bytes of each file are kept by path, to be compared with a second library written from
  // what was loaded.
  std::map<fs::path, std::string> before;
  for (auto& e : fs::recursive_directory_iterator(root()))
    if (e.is_regular_file()) before[e.path()] = slurp(e.path());
  // One show file, two metadata files, one notes file and three setlists. Song two has no notes
  // and therefore no notes file.
  EXPECT_EQ(before.size(), 7u) << "show, two metadata, one notes, three setlists";
  EXPECT_EQ(slurp(root() / "songs" / "one" / "notes.md"), " play it loud ");

  auto project = store.load_show();
  ASSERT_TRUE(project.has_value()) << project.error().text();
  EXPECT_TRUE(project->problems.empty());
  EXPECT_EQ(project->show, show);
  EXPECT_EQ(project->songs.at(one.id).song, one);
  EXPECT_EQ(project->songs.at(one.id).folder.as_str(), "one");
  EXPECT_EQ(project->setlist_scope.at(id<kiv_shared::SetlistId>(0x23)), SetlistScope::Practice);

  // Saving everything that was read writes exactly the same bytes.
  teska_testing::TempDir copy;
  // Saving into an empty folder makes the second store choose the setlist file names anew, so the
  // names must come out the same as well as the contents.
  FolderProjectStore again{ProjectPaths(copy.path())};
  ASSERT_TRUE(again.save_show(project->show));
  for (const auto& [sid, entry] : project->songs) ASSERT_TRUE(again.save_song(entry.folder, entry.song));
  for (const auto& [lid, setlist] : project->setlists)
    ASSERT_TRUE(again.save_setlist(setlist, project->setlist_scope.at(lid) == SetlistScope::Practice));
  for (const auto& [file, text] : before) {
    // The path relative to the first library is looked up in the second.
    const auto twin = copy.path() / fs::relative(file, root());
    EXPECT_EQ(slurp(twin), text) << file;
  }
}

// Walks show.json through four states: absent, a folder, empty and too new. The first two mean
// that this is no library; the others mean that it is one that cannot be opened, and the text must
// tell them apart.
TEST_F(Library, ShowFileDecidesWhetherTheFolderIsALibrary) {
  EXPECT_EQ(store.load_show().error().text(),
            root().string() + " is not a project folder: it has no show.json");
  // A folder with the right name does not make a library; only a regular file counts as present.
  fs::create_directory(root() / "show.json");
  EXPECT_EQ(store.load_show().error().text(),
            root().string() + " is not a project folder: it has no show.json");
  fs::remove(root() / "show.json");
  // An empty file exists, so the answer is a parse error and not "no show.json".
  put(root() / "show.json", "");
  EXPECT_EQ(store.load_show().error().text(),
            "could not read show.json: " + (root() / "show.json").string() +
                " is not valid project data: EOF while parsing a value at line 1 "
                "column 0");
  // The document is well formed. It is refused for its version alone, as a newer format might hold
  // data this build would lose on saving.
  put(root() / "show.json",
      R"({"schemaVersion": 2, "id": "00000000-0000-4000-8000-000000000001", "name": "x"})");
  EXPECT_EQ(
      store.load_show().error().text(),
      "could not read show.json: this project was saved by a newer version of the application (format 2, "
      "this build understands 1)");
}

// A library that was never given a song or setlist has no such folders. Their absence must not be
// reported as damage.
TEST_F(Library, ALibraryWithoutItsFoldersLoadsEmpty) {
  save_show(a_show());
  auto p = store.load_show();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->problems.empty());
  EXPECT_TRUE(p->songs.empty());
  EXPECT_TRUE(p->setlists.empty());
}

// Each kind of damage is put beside documents that are in order, and one load must report the
// first and keep the second. Only a bad show.json stops a load.
TEST_F(Library, DamageBecomesProblemsInOrderAndTheRestLoads) {
  save_show(a_show());
  // Song 0x99 is named by two lines and exists nowhere, so it is reported twice, once for each
  // line. Song 0x10 is saved below.
  ASSERT_TRUE(store.save_setlist(a_setlist(0x21, "a", {0x10, 0x99, 0x99}), false));
  put(root() / "setlists" / "b.json", "not json");
  put(root() / "setlists" / "notes.txt", "ignored");
  // The extension is compared with its case, so this is not a setlist file and raises no problem.
  put(root() / "setlists" / "c.JSON", "ignored");
  // A temporary file left by an interrupted save does not end in ".json" and is passed over.
  put(root() / "setlists" / ".a.json.tmp-1-0", "left by a crash");
  // A folder is skipped even when its name fits.
  fs::create_directories(root() / "setlists" / "e.json");
  put(root() / "practice" / "p.json",
      R"({"schemaVersion": 2, "id": "00000000-0000-4000-8000-000000000001", "name": "x"})");
  ASSERT_TRUE(store.save_song(path("good"), a_song(0x10, "Good")));
  // The missing name is noticed at the closing brace, which is the 66th character of the line;
  // hence column 66 in the expected text.
  put(root() / "songs" / "nameless" / "metadata.json",
      R"({"schemaVersion": 1, "id": "00000000-0000-4000-8000-000000000011"})");
  put(root() / "songs" / "newer" / "metadata.json",
      R"({"schemaVersion": 2, "id": "00000000-0000-4000-8000-000000000012", "name": "x"})");
  // A folder without metadata.json is only logged and does not become a problem.
  fs::create_directories(root() / "songs" / "empty-folder");
  put(root() / "songs" / "stray.txt", "not a folder");
  // Notes that cannot be read do not cost the song: it loads with empty notes and a problem beside
  // it.
  fs::create_directories(root() / "songs" / "notes-folder" / "notes.md");
  put(root() / "songs" / "notes-folder" / "metadata.json",
      R"({"schemaVersion": 1, "id": "00000000-0000-4000-8000-000000000013", "name": "N"})");
  // The name is not valid UTF-8, so the problem shows a replacement character in its place.
  put(root() / "songs" / "bad\xff" / "metadata.json", "{}");
  // The metadata here lacks its fields too, yet the problem speaks of the name: the folder name is
  // checked before the file is read.
  put(root() / "songs" / "sp\tace" / "metadata.json", "{}");

  // Starts only now, so that messages from the saves above are not captured.
  teska_testing::ScopedCaptureLog log;
  auto p = store.load_show();
  ASSERT_TRUE(p.has_value()) << p.error().text();
  // The order is part of the check: setlists, then practice, then song folders by name, then
  // notes, then lines without their song. That is why notes-folder comes after "sp\tace" although
  // its name sorts earlier.
  std::vector<Problem> expected = {
      {"b.json", (root() / "setlists" / "b.json").string() +
                     " is not valid project data: expected ident at line 1 column 2"},
      {"p.json",
       "this project was saved by a newer version of the application (format 2, this build understands 1)"},
      {"bad\uFFFD", "the folder name is not valid text"},
      {"nameless", (root() / "songs" / "nameless" / "metadata.json").string() +
                       " is not valid project data: missing field `name` at line 1 column 66"},
      {"newer",
       "this project was saved by a newer version of the application (format 2, this build understands 1)"},
      {"sp\tace", "path contains a control character: \"sp\\tace\""},
      {"notes-folder", "could not read notes.md: Is a directory (os error 21)"},
      {"a", "a line names song 00000000-0000-4000-8000-000000000099, which is not in this project"},
      {"a", "a line names song 00000000-0000-4000-8000-000000000099, which is not in this project"},
  };
  EXPECT_EQ(p->problems, expected);
  // The good song, and the one whose notes could not be read.
  EXPECT_EQ(p->songs.size(), 2u);
  EXPECT_TRUE(p->songs.at(id<kiv_shared::SongId>(0x13)).song.notes.empty());
  // Setlist "a" loads in spite of its two lines without a song.
  EXPECT_EQ(p->setlists.size(), 1u);
  auto not_song = log->with_message("not a song folder");
  ASSERT_EQ(not_song.size(), 1u);
  EXPECT_EQ(not_song[0].field("folder"), (root() / "songs" / "empty-folder").string());
}

// A folder that is missing is normal, but a file in its place is reported. One problem stands for
// the whole folder, and the load still succeeds.
TEST_F(Library, SongsFolderThatIsAFileIsOneProblem) {
  save_show(a_show());
  put(root() / "songs", "a file where the songs folder belongs");
  put(root() / "practice", "and one where the practice folder belongs");
  auto p = store.load_show();
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->problems.size(), 2u);
  // Practice is read before songs, so its problem comes first. It is named by its full path, the
  // songs folder by its short name.
  EXPECT_EQ(p->problems[0], (Problem{(root() / "practice").string(),
                                     "the folder could not be read: Not a directory (os error 20)"}));
  EXPECT_EQ(p->problems[1],
            (Problem{"songs", "the songs folder could not be read: Not a directory (os error 20)"}));
}

TEST_F(Library, StoredOrdersAreReconciledWithTheFilesFound) {
  Show show = a_show();
  const auto A = id<kiv_shared::SetlistId>(0xA), B = id<kiv_shared::SetlistId>(0xB),
             C = id<kiv_shared::SetlistId>(0xC), X = id<kiv_shared::SetlistId>(0xD),
             P = id<kiv_shared::SetlistId>(0xE);
  // X has no file and is dropped, the repeated A stays, and B, which has a file but no place, goes
  // to the end: C, A, X, A becomes C, A, A, B.
  show.setlist_order = {C, A, X, A};
  // A has its file among the ordinary setlists, so the practice order loses it and keeps P alone.
  show.practice_setlist_order = {A, P};
  save_show(show);
  ASSERT_TRUE(store.save_setlist(a_setlist(0xA, "a"), false));
  ASSERT_TRUE(store.save_setlist(a_setlist(0xB, "b"), false));
  ASSERT_TRUE(store.save_setlist(a_setlist(0xC, "c"), false));
  ASSERT_TRUE(store.save_setlist(a_setlist(0xE, "p"), true));
  auto p = store.load_show();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->show.setlist_order, (std::vector{C, A, A, B}));
  EXPECT_EQ(p->show.practice_setlist_order, (std::vector{P}));
}

TEST_F(Library, MarkersOutOfOrderAreSortedStablyWithOneWarning) {
  save_show(a_show());
  Song s = a_song(0x10, "Sorted");
  const auto marker = [](unsigned n, std::uint64_t at) {
    return Marker{id<kiv_shared::MarkerId>(n), kiv_shared::Frames{at}, MarkerKind::Verse, std::to_string(n)};
  };
  // Sorting by position gives 100, 100, 200, 300. Markers 2 and 3 share a position and must keep
  // their stored order, so the labels read 2, 3, 4, 1.
  s.markers.entries = {marker(1, 300), marker(2, 100), marker(3, 100), marker(4, 200)};
  ASSERT_TRUE(store.save_song(path("s"), s));
  Song t = a_song(0x11, "InOrder");
  // Equal neighbours count as being in order: this song must be left as it is and raise no
  // warning.
  t.markers.entries = {marker(5, 100), marker(6, 100), marker(7, 200)};
  ASSERT_TRUE(store.save_song(path("t"), t));

  teska_testing::ScopedCaptureLog log;
  auto p = store.load_show();
  ASSERT_TRUE(p.has_value());
  std::vector<std::string> labels;
  for (const auto& m : p->songs.at(s.id).song.markers.entries) labels.push_back(m.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"2", "3", "4", "1"}));
  EXPECT_EQ(p->songs.at(t.id).song.markers, t.markers);
  auto warnings = log->with_message("markers were out of order; sorting them");
  // One warning per song, however many markers moved. The song that was in order adds none.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("song"), "Sorted");
}

// Folders are read in name order, and a later song with the same id replaces the earlier one
// together with its folder.
TEST_F(Library, TwoFoldersWithOneSongIdKeepTheLaterFolder) {
  save_show(a_show());
  ASSERT_TRUE(store.save_song(path("a"), a_song(0x10, "first")));
  ASSERT_TRUE(store.save_song(path("b"), a_song(0x10, "second")));
  auto p = store.load_show();
  ASSERT_EQ(p->songs.size(), 1u);
  EXPECT_EQ(p->songs.begin()->second.folder.as_str(), "b");
  EXPECT_EQ(p->songs.begin()->second.song.name, "second");
}

// The notes file exists only while there are notes. Old text left on disk after the notes were
// cleared would come back at the next load.
TEST_F(Library, SongNotesFileFollowsTheNotes) {
  Song s = a_song(0x10, "x");
  s.notes = " a ";
  ASSERT_TRUE(store.save_song(path("x"), s));
  EXPECT_EQ(slurp(root() / "songs" / "x" / "notes.md"), " a ");
  EXPECT_EQ(store.read_song_notes(path("x")).value(), " a ");
  // Notes made of white space count as no notes, so the file is removed and not written with
  // blanks.
  s.notes = " \n\t ";
  ASSERT_TRUE(store.save_song(path("x"), s));
  EXPECT_FALSE(fs::exists(root() / "songs" / "x" / "notes.md"));
  // A missing notes file reads as empty text, not as an error.
  EXPECT_EQ(store.read_song_notes(path("x")).value(), "");
  ASSERT_TRUE(store.save_song(path("x"), s)) << "no notes file to remove is no failure";

  // Bytes that are not valid UTF-8 are refused whole; they are not repaired, since a later save
  // would write the changed text back.
  put(root() / "songs" / "x" / "notes.md", "bad \xff utf-8");
  EXPECT_EQ(store.read_song_notes(path("x")).error().text(),
            "could not read notes.md: stream did not contain valid UTF-8");
}

// Saving several songs in one call must have the same effects as single saves, including the
// removal of notes files that are no longer wanted.
TEST_F(Library, SongsSavedTogetherAreTheSameFilesAsSavedOneByOne) {
  Song with_notes = a_song(0x10, "x");
  with_notes.notes = " a ";
  Song without = a_song(0x11, "y");
  // Left over from an earlier state of song y, whose notes are now empty.
  put(root() / "songs" / "y" / "notes.md", "notes of before");
  const SongEntry entries[] = {{path("x"), with_notes}, {path("y"), without}};
  // The call takes pointers to the entries, so the entries must stay alive and in place until it
  // returns.
  const SongEntry* both[] = {&entries[0], &entries[1]};
  ASSERT_TRUE(store.save_songs(both));
  EXPECT_EQ(slurp(root() / "songs" / "x" / "notes.md"), " a ");
  EXPECT_FALSE(fs::exists(root() / "songs" / "y" / "notes.md")) << "a song without notes keeps no notes file";
  // The texts are kept in memory because the single saves below write to the same paths.
  const auto together_x = slurp(root() / "songs" / "x" / "metadata.json");
  const auto together_y = slurp(root() / "songs" / "y" / "metadata.json");
  ASSERT_TRUE(store.save_song(path("x"), with_notes));
  ASSERT_TRUE(store.save_song(path("y"), without));
  EXPECT_EQ(slurp(root() / "songs" / "x" / "metadata.json"), together_x);
  EXPECT_EQ(slurp(root() / "songs" / "y" / "metadata.json"), together_y);
}

TEST_F(Library, ANotesFileThatCannotBeRemovedFailsTheSave) {
  // A folder where notes.md belongs cannot be removed as a file: the old notes would come back at
  // the next start, so the save must answer a failure.
  fs::create_directories(root() / "songs" / "x" / "notes.md" / "inside");
  Song s = a_song(0x10, "x");
  auto r = store.save_song(path("x"), s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "could not save notes.md: Is a directory (os error 21)");
  // The metadata is on disk although the save failed: a failure does not mean that nothing was
  // written, and the caller cannot count on the old state being there.
  EXPECT_TRUE(fs::exists(root() / "songs" / "x" / "metadata.json"));
}

// Each failure must name two things: the document the user was saving, and the path at which the
// system refused.
TEST_F(Library, FailedSavesNameTheirDocument) {
  // With a file at songs/, the song's own folder cannot be made. The text therefore ends with the
  // folder songs/x and not with metadata.json below it.
  put(root() / "songs", "a file where the songs folder belongs");
  auto song = store.save_song(path("x"), a_song(0x10, "x"));
  ASSERT_FALSE(song.has_value());
  EXPECT_EQ(song.error().text(), "could not save metadata.json: could not write " +
                                     (root() / "songs" / "x").string() + ": Not a directory (os error 20)");
  // The folder can be written to here; it is the final name that is occupied by a folder, hence a
  // different system error.
  fs::create_directories(root() / "show.json");
  auto show = store.save_show(a_show());
  ASSERT_FALSE(show.has_value());
  EXPECT_EQ(show.error().text(), "could not save show.json: could not write " +
                                     (root() / "show.json").string() + ": Is a directory (os error 21)");
  put(root() / "setlists", "a file");
  auto setlist = store.save_setlist(a_setlist(0x21, "Spring Tour"), false);
  ASSERT_FALSE(setlist.has_value());
  EXPECT_EQ(setlist.error().text(), "could not save spring-tour.json: could not write " +
                                        (root() / "setlists").string() + ": Not a directory (os error 20)");
}

// The three names have one slug, "spring-tour". The first takes it plain, the second gets "-2",
// and the third has to go past a file it did not write.
TEST_F(Library, SetlistFilesAreNamedBySlugAndNeverTakeAnotherSetlistsName) {
  ASSERT_TRUE(store.save_setlist(a_setlist(1, "Spring Tour!"), false));
  ASSERT_TRUE(store.save_setlist(a_setlist(2, "spring  tour"), false));
  // The file cannot be read as a setlist, so nobody knows whose it is. Its name counts as taken
  // and its bytes must stay.
  put(root() / "setlists" / "spring-tour-3.json", "unreadable blocks its name");
  ASSERT_TRUE(store.save_setlist(a_setlist(3, "Spring-Tour"), false));
  // The plain name comes last because a dash sorts before a dot.
  EXPECT_EQ(names_in(root() / "setlists"),
            (std::vector<std::string>{"spring-tour-2.json", "spring-tour-3.json", "spring-tour-4.json",
                                      "spring-tour.json"}));
  EXPECT_EQ(slurp(root() / "setlists" / "spring-tour-3.json"), "unreadable blocks its name");
  EXPECT_EQ(read_setlist_document(root() / "setlists" / "spring-tour-4.json")->id,
            id<kiv_shared::SetlistId>(3));

  // Saved again, a setlist keeps its own file, even behind its slug's taken names.
  auto third = a_setlist(3, "Spring-Tour", {0x10});
  // The store must find the setlist's present file before it looks for a free name; starting from
  // the slug again would leave a further copy behind.
  ASSERT_TRUE(store.save_setlist(third, false));
  EXPECT_EQ(read_setlist_document(root() / "setlists" / "spring-tour-4.json").value(), third);
  // Still four files: the save went over the setlist's own one.
  EXPECT_EQ(names_in(root() / "setlists").size(), 4u);
}

// The file name follows the setlist's name and the folder follows its scope. A change of either
// writes a new file and must remove the old one, or the next load would find the setlist twice.
TEST_F(Library, RenamedOrMovedSetlistLeavesOnlyItsNewFile) {
  ASSERT_TRUE(store.save_setlist(a_setlist(1, "Old Name"), false));
  ASSERT_TRUE(store.save_setlist(a_setlist(1, "New Name"), false));
  EXPECT_EQ(names_in(root() / "setlists"), (std::vector<std::string>{"new-name.json"}));
  // Only the scope differs from the save before, so the file moves to practice under the same
  // name.
  ASSERT_TRUE(store.save_setlist(a_setlist(1, "New Name"), true));
  EXPECT_EQ(names_in(root() / "setlists"), (std::vector<std::string>{}));
  EXPECT_EQ(names_in(root() / "practice"), (std::vector<std::string>{"new-name.json"}));
}

namespace {

// A removal that fails for one file name, as a file on a read-only mount or held by another
// program would; every other removal goes through.
std::string refused_name;
// The hook takes a plain function pointer, which can carry no state, so the name to refuse sits in
// a variable beside it.
int refusing_unlink(const char* p) {
  // The comma sets errno first and then returns -1, which is how unlink itself reports a failure.
  // Callers read errno for their text.
  if (fs::path(p).filename() == refused_name) return errno = EBUSY, -1;
  return ::unlink(p);
}

// Puts the refusing function in place for the length of a scope. The name is shared by all
// instances, so two alive at once would both refuse the name given last.
class RefusedRemoval {
 public:
  explicit RefusedRemoval(std::string name) {
    // The name is set before the hook goes in, so no call can meet the hook with an older name.
    refused_name = std::move(name);
    previous_ = test_hooks::exchange_unlink(&refusing_unlink);
  }
  // Runs also when a failed ASSERT leaves the test early, so later tests get the previous function
  // back.
  ~RefusedRemoval() { test_hooks::exchange_unlink(previous_); }

 private:
  test_hooks::UnlinkFn previous_;
};

}  // namespace

TEST_F(Library, AnOldSetlistFileThatCannotBeRemovedFailsTheSave) {
  // Saved in practice, while the later save goes to the ordinary setlists: the setlist is renamed
  // and moved at the same time.
  ASSERT_TRUE(store.save_setlist(a_setlist(1, "Old Name"), true));
  ASSERT_TRUE(store.save_setlist(a_setlist(2, "Other"), false));
  teska_testing::ScopedCaptureLog log;
  RefusedRemoval refuse("old-name.json");
  auto r = store.save_setlist(a_setlist(1, "New Name"), false);
  ASSERT_FALSE(r.has_value()) << "the old file would bring the old name back at the next start";
  // The text names the old file, the one that could not be removed, and not the new one, which was
  // written without trouble.
  EXPECT_EQ(r.error().text(), "could not save old-name.json: Device or resource busy (os error 16)");
  // The new file is written before the old one is removed. A failure in between leaves two files,
  // never none.
  EXPECT_TRUE(fs::exists(root() / "setlists" / "new-name.json"));
  auto warnings = log->with_message("could not remove the old setlist file");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("path"), (root() / "practice" / "old-name.json").string());
}

TEST_F(Library, DeletingASetlistRemovesEveryFileThatHoldsIt) {
  ASSERT_TRUE(store.save_setlist(a_setlist(1, "Gone"), false));
  // A second file with the same setlist, put there without the store. Deleting must look at the
  // ids inside the files of both folders, since the name "copy" tells nothing.
  put(root() / "practice" / "copy.json", slurp(root() / "setlists" / "gone.json"));
  ASSERT_TRUE(store.save_setlist(a_setlist(2, "Kept"), false));
  ASSERT_TRUE(store.delete_setlist(id<kiv_shared::SetlistId>(1)));
  EXPECT_EQ(names_in(root() / "setlists"), (std::vector<std::string>{"kept.json"}));
  EXPECT_EQ(names_in(root() / "practice"), (std::vector<std::string>{}));
  // Deleting what is not there succeeds, so a repeated deletion is no failure.
  EXPECT_TRUE(store.delete_setlist(id<kiv_shared::SetlistId>(9))) << "no file holds it: nothing to do";

  ASSERT_TRUE(store.save_setlist(a_setlist(3, "Stuck"), false));
  // A file that stays would bring the setlist back at the next load, so the deletion must answer a
  // failure.
  RefusedRemoval refuse("stuck.json");
  auto r = store.delete_setlist(id<kiv_shared::SetlistId>(3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "could not save " + (root() / "setlists" / "stuck.json").string() +
                                  ": Device or resource busy (os error 16)");
}

TEST_F(Library, SongFolderRemovalNeverFollowsALink) {
  ASSERT_TRUE(store.save_song(path("gone"), a_song(0x10, "x")));
  put(root() / "elsewhere" / "keep.wav", "precious");
  // The song's assets folder is a link to a folder elsewhere. Deleting the song removes the link
  // as an entry; going through it would delete files the song does not own.
  fs::create_directory_symlink(root() / "elsewhere", root() / "songs" / "gone" / "assets");
  ASSERT_TRUE(store.delete_song_folder(path("gone")));
  EXPECT_FALSE(fs::exists(root() / "songs" / "gone"));
  EXPECT_EQ(slurp(root() / "elsewhere" / "keep.wav"), "precious");
  // The caller wants the folder to be gone, and it is, so the second call succeeds too.
  EXPECT_TRUE(store.delete_song_folder(path("gone"))) << "a folder already gone is no error";
}

// These answers come from the paths alone; the folders named here need not exist.
TEST_F(Library, PlaceAndDebugTexts) {
  FolderProjectStore library{ProjectPaths("/data/app.teska.desktop/Library")};
  EXPECT_EQ(library.location(), "Library");
  // The location is the last part of the path. The root has no such part, so the whole path is
  // given instead.
  EXPECT_EQ(FolderProjectStore{ProjectPaths("/")}.location(), "/");
  EXPECT_EQ(library.debug_string(),
            "FolderProjectStore { paths: ProjectPaths { root: \"/data/app.teska.desktop/Library\" } }");
  EXPECT_EQ(library.song_file_path(path("a"), path("assets/backing.wav")),
            fs::path("/data/app.teska.desktop/Library/songs/a/assets/backing.wav"));
}

// Names that nearly fit are mixed with two that do. The name ".json" is left out because a leading
// dot starts a stem, not an extension.
TEST_F(Library, ListsOnlyRegularJsonFilesSorted) {
  for (auto name : {"b.json", "A.json", "c.JSON", "d.json.tmp-1-0", "notes.txt", ".json"})
    put(root() / "s" / name, "x");
  fs::create_directories(root() / "s" / "e.json");
  put(root() / "target.json", "x");
  // The link leads to a regular file with a fitting name, but it is not itself a regular file and
  // is not listed.
  fs::create_symlink(root() / "target.json", root() / "s" / "f.json");
  std::vector<Problem> problems;
  auto files = list_folder_files(root() / "s", problems);
  // Upper case sorts before lower case, so "A.json" comes first.
  EXPECT_EQ(files, (std::vector<fs::path>{root() / "s" / "A.json", root() / "s" / "b.json"}));
  // A missing folder gives an empty list and adds no problem, which is what lets a new library
  // load without complaints.
  EXPECT_TRUE(list_folder_files(root() / "missing", problems).empty());
  EXPECT_TRUE(problems.empty());
}

// A parser that calls itself for each bracket could use up the stack and end the program. A depth
// limit turns the file into an ordinary parse problem.
TEST_F(Library, ADeeplyNestedDocumentIsAProblemNotACrash) {
  save_show(a_show());
  std::string deep =
      R"({"schemaVersion": 1, "id": "00000000-0000-4000-8000-000000000001", "name": "x", "notes": )";
  // The brackets are never closed. The expected message shows that the depth limit is met before
  // the parser reaches the end of the text.
  for (int i = 0; i < 100000; ++i) deep += "[";
  put(root() / "setlists" / "deep.json", deep);
  auto p = store.load_show();
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->problems.size(), 1u);
  EXPECT_NE(p->problems[0].message.find("recursion limit exceeded"), std::string::npos)
      << p->problems[0].message;
}

// Special files stand where notes and setlists are read. Opening the FIFOs would wait for a
// writer, and reading /dev/zero would never reach an end, so both must be refused by their kind.
TEST_F(Library, APipeOrDeviceWhereAFileBelongsNeverHangsALoadOrASave) {
  save_show(a_show());
  Song s = a_song(0x10, "x");
  ASSERT_TRUE(store.save_song(path("x"), s));
  // Made after the save, because a save of a song without notes removes whatever file is at
  // notes.md.
  ASSERT_EQ(::mkfifo((root() / "songs" / "x" / "notes.md").c_str(), 0600), 0);
  fs::create_directories(root() / "setlists");
  ASSERT_EQ(::mkfifo((root() / "setlists" / "spring-tour.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root() / "setlists" / "spring-tour-2.json");

  EXPECT_EQ(store.read_song_notes(path("x")).error().text(),
            "could not read notes.md: Invalid argument (os error 22)");
  // Neither blocks the name: both are skipped as files that cannot be read as this setlist.
  ASSERT_TRUE(store.save_setlist(a_setlist(0x21, "Spring Tour"), false));
  // The save got past both special files without waiting, but their names stay occupied, so
  // "spring-tour-3.json" is the first free one.
  EXPECT_EQ(read_setlist_document(root() / "setlists" / "spring-tour-3.json")->id,
            id<kiv_shared::SetlistId>(0x21));
  auto loaded = store.load_show();
  // The load meets the FIFO at the song's notes as well as the two in the setlists folder, and
  // still has to return.
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->setlists.size(), 1u);
}

namespace {

// Sets a file's modification time to `seconds` after the epoch.
void touch_at(const fs::path& p, long seconds) {
  // The first time is that of the last access, the second that of the last change. Both are set,
  // with no fraction of a second.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

}  // namespace

TEST_F(Library, ASetlistLeftInTwoFilesByAnInterruptedSaveKeepsTheNewerAndRemovesTheOlder) {
  // A save writes the new file, then removes the old one; a crash in between leaves both.
  struct Case {
    const char* what;
    fs::path older, newer;  // relative to the library
  };
  // Files are read by name and folder by folder, so the newer file comes first in some cases and
  // last in others. The result must depend on the modification times and not on that order.
  const Case cases[] = {
      {"renamed, the new name read last", "setlists/old-name.json", "setlists/zed.json"},
      {"renamed, the new name read first", "setlists/old-name.json", "setlists/a-new-name.json"},
      {"moved to practice", "setlists/moved.json", "practice/moved.json"},
      {"moved back from practice", "practice/moved.json", "setlists/moved.json"},
  };
  for (const auto& c : cases) {
    // A new library for each case, so that no file of an earlier case takes part.
    teska_testing::TempDir lib;
    FolderProjectStore s{ProjectPaths(lib.path())};
    ASSERT_TRUE(s.save_show(a_show()));
    // Written directly, because saving through the store would remove the older file. Both
    // documents carry the id 1, which is what makes them one setlist.
    put(lib.path() / c.older, write_setlist_document(a_setlist(1, "Before", {0x10})));
    put(lib.path() / c.newer, write_setlist_document(a_setlist(1, "After", {0x10, 0x11})));
    touch_at(lib.path() / c.older, 1'700'000'000);
    // One second later than the other file. Setting both times keeps the test independent of how
    // quickly the files were written.
    touch_at(lib.path() / c.newer, 1'700'000'001);

    teska_testing::ScopedCaptureLog log;
    auto p = s.load_show();
    ASSERT_TRUE(p.has_value()) << c.what;
    ASSERT_EQ(p->setlists.size(), 1u) << c.what;
    EXPECT_EQ(p->setlists.begin()->second.name, "After") << c.what;
    // The first part of the relative path is the folder, and the folder decides the scope the
    // setlist must load with.
    const bool practice = c.newer.begin()->string() == "practice";
    EXPECT_EQ(p->setlist_scope.begin()->second, practice ? SetlistScope::Practice : SetlistScope::Backstage)
        << c.what;
    // The two orders are added together so that the setlist cannot be listed in both scopes or
    // twice in one.
    EXPECT_EQ(p->show.setlist_order.size() + p->show.practice_setlist_order.size(), 1u) << c.what;
    // Loading changes the disk here: the older file is removed, so that the next load finds one
    // file.
    EXPECT_FALSE(fs::exists(lib.path() / c.older)) << c.what;
    EXPECT_TRUE(fs::exists(lib.path() / c.newer)) << c.what;
    auto warnings = log->with_message("two files held one setlist; the older was removed");
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_EQ(warnings[0].field("kept"), (lib.path() / c.newer).string());
    EXPECT_EQ(warnings[0].field("removed"), (lib.path() / c.older).string());
  }
}

TEST_F(Library, PinsAndCuesOutOfOrderAreSortedAtLoadLikeMarkers) {
  save_show(a_show());
  Song s = a_song(0x10, "Cued");
  const auto pin = [](unsigned n, std::uint64_t at) {
    return Pin{id<kiv_shared::PinId>(n), kiv_shared::Frames{at}, std::to_string(n)};
  };
  // The signal id repeats the event's own number, so that the loop after the load can tell the
  // cues apart.
  const auto cue = [](unsigned n, std::uint64_t at) {
    return TimelineEvent{id<kiv_shared::TimelineEventId>(n), kiv_shared::Frames{at},
                         DeviceSignalCue{id<kiv_shared::DeviceId>(0x40), id<kiv_shared::SignalId>(n)}};
  };
  // Pins 2 and 3 share position 100 and keep their order; pin 1 at 300 moves to the end.
  s.pins.entries = {pin(1, 300), pin(2, 100), pin(3, 100)};
  // By position the order is cue 7 at 0, cue 5 at 100, then cues 4 and 6 at 48000 in their stored
  // order.
  s.timeline.events = {cue(4, 48000), cue(5, 100), cue(6, 48000), cue(7, 0)};
  ASSERT_TRUE(store.save_song(path("s"), s));

  teska_testing::ScopedCaptureLog log;
  auto p = store.load_show();
  ASSERT_TRUE(p.has_value());
  const auto& loaded = p->songs.at(s.id).song;
  std::vector<unsigned> pins, cues;
  for (const auto& x : loaded.pins.entries) pins.push_back(static_cast<unsigned>(std::stoul(x.text)));
  for (const auto& x : loaded.timeline.events) {
    // Turns the signal id back into the number given to cue(); a cue with an unknown id would be
    // left out and shorten the list.
    for (unsigned n = 4; n <= 7; ++n)
      if (x.kind.signal_id == id<kiv_shared::SignalId>(n)) cues.push_back(n);
  }
  EXPECT_EQ(pins, (std::vector<unsigned>{2, 3, 1}));
  EXPECT_EQ(cues, (std::vector<unsigned>{7, 5, 4, 6})) << "equal positions keep their stored order";
  for (const char* message : {"pins were out of order; sorting them", "timeline cues were out of order; sorting them"}) {
    auto warnings = log->with_message(message);
    ASSERT_EQ(warnings.size(), 1u) << message;
    EXPECT_EQ(warnings[0].field("song"), "Cued");
  }
  // The song has no markers. Each kind is checked on its own, so sorting pins and cues must not
  // raise the marker warning.
  EXPECT_TRUE(log->with_message("markers were out of order; sorting them").empty());
}

TEST_F(Library, AfterALoadSavesFollowTheFilesWithoutOverwritingOneWrittenMeanwhile) {
  save_show(a_show());
  ASSERT_TRUE(store.save_setlist(a_setlist(1, "Old Name"), false));
  ASSERT_TRUE(store.save_setlist(a_setlist(2, "Practice Me"), false));
  // A second store on the same folder. Its load teaches it which file holds which setlist, and the
  // saves below start from that knowledge.
  FolderProjectStore opened{ProjectPaths(root())};
  ASSERT_TRUE(opened.load_show().has_value());

  // Another writer puts a setlist where the rename would go: its file is never overwritten.
  put(root() / "setlists" / "new-name.json", write_setlist_document(a_setlist(3, "New Name")));
  ASSERT_TRUE(opened.save_setlist(a_setlist(1, "New Name"), false));
  ASSERT_TRUE(opened.save_setlist(a_setlist(2, "Practice Me"), true));
  // "new-name.json" belongs to setlist 3, so the renamed setlist 1 went to "-2". Both old files
  // are gone, one through the rename and one through the move to practice.
  EXPECT_EQ(names_in(root() / "setlists"), (std::vector<std::string>{"new-name-2.json", "new-name.json"}));
  EXPECT_EQ(names_in(root() / "practice"), (std::vector<std::string>{"practice-me.json"}));
  EXPECT_EQ(read_setlist_document(root() / "setlists" / "new-name.json")->id, id<kiv_shared::SetlistId>(3));
  EXPECT_EQ(read_setlist_document(root() / "setlists" / "new-name-2.json")->id, id<kiv_shared::SetlistId>(1));

  // A file that no longer holds the setlist the index remembers is left alone.
  put(root() / "setlists" / "new-name-2.json", write_setlist_document(a_setlist(4, "Replaced By Hand")));
  // The rename would remove the remembered file. The id in it has to be read again first, or the
  // save would delete setlist 4.
  ASSERT_TRUE(opened.save_setlist(a_setlist(1, "Renamed Again"), false));
  EXPECT_EQ(read_setlist_document(root() / "setlists" / "new-name-2.json")->id, id<kiv_shared::SetlistId>(4));
  EXPECT_TRUE(fs::exists(root() / "setlists" / "renamed-again.json"));
}
