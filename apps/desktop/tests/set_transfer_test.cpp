// A set across libraries: exported from one library through the save dialog into a real archive,
// imported into a fresh library through the open dialog, and the archives that must not get in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "apps/desktop/tests/import_fixture.hpp"
#include "desktop/commands/setlist_files.hpp"
#include "desktop/library/track_checks.hpp"
#include "libs/project/tests/raw_zip.hpp"
#include "project/archive.hpp"
#include "project/atomic_write.hpp"
#include "tests/support/services.hpp"

namespace kiv_desktop {
namespace {

namespace fs = std::filesystem;
using desktop_testing::id_text;
using fixtures::put;
using fixtures::slurp;
using kiv_shared::TrackRole;

// Every file under `root` but the log files and the run's record of what its imports made (kept
// for the next opening), with its bytes: what "unchanged" means for a library.
std::map<std::string, std::string> library_files(const fs::path& root) {
  // Keyed by path relative to the root, so comparing two of these maps shows added, removed and
  // changed files alike.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto relative = e.path().lexically_relative(root).string();
    // Folders are not recorded, so an empty one left over does not show up here; the tests check
    // left_behind() for that.
    if (e.is_regular_file() && !relative.starts_with("logs") && !relative.starts_with("cache/work/run-"))
      out[relative] = slurp(e.path());
  }
  return out;
}

// Fixture that fills the source library with media and setlist details worth carrying, then drives
// export and import through the same commands the front end calls, with the file dialogs answered
// in advance. A test usually exports from the source, opens a fresh library in its place and
// imports there. root() keeps naming the source throughout, so the two can be compared on disk.
class SetTransfer : public desktop_testing::ImportFolder {
 public:
  void SetUp() override {
    ImportFolder::SetUp();
    open_folder([this] {
      // Alpha has 4800 frames and bravo 9600, so a check stored with the wrong song would show.
      // Charlie's file is plain text under a .wav name: it must travel as bytes although it cannot
      // be read as audio.
      put(root() / "songs" / "alpha" / "assets" / "backing.wav", desktop_testing::wav_bytes(4800, 48000));
      put(root() / "songs" / "bravo" / "assets" / "backing.wav", desktop_testing::wav_bytes(9600, 48000));
      put(root() / "songs" / "charlie" / "assets" / "backing.wav", "charlie's take");
    });
    ok("song_marker_add",
       "{\"id\":\"" + id_text(0x01) + "\",\"position\":2400,\"kind\":\"chorus\",\"label\":\"\"}");
    ok("setlist_set_entry_color",
       "{\"setlist\":\"" + main_id() + "\",\"entry\":\"" + id_text(0x11) + "\",\"color\":\"red\"}");
    // The spaces at both ends are deliberate: the import must bring them unchanged, while the
    // notes of the next entry are spaces alone and must arrive empty.
    ok("setlist_set_entry_notes", "{\"setlist\":\"" + main_id() + "\",\"entry\":\"" + id_text(0x12) +
                                      "\",\"notes\":\"  watch the count  \"}");
    ok("setlist_set_entry_notes",
       "{\"setlist\":\"" + main_id() + "\",\"entry\":\"" + id_text(0x13) + "\",\"notes\":\"   \"}");
    // Clears the events of the edits above, so a later check that nothing was announced sees just
    // what the test itself caused.
    drain();
  }

  Answer export_main(std::string_view chosen) {
    // The answer is queued before the command runs, because the command opens the dialog itself.
    // An empty path counts as a dismissed dialog.
    answer_dialogs("[" + quoted(std::string(chosen)) + "]");
    return call("setlist_export", "{\"setlist\":\"" + main_id() + "\"}");
  }
  Answer import_set(const fs::path& archive) {
    answer_dialogs("[" + quoted(archive.string()) + "]");
    return call("setlist_import", "{}");
  }
  // An empty library of its own, opened in place of the fixture's.
  fs::path open_fresh_library() {
    // The project gets a show but no songs or setlists, so whatever is found here later came from
    // an import.
    const fs::path fresh = folder / "Fresh";
    kiv_core::Project project;
    project.show.id = kiv_shared::ShowId::generate();
    project.show.name = "Fresh";
    desktop_testing::write_library(fresh, project);
    // From here on the commands act on the fresh library; what a test needs from the source
    // through the state must be taken before this call.
    EXPECT_TRUE(kiv_desktop::open_library(state(), kiv_project::ProjectPaths(fresh)).has_value());
    drain();
    return fresh;
  }
  // Names the folder without creating it; a test creates it before the first export.
  fs::path exports() const { return folder / "exports"; }
};

// The songs a set brings are read through in the library after the import's answer (a check the
// set carried was made of another copy): what is found is kept with the copies as they are.
TEST_F(SetTransfer, TheSongsASetBringsAreReadThroughAfterTheAnswer) {
  start_track_checks(state());
  fs::create_directories(exports());
  ASSERT_TRUE(export_main((exports() / "Friday.teskaset").string()).has_value());
  const fs::path fresh = open_fresh_library();
  ASSERT_TRUE(import_set(exports() / "Friday.teskaset").has_value());
  // The checks run after the import has answered, so the test waits for them to settle before
  // reading; 30 seconds is an upper limit, not a delay.
  ASSERT_TRUE(state().checks()->settled_within(std::chrono::seconds(30)));
  // Loaded from disk and not from the running app, which shows that the results were saved with
  // the show.
  const auto here = kiv_project::FolderProjectStore(kiv_project::ProjectPaths(fresh)).load_show().value();
  // The frame counts are those the fixture gave wav_bytes, so plays must equal the real length of
  // the audio.
  for (const auto& [id, frames] : {std::pair{library.alpha, 4800u}, std::pair{library.bravo, 9600u}}) {
    const auto& entry = here.songs.at(id);
    const auto& check = entry.song.audio.at(TrackRole::Backing).check;
    ASSERT_TRUE(check.has_value()) << entry.song.name;
    EXPECT_EQ(check->plays, kiv_shared::Frames{frames}) << entry.song.name;
    EXPECT_EQ(check->file,
              kiv_core::file_stamp(fresh / "songs" / entry.folder.as_str() / "assets" / "backing.wav"))
        << entry.song.name << ": of the copy in this library";
  }
  EXPECT_FALSE(here.songs.at(library.charlie).song.audio.at(TrackRole::Backing).check.has_value())
      << "a file that is not audio has nothing to keep";
  EXPECT_TRUE(log->contains("a track's file could not be read through"));
}

TEST_F(SetTransfer, ASetExportedAndImportedIntoAFreshLibraryArrivesWhole) {
  fs::create_directories(exports());
  // The extension is appended, not swapped: Friday.zip becomes Friday.zip.teskaset.
  EXPECT_EQ(export_main((exports() / "Friday.zip").string()),
            R"({"file":"Friday.zip.teskaset","songs":3,"missing":0,"skipped":[]})");
  // The brackets spell out both cases of every letter, so the filter also matches names such as
  // show.TESKASET where patterns are case-sensitive.
  EXPECT_EQ(dialogs_shown().at(0),
            "{\"kind\":\"save\",\"title\":\"Export the set "
            "to\xe2\x80\xa6\",\"multiple\":false,\"name\":\"Main.teskaset\","
            "\"filters\":[{\"name\":\"TESKA set\",\"patterns\":[\"*.[tT][eE][sS][kK][aA][sS][eE][tT]\"]}]}");
  const fs::path archive = exports() / "Friday.zip.teskaset";
  // An outside tool tests the whole archive, so the check does not lean on the project's own
  // reader. The echo turns a zero exit status into text that can be compared.
  EXPECT_EQ(teska_testing::run_command("unzip -tqq '" + archive.string() + "' && echo ok"), "ok\n");
  EXPECT_EQ(left_behind(), 0u);
  EXPECT_TRUE(drain().empty()) << "an export changes nothing and announces nothing";
  // Taken while the source is still the open library; the next step puts another in its place.
  const auto source = reopened();

  const fs::path fresh = open_fresh_library();
  const auto answer = import_set(archive);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  auto imported = kiv_shared::json::parse(*answer).value();
  const std::string id = imported.find("setlist")->as_string();
  // The new setlist's id is not known in advance, so it is read from the answer and put back into
  // the expected text; the rest is compared literally.
  EXPECT_EQ(*answer, "{\"setlist\":\"" + id +
                         R"(","name":"Main","lines":3,"added":3,"reused":0,"missing":0,"skipped":[]})");
  EXPECT_EQ(dialogs_shown().back(),
            "{\"kind\":\"open\",\"title\":\"Import a set from\xe2\x80\xa6\",\"multiple\":false,\"name\":null,"
            "\"filters\":[{\"name\":\"TESKA set\",\"patterns\":[\"*.[tT][eE][sS][kK][aA][sS][eE][tT]\"]}]}");
  EXPECT_EQ(left_behind(), 0u);

  // The fresh library now holds the setlist and every song: same ids, same data, same bytes.
  const auto here = kiv_project::FolderProjectStore(kiv_project::ProjectPaths(fresh)).load_show().value();
  const auto& lines = here.setlists.at(kiv_shared::SetlistId::parse(id).value()).entries;
  const auto& theirs = source.setlists.at(library.main).entries;
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Songs keep their ids across libraries, while a setlist line gets a new id of its own on
    // import.
    EXPECT_EQ(lines[i].song, theirs[i].song);
    EXPECT_EQ(lines[i].color, theirs[i].color);
    EXPECT_NE(lines[i].id, theirs[i].id);
  }
  EXPECT_EQ(lines[1].notes, "  watch the count  ");
  EXPECT_EQ(lines[2].notes, "") << "notes of white space alone stay behind";
  for (const auto& [song_id, entry] : source.songs) {
    ASSERT_TRUE(here.songs.contains(song_id));
    EXPECT_EQ(here.songs.at(song_id).song, entry.song);
    // The folder is looked up in both libraries separately, so the bytes are compared even if a
    // song lives under another folder name after the import.
    EXPECT_EQ(slurp(fresh / "songs" / here.songs.at(song_id).folder.as_str() / "assets" / "backing.wav"),
              slurp(root() / "songs" / entry.folder.as_str() / "assets" / "backing.wav"));
  }
  EXPECT_EQ(here.songs.at(library.alpha).song.markers, source.songs.at(library.alpha).song.markers);
  EXPECT_FALSE(state().playback->snapshot().setlist == kiv_shared::SetlistId::parse(id).value())
      << "the new setlist is not selected";

  // Again: a second setlist of the same name, every song reused as the library has it now.
  ok("song_update",
     "{\"id\":\"" + id_text(0x01) + "\",\"name\":\"Alpha (ours)\",\"artist\":\"\",\"notes\":\"\"}");
  // Taken after the rename, so the local name Alpha (ours) is part of what must survive the second
  // import. Limited to the songs folder because the second setlist is expected to change files
  // elsewhere.
  const auto before = library_files(fresh / "songs");
  const auto again = import_set(archive);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->find(R"("name":"Main","lines":3,"added":0,"reused":3,"missing":0)"), std::string::npos)
      << *again;
  EXPECT_EQ(library_files(fresh / "songs"), before) << "nothing copied, nothing changed";
  // The fresh library started with none, so two means one setlist for each import.
  EXPECT_EQ(kiv_project::FolderProjectStore(kiv_project::ProjectPaths(fresh)).load_show()->setlists.size(),
            2u);
}

TEST_F(SetTransfer, TheExportAsksOnlyWhenItCanAndAlwaysLeavesItsFolderBehindItGone) {
  fs::create_directories(exports());
  state().engine->lockdown()->swap(true);
  // No answers are queued, since the refusal must come before any dialog opens.
  answer_dialogs("[]");
  EXPECT_EQ(call("setlist_export", "{\"setlist\":\"" + main_id() + "\"}"),
            std::unexpected(std::string("the set cannot be exported while Show Mode is active")));
  EXPECT_TRUE(dialogs_shown().empty()) << "no dialog in Show Mode";
  state().engine->lockdown()->swap(false);

  EXPECT_EQ(export_main(""), answer_null());  // dismissed
  // The extension is recognised whatever its case, so nothing is appended, unlike the export to
  // Friday.zip.
  EXPECT_EQ(export_main((exports() / "show.TESKASET").string()),
            R"({"file":"show.TESKASET","songs":3,"missing":0,"skipped":[]})");
  EXPECT_TRUE(fs::exists(exports() / "show.TESKASET"));

  // Of a practice setlist, or of none at all, the proposal is built from "setlist".
  for (const auto& setlist : {drills.to_string(), id_text(0x99)}) {
    // The dialog opens before the setlist is looked up, which is why even the unknown id 0x99
    // shows a proposed name and fails only afterwards.
    answer_dialogs("[" + quoted((exports() / "x").string()) + "]");
    const auto answer = call("setlist_export", "{\"setlist\":\"" + setlist + "\"}");
    EXPECT_NE(dialogs_shown().back().find("\"name\":\"setlist.teskaset\""), std::string::npos);
    if (setlist == id_text(0x99)) {
      EXPECT_EQ(answer, std::unexpected(std::string("that setlist is not in this library")));
    }
  }
  EXPECT_EQ(left_behind(), 0u);

  // A set that cannot be written is said to be so, naming the set and the file, never where it was
  // being made; the archive of that name already there is untouched and nothing is left beside it.
  const auto before = slurp(exports() / "show.TESKASET");
  // The hook swaps in a flush that always fails with EIO and returns the previous one, which is
  // kept so that it can be put back.
  auto* flush = kiv_project::test_hooks::exchange_fsync([](int) {
    errno = EIO;
    return -1;
  });
  const auto failed = export_main((exports() / "show.TESKASET").string());
  // Put back before the assertions: a failed ASSERT leaves the test at once, and the failing flush
  // would then stay in place for later tests.
  kiv_project::test_hooks::exchange_fsync(flush);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Main could not be exported to show.TESKASET: the disk could not be written to");
  EXPECT_EQ(slurp(exports() / "show.TESKASET"), before);
  // The two files are show.TESKASET and x.teskaset, the latter from the practice setlist's export
  // above; a leftover partial file would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(exports()), fs::directory_iterator()), 2);
  EXPECT_EQ(left_behind(), 0u);
}

TEST_F(SetTransfer, AnArchiveThatCannotComeInLeavesTheLibraryAsItWasAndNoFolderBehind) {
  fs::create_directories(exports());
  ASSERT_TRUE(export_main((exports() / "good.teskaset").string()).has_value());
  std::string flipped = slurp(exports() / "good.teskaset");
  // Finds the first occurrence of the name, in the header ahead of the entry's data, then steps
  // over its 11 characters and 20 bytes more to land inside the data.
  const auto data = flipped.find("backing.wav") + std::string("backing.wav").size() + 20;
  // XOR with a nonzero value always changes the byte, whatever it was, and the archive keeps its
  // length; the stored checksum no longer matches.
  flipped[data] = static_cast<char>(flipped[data] ^ 0x41);

  auto two_setlists = library.project;
  const fs::path two = folder / "two";
  desktop_testing::write_library(two, two_setlists);
  auto practice_only = kiv_core::Project{};
  practice_only.show.id = kiv_shared::ShowId::generate();
  practice_only.insert_setlist(kiv_core::Setlist{kiv_shared::SetlistId::generate(), "Drills", "", false, {}},
                               kiv_core::SetlistScope::Practice);
  const fs::path practice = folder / "practice";
  desktop_testing::write_library(practice, practice_only);
  put(folder / "readme" / "readme.txt", "not a library");
  // pack_set archives a folder as it stands, so these sets have contents that exporting a single
  // setlist would not give: two setlists, practice only, no show, or a broken show.json.
  ASSERT_TRUE(kiv_project::pack_set(two, exports() / "two.teskaset").has_value());
  ASSERT_TRUE(kiv_project::pack_set(practice, exports() / "practice.teskaset").has_value());
  ASSERT_TRUE(kiv_project::pack_set(folder / "readme", exports() / "readme.teskaset").has_value());
  put(folder / "damaged-show" / "show.json", "{\"schemaVersion\": 1, \"id\": ");
  ASSERT_TRUE(kiv_project::pack_set(folder / "damaged-show", exports() / "damaged-show.teskaset").has_value());
  auto link = raw_zip::stored("songs/alpha/assets/backing.wav", "/etc/passwd");
  // Octal mode: 0120000 marks a symbolic link and 0777 its permissions. In such an entry the
  // content is the link's target.
  link.mode = 0120777;

  // Each case gives either bytes to write or a ready file, with the start of the expected refusal.
  // The start is enough because some messages end in details from the reader.
  const struct {
    std::string name;
    std::string bytes;  // written as the chosen archive; empty: `file` as it is
    fs::path file;
    std::string refusal;  // the answer's beginning
  } cases[] = {
      {"a text file", "just words\n", {}, "this file is not a TESKA set (it is not a ZIP archive)"},
      {"a name that climbs",
       raw_zip::archive({raw_zip::stored("show.json", "{}"), raw_zip::stored("../x", "x")}),
       {},
       "this set holds a file that would be written outside it: ../x"},
      {"a link",
       raw_zip::archive({link}),
       {},
       "TESKA cannot read this set: songs/alpha/assets/backing.wav is a link or a device, not a file"},
      {"a damaged entry", flipped, {}, "the set is damaged: songs/alpha/assets/backing.wav "},
      {"no library", "", exports() / "readme.teskaset", "this file is not a TESKA set (it holds no show)"},
      {"two setlists", "", exports() / "two.teskaset", "this set holds 2 setlists; import one at a time"},
      {"practice only", "", exports() / "practice.teskaset", "this set holds no setlist to import"},
      {"a damaged show", "", exports() / "damaged-show.teskaset", "TESKA cannot read this set: could not read show.json: "},
  };
  // One picture of the library serves all the cases, so a trace left by one of them also fails
  // those after it.
  const auto before = library_files(root());
  for (const auto& c : cases) {
    fs::path chosen = c.file;
    // Cases without a file share the name chosen.teskaset, which is rewritten each time.
    if (chosen.empty()) {
      chosen = exports() / "chosen.teskaset";
      put(chosen, c.bytes);
    }
    const auto answer = import_set(chosen);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_TRUE(answer.error().starts_with(c.refusal)) << c.name << ": " << answer.error();
    // The musician chose a file: the answer never shows where it was unpacked.
    EXPECT_EQ(answer.error().find(root().string()), std::string::npos) << c.name << ": " << answer.error();
    EXPECT_EQ(answer.error().find(tmp().string()), std::string::npos) << c.name << ": " << answer.error();
    EXPECT_EQ(library_files(root()), before) << c.name;
    EXPECT_EQ(left_behind(), 0u) << c.name;
  }
  // Checked once after the loop: none of the eight refusals may have announced a change.
  EXPECT_TRUE(drain().empty());

  // In Show Mode the dialog still opens; the first edit refuses, and nothing is left.
  state().engine->lockdown()->swap(true);
  // The archive is the intact one, so Show Mode alone can be the reason for the refusal.
  EXPECT_EQ(import_set(exports() / "good.teskaset"),
            std::unexpected(std::string("create setlist is locked because Show Mode is active")));
  state().engine->lockdown()->swap(false);
  EXPECT_EQ(library_files(root()), before);
  EXPECT_EQ(left_behind(), 0u);
  // A null entry is a dialog closed without a choice; the command answers null and reports no
  // error.
  answer_dialogs("[null]");
  EXPECT_EQ(call("setlist_import", "{}"), answer_null());
}

// A disk that takes the set's small records but not its songs' audio (a nearly full disk): the
// import fails whole, in the musician's words naming the set, and leaves nothing of itself; no song
// arrives without its media.
TEST_F(SetTransfer, ASetTheDiskDoesNotTakeWholeLeavesNothingOfItAndSaysWhy) {
  fs::create_directories(exports());
  ASSERT_TRUE(export_main((exports() / "Friday.teskaset").string()).has_value());
  const fs::path fresh = open_fresh_library();
  const auto before = library_files(fresh);
  // Small files and folders go to the real fsync, while regular files above 4096 bytes fail as on
  // a full disk. Alpha's 4800 frames take at least 4800 bytes, so its audio is over the limit,
  // whereas charlie's short text passes.
  auto* fsync = kiv_project::test_hooks::exchange_fsync([](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 4096) {
      errno = ENOSPC;
      return -1;
    }
    return ::fsync(fd);
  });
  const auto answer = import_set(exports() / "Friday.teskaset");
  // The real flush returns before the checks, so nothing after this line runs against the
  // simulated full disk.
  kiv_project::test_hooks::exchange_fsync(fsync);
  EXPECT_EQ(answer, std::unexpected(std::string("Friday.teskaset could not be imported: the disk is full")));
  // The records that did fit must be gone too, since the whole library is compared and not just
  // its songs.
  EXPECT_EQ(library_files(fresh), before);
  EXPECT_EQ(left_behind(), 0u);
  EXPECT_TRUE(log->contains("a file could not be copied into its new place"));
  EXPECT_FALSE(log->contains("setlist imported"));
}

TEST_F(SetTransfer, SongsAreCountedOnceAndALineWithoutItsSongStillArrives) {
  fs::create_directories(exports());
  // No song in the library has this id, so the line added with it points to nothing, while the
  // next one repeats alpha.
  const std::string missing = id_text(0x66);
  ok("setlist_add_song", "{\"setlist\":\"" + main_id() + "\",\"song\":\"" + missing + "\"}");
  ok("setlist_add_song", "{\"setlist\":\"" + main_id() + "\",\"song\":\"" + id_text(0x01) + "\"}");
  // Three original lines plus two make five, but the songs count stays 3 because alpha is counted
  // once; the unknown song is counted under missing instead.
  EXPECT_EQ(export_main((exports() / "set").string()),
            R"({"file":"set.teskaset","songs":3,"missing":1,"skipped":[]})");
  open_fresh_library();
  const auto answer = import_set(exports() / "set.teskaset");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // All five lines arrive, including the one whose song is missing, and the repeated alpha adds
  // one song and not two.
  EXPECT_NE(answer->find(R"("lines":5,"added":3,"reused":0,"missing":1,"skipped":[])"), std::string::npos)
      << *answer;
  const auto logged = log->with_message("setlist imported");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("missing"), "1");
}

}  // namespace
}  // namespace kiv_desktop
