// The setlist commands, driven through the dispatcher on a real library folder: their answers,
// their events in order, the setlist files afterwards byte for byte, their refusals, and what the
// transport hears after an edit of its setlist's lines.
#include <gtest/gtest.h>

#include "apps/desktop/tests/library_folder.hpp"
#include "desktop/commands/setlists.hpp"
#include "project/atomic_write.hpp"

namespace kiv_desktop {
namespace {

using desktop_testing::id_text;
using kiv_shared::SetlistId;

// Main's file with its three lines, each line given as its id's and its song's fixed numbers.
std::string main_file(std::initializer_list<std::pair<unsigned, unsigned>> lines,
                      std::string_view name = "Main") {
  // The text mirrors the saved layout exactly, with two-space indents and fixed member order,
  // because the tests compare whole files. The name goes in unescaped, so a name holding a quote
  // or a backslash would not match a correctly written file.
  std::string text = "{\n  \"schemaVersion\": 1,\n  \"id\": \"" + id_text(0x10) + "\",\n  \"name\": \"" +
                     std::string(name) + "\",\n  \"entries\": [";
  bool first = true;
  for (const auto& [line, song] : lines) {
    // The comma goes before each line but the first, so the last line has none after it. With no
    // lines at all, first stays true and the list closes at once as [], the form an empty setlist
    // has on disk.
    text += first ? "\n" : ",\n";
    first = false;
    text +=
        "    {\n      \"id\": \"" + id_text(line) + "\",\n      \"song\": \"" + id_text(song) + "\"\n    }";
  }
  return text + (first ? "]\n}\n" : "\n  ]\n}\n");
}

// Wraps the text in quotes without escaping anything, which is enough for ids.
std::string string_json(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

class SetlistCommands : public desktop_testing::LibraryFolder {
 public:
  // Further members are pasted in just before the closing brace, so more has to be empty or begin
  // with its own comma.
  std::string main_args(std::string_view more = "") {
    return "{\"setlist\":\"" + id_text(0x10) + "\"" + std::string(more) + "}";
  }
  // The setlist and the entry are given separately so that a test can pair an entry with the wrong
  // setlist, or name an exercise instead of a line.
  std::string entry_args(unsigned setlist, unsigned entry, std::string_view more = "") {
    return "{\"setlist\":\"" + id_text(setlist) + "\",\"entry\":\"" + id_text(entry) + "\"" +
           std::string(more) + "}";
  }
  // The song ids of the transport's queue, in order, as numbers of the fixed ids.
  std::vector<std::string> queue() {
    std::vector<std::string> out;
    const auto length = state().playback->snapshot().length;
    // The snapshot shows just the selected song, so the queue is read by selecting each place in
    // turn. This leaves the selection on the last song, so check the selection, the index and the
    // events before calling it.
    for (std::uint64_t i = 0; i < length; ++i) {
      (void)state().playback->select_song_at(i);
      out.push_back(state().playback->snapshot().song->to_string());
    }
    return out;
  }
};

TEST_F(SetlistCommands, CreateAnswersTheNewIdWritesItsFileAndTheShowAndLeavesTheTransportAlone) {
  open_folder();
  const auto show_before = read("show.json");
  const auto answer = ok("setlist_create", R"({"name":""})");
  // An id is answered as a JSON string: 36 characters of id plus two quotes make 38. The substr(1,
  // 36) used throughout these tests cuts the quotes away.
  ASSERT_EQ(answer.size(), 38u) << answer;
  const auto id = SetlistId::parse(answer.substr(1, 36));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(string_json(id->to_string()), answer) << "identities are answered lower case";
  EXPECT_EQ(read("setlists/untitled.json"), "{\n  \"schemaVersion\": 1,\n  \"id\": \"" + id->to_string() +
                                                "\",\n  \"name\": \"\",\n  \"entries\": []\n}\n");
  // Written again, unchanged: a new setlist stays out of the stored order and is listed after it.
  EXPECT_EQ(read("show.json"), show_before);
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
  EXPECT_EQ(held(), library.main);
  EXPECT_EQ(reopened().setlists.at(*id).name, "");
}

// The file name is derived from the name: "  Late show  " becomes late-show.json, while the name
// member keeps its spaces. A rename therefore moves the setlist to another file, and the old one
// must go or the same setlist would be on disk twice.
TEST_F(SetlistCommands, RenameStoresTheNameAsSentAndLeavesOnlyTheRenamedFile) {
  open_folder();
  EXPECT_EQ(ok("setlist_rename", main_args(R"(,"name":"  Late show  ")")), "null");
  EXPECT_FALSE(exists("setlists/main.json"));
  EXPECT_EQ(read("setlists/late-show.json"), main_file({{0x11, 1}, {0x12, 2}, {0x13, 3}}, "  Late show  "));
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});

  EXPECT_EQ(ok("setlist_rename", main_args(R"(,"name":"")")), "null");
  EXPECT_EQ(reopened().setlists.at(library.main).name, "");
  EXPECT_EQ(refused("setlist_rename", "{\"setlist\":\"" + id_text(0x77) + "\",\"name\":\"x\"}"),
            "that setlist is not in this show");
  // Clears what the earlier calls queued, so that the empty result below speaks for the repeated
  // refusal alone.
  drain();
  EXPECT_EQ(refused("setlist_rename", "{\"setlist\":\"" + id_text(0x77) + "\",\"name\":\"x\"}"),
            "that setlist is not in this show");
  EXPECT_TRUE(drain().empty());
}

TEST_F(SetlistCommands, DuplicateNamesTheCopyInItsOwnPoolAndLeavesTheSelectionAlone) {
  auto& p = library.project;
  auto named = [&](unsigned n, std::string name, kiv_core::SetlistScope scope) {
    // These setlists are added before open_folder so that the opened show already holds them when
    // the first command runs.
    p.insert_setlist(kiv_core::Setlist{fixtures::id<SetlistId>(n), std::move(name), "", false, {}}, scope);
  };
  named(0x50, "Opener", kiv_core::SetlistScope::Backstage);
  named(0x51, "Opener (copy 2)", kiv_core::SetlistScope::Backstage);
  named(0x52, "opener (copy)", kiv_core::SetlistScope::Backstage);
  named(0x53, "Encore (copy)", kiv_core::SetlistScope::Practice);
  open_folder();

  struct Case {
    unsigned source;
    std::string copy;
    std::string folder;  // where its file is written
  };
  // The cases run in order on one show, and later ones depend on earlier ones. The first takes
  // "Opener (copy)"; the second finds that taken and "Opener (copy 2)" held by 0x51, so it gets
  // "(copy 3)". Names are compared with case, and a suffix already in the source name is kept,
  // which gives "Opener (copy 2) (copy)".
  const Case cases[] = {
      {0x50, "Opener (copy)", "setlists"},  // "opener (copy)" and "Opener (copy 2)" do not block it
      {0x50, "Opener (copy 3)", "setlists"}, {0x51, "Opener (copy 2) (copy)", "setlists"},
      {0x20, "Encore (copy)", "setlists"},  // the practice pool's name does not block it
      {0x30, "Drills (copy)", "practice"},
  };
  for (const auto& c : cases) {
    const auto answer = ok("setlist_duplicate", "{\"setlist\":\"" + id_text(c.source) + "\"}");
    const auto copy = SetlistId::parse(answer.substr(1, 36)).value();
    // The file is looked up by the id inside it, not by a guessed name, and there must be exactly
    // one.
    const auto files = kiv_project::find_setlist_files(root(), copy);
    ASSERT_EQ(files.size(), 1u) << c.copy;
    EXPECT_EQ(files[0].parent_path().filename(), c.folder) << c.copy;
    // The lock lasts until the end of this round, so it is released before the next command needs
    // the project.
    auto access = state().project->lock();
    EXPECT_EQ(access->project.setlists.at(copy).name, c.copy);
  }
  EXPECT_EQ(drain_names(), std::vector<std::string>(5, "ProjectChanged"));
  EXPECT_EQ(held(), library.main);
  EXPECT_EQ(selected(), library.alpha);

  // The copy of Drills: fresh ids for its line and the line's exercise, the song, colour and notes kept.
  const auto project = reopened();
  const auto& copy = project.ordered_setlists(kiv_core::SetlistScope::Practice).back().get();
  EXPECT_EQ(copy.name, "Drills (copy)");
  ASSERT_EQ(copy.entries.size(), 1u);
  EXPECT_NE(copy.entries[0].id, fixtures::id<kiv_shared::SetlistEntryId>(0x31));
  EXPECT_EQ(copy.entries[0].song, library.alpha);
  ASSERT_EQ(copy.entries[0].exercises.size(), 1u);
  EXPECT_NE(copy.entries[0].exercises[0].id, fixtures::id<kiv_shared::SetlistEntryId>(0x32));
  EXPECT_EQ(copy.entries[0].exercises[0].label, "solo");
}

// When the loaded setlist goes, the transport must not stay on it while the library has another,
// so the delete is followed by a normal load. That is why the selection and preload events come
// after ProjectChanged.
TEST_F(SetlistCommands, DeletingTheLoadedSetlistLoadsTheLibrarysFirstRemainingOne) {
  // A practice setlist with the lowest id of all is never the library's first.
  library.project.insert_setlist(kiv_core::Setlist{fixtures::id<SetlistId>(0x05), "Warm-up", "", false, {}},
                                 kiv_core::SetlistScope::Practice);
  open_folder();
  EXPECT_EQ(ok("setlist_delete", main_args()), "null");
  EXPECT_FALSE(exists("setlists/main.json"));
  EXPECT_EQ(read("show.json").find(id_text(0x10)), std::string::npos) << "gone from the stored order";
  EXPECT_EQ(held(), encore);  // never the practice setlist Drills
  EXPECT_EQ(drain_names(), (std::vector<std::string>{"ProjectChanged", "SetlistSelected", "SongSelected",
                                                     "PreloadCompleted"}));

  // The last of the library's setlists: the transport keeps what it has, and nothing is logged.
  EXPECT_EQ(ok("setlist_delete", "{\"setlist\":\"" + id_text(0x20) + "\"}"), "null");
  // Drills and Warm-up still exist, but practice setlists are not candidates. The transport
  // therefore goes on holding Encore although the project no longer has it.
  EXPECT_EQ(held(), encore);
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
  EXPECT_TRUE(warnings("kiv_desktop::setlists").empty());
}

TEST_F(SetlistCommands, DeletingASetlistThatIsNotLoadedLeavesTheTransportAlone) {
  open_folder();
  EXPECT_EQ(ok("setlist_delete", "{\"setlist\":\"" + id_text(0x30) + "\"}"), "null");
  EXPECT_FALSE(exists("practice/drills.json"));
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
  EXPECT_EQ(held(), library.main);
}

// The delete is done and saved before the transport is asked to load another setlist. A refusal at
// that point cannot undo it, so it goes to the log and not into the answer.
TEST_F(SetlistCommands, ASelectionRefusedAfterADeleteIsAWarningAndTheDeleteStillSucceeds) {
  open_folder();
  ASSERT_TRUE(state().playback->play().has_value());
  // Starting playback may queue events of its own, which would otherwise mix with those of the
  // delete.
  drain();
  EXPECT_EQ(ok("setlist_delete", main_args()), "null");
  // This has to be an ASSERT: the check after it takes element 0 of the matching log records,
  // which must exist.
  ASSERT_EQ(warnings("kiv_desktop::setlists"),
            std::vector<std::string>{"no setlist could be selected after a delete"});
  EXPECT_EQ(log->with_message("no setlist could be selected after a delete")[0].field("error"),
            "load_setlist is not valid while playing");
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
}

TEST_F(SetlistCommands, SelectLoadsTheSetlistInShowModeTooButNotWhileASongPlays) {
  open_folder();
  ASSERT_EQ(ok("set_mode", R"({"mode":"show"})"), "null");
  drain();
  EXPECT_EQ(ok("setlist_select", "{\"setlist\":\"" + id_text(0x20) + "\"}"), "null");
  EXPECT_EQ(held(), encore);
  EXPECT_EQ(selected(), library.charlie);
  EXPECT_EQ(drain_names(), (std::vector<std::string>{"SetlistSelected", "SongSelected", "PreloadCompleted"}));

  // An unknown id gets a different answer here from the one the edit commands give, which is "that
  // setlist is not in this show".
  EXPECT_EQ(refused("setlist_select", "{\"setlist\":\"" + id_text(0x77) + "\"}"), "no setlist is loaded");
  ASSERT_TRUE(state().playback->play().has_value());
  drain();
  EXPECT_EQ(refused("setlist_select", main_args()), "load_setlist is not valid while playing");
  EXPECT_EQ(held(), encore);
  EXPECT_TRUE(drain().empty()) << "no CommandRejected: the engine is not asked";
}

// Main already has a line for song 2, so this also shows that a song may stand in a setlist twice,
// each line under its own id.
TEST_F(SetlistCommands, AddSongAppendsALineAndTheLoadedSetlistsQueueTakesIt) {
  open_folder();
  const auto answer = ok("setlist_add_song", main_args(",\"song\":\"" + id_text(0x02) + "\""));
  const auto line = answer.substr(1, 36);
  auto expected = main_file({{0x11, 1}, {0x12, 2}, {0x13, 3}});
  expected.insert(expected.rfind("\n  ]"), ",\n    {\n      \"id\": \"" + line + "\",\n      \"song\": \"" +
                                               id_text(0x02) + "\"\n    }");
  EXPECT_EQ(read("setlists/main.json"), expected);
  // There is no SongSelected because the selected song keeps its place in the queue. Compare the
  // move test below, where its index changes and the event is sent.
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
  EXPECT_EQ(state().playback->snapshot().length, 4u);
  EXPECT_EQ(selected(), library.alpha) << "the selected song keeps its line";

  // A song the library does not hold: the line is added all the same.
  const auto stranger = ok("setlist_add_song", main_args(",\"song\":\"" + id_text(0x99) + "\""));
  EXPECT_EQ(stranger.size(), 38u);
  EXPECT_EQ(reopened().setlists.at(library.main).entries.back().song, fixtures::id<kiv_shared::SongId>(0x99));
}

// The target counts places after the move. Taking 0x11 out of 11, 12, 13 leaves 12, 13, and
// putting it at 2 gives 12, 13, 11. Read as a place in the old order, 2 would put it before 13
// instead.
TEST_F(SetlistCommands, MoveEntryPutsTheLineAtItsPlaceInTheFinishedOrder) {
  open_folder();
  struct Case {
    unsigned entry;
    std::string to;
    std::string answer;  // "null" or the refusal
    std::vector<std::pair<unsigned, unsigned>> lines;
  };
  // Each case starts from the order the one before it left, so the second undoes the first. Valid
  // targets for three lines are 0 to 2. The case of 0x77 to 99 is wrong in both ways and shows
  // that the line is looked up before the position is checked.
  const Case cases[] = {
      {0x11, "2", "null", {{0x12, 2}, {0x13, 3}, {0x11, 1}}},
      {0x11, "0", "null", {{0x11, 1}, {0x12, 2}, {0x13, 3}}},
      {0x12, "1", "null", {{0x11, 1}, {0x12, 2}, {0x13, 3}}},  // its own place: written all the same
      {0x12, "3", "position 3 is past the end of the setlist (3 lines)", {{0x11, 1}, {0x12, 2}, {0x13, 3}}},
      {0x77, "99", "that line is not in this setlist", {{0x11, 1}, {0x12, 2}, {0x13, 3}}},
      {0x32, "0", "that line is not in this setlist", {{0x11, 1}, {0x12, 2}, {0x13, 3}}},
  };
  for (const auto& c : cases) {
    // With the file removed first, its presence afterwards proves that this very call wrote it,
    // even when the order did not change. The project in memory is unaffected, so a later save can
    // write the file in full.
    std::filesystem::remove(root() / "setlists" / "main.json");
    const auto answer = call("setlist_move_entry", entry_args(0x10, c.entry, ",\"to\":" + c.to));
    EXPECT_EQ(answer ? *answer : answer.error(), c.answer) << c.entry << " to " << c.to;
    if (c.answer == "null") {
      EXPECT_EQ(read("setlists/main.json"), main_file({c.lines[0], c.lines[1], c.lines[2]}))
          << c.entry << " to " << c.to;
      // Just the first event is compared, since moving a line of the loaded setlist can add a
      // SongSelected after it. The call still empties the queue for the next case.
      EXPECT_EQ(drain_names().front(), "ProjectChanged");
    } else {
      EXPECT_FALSE(exists("setlists/main.json")) << "a refused move writes nothing";
      EXPECT_TRUE(drain().empty());
    }
  }
  // Invalid forms of "to" never reach the body.
  for (const char* to : {"1.0", "-1", "\"1\"", "null"}) {
    // Only the start of the message is compared; it names the argument and the command, and the
    // rest describes the form that was sent.
    const auto answer = refused("setlist_move_entry", entry_args(0x10, 0x11, std::string(",\"to\":") + to));
    EXPECT_TRUE(answer.starts_with("invalid args `to` for command `setlist_move_entry`: ")) << answer;
  }
}

TEST_F(SetlistCommands, AMoveOfTheLoadedSetlistReachesTheQueueAndKeepsTheSelectedSong) {
  open_folder();
  ASSERT_TRUE(state().playback->select_song_at(1).has_value());  // Bravo
  drain();
  // Bravo stands at index 1 and its line moves to 0. The selection follows the song and not the
  // index, so Bravo stays selected and its index becomes 0.
  EXPECT_EQ(ok("setlist_move_entry", entry_args(0x10, 0x12, ",\"to\":0")), "null");
  EXPECT_EQ(drain_names(), (std::vector<std::string>{"ProjectChanged", "SongSelected"}));
  EXPECT_EQ(selected(), library.bravo);
  EXPECT_EQ(state().playback->snapshot().index, 0u);
  // Kept last, because reading the queue moves the selection.
  EXPECT_EQ(queue(), (std::vector<std::string>{id_text(2), id_text(1), id_text(3)}));
}

TEST_F(SetlistCommands, RemoveEntryAnswersTheLinesSongOrNullForAnExercise) {
  open_folder();
  // Removal looks among the exercises as well as the lines. An exercise leaves no song to answer,
  // hence null.
  EXPECT_EQ(ok("setlist_remove_entry", entry_args(0x30, 0x32)), "null");
  auto drills_doc = read("practice/drills.json");
  EXPECT_NE(drills_doc.find(id_text(0x31)), std::string::npos) << "the line stays";
  EXPECT_EQ(drills_doc.find(id_text(0x32)), std::string::npos) << "its exercise went";

  EXPECT_EQ(ok("setlist_remove_entry", entry_args(0x10, 0x12)), string_json(id_text(0x02)));
  EXPECT_EQ(read("setlists/main.json"), main_file({{0x11, 1}, {0x13, 3}}));
  EXPECT_EQ(state().playback->snapshot().length, 2u);
  // The same call a second time: the line is already gone, so repeating a removal is refused and
  // does not pass as a success.
  EXPECT_EQ(refused("setlist_remove_entry", entry_args(0x10, 0x12)), "that line is not in this setlist");
  EXPECT_EQ(refused("setlist_remove_entry", entry_args(0x77, 0x11)), "that setlist is not in this show");
}

TEST_F(SetlistCommands, DuplicateEntryPutsACopyRightAfterTheLineAndRefusesAnExercise) {
  open_folder();
  const auto answer = ok("setlist_duplicate_entry", entry_args(0x10, 0x11));
  const auto copy = answer.substr(1, 36);
  const auto project = reopened();
  const auto& lines = project.setlists.at(library.main).entries;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].id.to_string(), copy);
  EXPECT_EQ(lines[1].song, library.alpha);
  EXPECT_EQ(state().playback->snapshot().length, 4u);
  // Unlike removal, this command looks at the setlist's lines alone, so the id of an exercise
  // counts as not found.
  EXPECT_EQ(refused("setlist_duplicate_entry", entry_args(0x30, 0x32)), "that line is not in this setlist");
}

TEST_F(SetlistCommands, ColourAndNotesChangeOnlyTheirLineAndAreStoredAsSent) {
  open_folder();
  EXPECT_EQ(ok("setlist_set_entry_color", entry_args(0x10, 0x12, R"(,"color":"grey")")), "null");
  // Inside the raw string, \n and \" are JSON escapes. The stored note therefore has a real line
  // break and real quotes, and the file shows them escaped again.
  EXPECT_EQ(ok("setlist_set_entry_notes", entry_args(0x10, 0x12, R"(,"notes":" capo 2\n\"slow\" ")")),
            "null");
  const std::string line_12 =
      "    {\n      \"id\": \"" + id_text(0x12) + "\",\n      \"song\": \"" + id_text(0x02) +
      "\",\n      \"color\": \"grey\",\n      \"notes\": \" capo 2\\n\\\"slow\\\" \"\n    }";
  auto expected = main_file({{0x11, 1}, {0x12, 2}, {0x13, 3}});
  const std::string plain_12 =
      "    {\n      \"id\": \"" + id_text(0x12) + "\",\n      \"song\": \"" + id_text(0x02) + "\"\n    }";
  expected.replace(expected.find(plain_12), plain_12.size(), line_12);
  EXPECT_EQ(read("setlists/main.json"), expected);
  EXPECT_EQ(drain_names(), (std::vector<std::string>{"ProjectChanged", "ProjectChanged"}));

  // Null, or no member at all, clears the colour; "gray" never reaches the body.
  for (const std::string more : {R"(,"color":"red")", R"(,"color":null)", R"(,"color":"blue")", ""}) {
    EXPECT_EQ(ok("setlist_set_entry_color", entry_args(0x10, 0x12, more)), "null");
  }
  // The loop ends with blue and then a call without the member, so the state read back shows that
  // leaving the member out cleared blue.
  EXPECT_FALSE(reopened().setlists.at(library.main).entries[1].color.has_value());
  EXPECT_EQ(
      refused("setlist_set_entry_color", entry_args(0x10, 0x12, R"(,"color":"gray")")),
      "invalid args `color` for command `setlist_set_entry_color`: unknown variant `gray`, expected one of "
      "`red`, `orange`, `yellow`, `green`, `blue`, `purple`, `grey`");
  EXPECT_EQ(refused("setlist_set_entry_color", entry_args(0x30, 0x32, R"(,"color":"red")")),
            "that line is not in this setlist");
  EXPECT_EQ(refused("setlist_set_entry_notes", entry_args(0x30, 0x32, R"(,"notes":"x")")),
            "that line is not in this setlist");
}

// All the arguments are valid, so Show Mode is the one ground for refusal. Selecting a setlist is
// absent from the list because it stays allowed in this mode.
TEST_F(SetlistCommands, InShowModeEveryEditAnswersItsLabelAndChangesNothing) {
  open_folder();
  ASSERT_EQ(ok("set_mode", R"({"mode":"show"})"), "null");
  const auto before = reopened();
  drain();
  struct Case {
    std::string command;
    std::string args;
    std::string label;
  };
  const Case cases[] = {
      {"setlist_create", R"({"name":"x"})", "create setlist"},
      {"setlist_rename", main_args(R"(,"name":"x")"), "rename setlist"},
      {"setlist_duplicate", main_args(), "duplicate setlist"},
      {"setlist_delete", main_args(), "delete setlist"},
      {"setlist_add_song", main_args(",\"song\":\"" + id_text(1) + "\""), "add to setlist"},
      {"setlist_move_entry", entry_args(0x10, 0x11, ",\"to\":1"), "reorder setlist"},
      {"setlist_remove_entry", entry_args(0x10, 0x11), "remove setlist line"},
      {"setlist_duplicate_entry", entry_args(0x10, 0x11), "duplicate setlist line"},
      {"setlist_set_entry_color", entry_args(0x10, 0x11, R"(,"color":"red")"), "color setlist line"},
      {"setlist_set_entry_notes", entry_args(0x10, 0x11, R"(,"notes":"x")"), "annotate setlist line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused(c.command, c.args), c.label + " is locked because Show Mode is active");
  }
  EXPECT_TRUE(drain().empty());
  // Compares the whole project as reopened from disk, so a change to any setlist would show, not
  // just one to Main.
  EXPECT_EQ(reopened(), before);
  EXPECT_EQ(log->with_message("refused: Show Mode is active").size(), std::size(cases));
}

// No folder is opened here, which is what leaves the commands without a project. The arguments are
// well formed, so the answer comes from the command itself and not from argument parsing.
TEST_F(SetlistCommands, WithoutALibraryEveryEditAnswersNoProjectIsOpen) {
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"setlist_create", R"({"name":"x"})"},
           {"setlist_rename", main_args(R"(,"name":"x")")},
           {"setlist_duplicate", main_args()},
           {"setlist_delete", main_args()},
           {"setlist_add_song", main_args(",\"song\":\"" + id_text(1) + "\"")},
           {"setlist_move_entry", entry_args(0x10, 0x11, ",\"to\":1")},
           {"setlist_remove_entry", entry_args(0x10, 0x11)},
           {"setlist_duplicate_entry", entry_args(0x10, 0x11)},
           {"setlist_set_entry_color", entry_args(0x10, 0x11, R"(,"color":"red")")},
           {"setlist_set_entry_notes", entry_args(0x10, 0x11, R"(,"notes":"x")")},
       }) {
    EXPECT_EQ(refused(command, args), "no project is open") << command;
  }
  EXPECT_EQ(refused("setlist_select", main_args()), "no setlist is loaded");
}

// The edit and the transport part ways here: the file has two lines while the queue still has
// three. The edit is saved first and stands; the refused resync is only logged.
TEST_F(SetlistCommands, ARefusedNewOrderIsAWarningAndTheEditStillAnswers) {
  open_folder();
  ASSERT_TRUE(state().playback->play().has_value());  // Alpha plays
  drain();
  // The line of the song that plays goes: the transport refuses the new order while it plays.
  EXPECT_EQ(ok("setlist_remove_entry", entry_args(0x10, 0x11)), string_json(id_text(0x01)));
  ASSERT_EQ(warnings("kiv_desktop::setlists"),
            std::vector<std::string>{"the transport could not take the new set order"});
  EXPECT_EQ(log->with_message("the transport could not take the new set order")[0].field("error"),
            "resync_setlist is not valid while playing");
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
  EXPECT_EQ(read("setlists/main.json"), main_file({{0x12, 2}, {0x13, 3}}));
  EXPECT_EQ(state().playback->snapshot().length, 3u) << "the queue stays as it was";
}

// Every flush fails while this lives: no document can be saved.
class FailingSaves {
 public:
  FailingSaves() {
    // The exchange returns the hook that was in place, which is kept for the destructor to put
    // back.
    previous_ = kiv_project::test_hooks::exchange_fsync([](int) {
      // Follows the convention of fsync: -1 as the result, with the cause in errno.
      errno = EIO;
      return -1;
    });
  }
  // Runs however the scope is left, so the failing hook cannot reach later tests in the same
  // process.
  ~FailingSaves() { kiv_project::test_hooks::exchange_fsync(previous_); }

 private:
  kiv_project::test_hooks::FsyncFn previous_;
};

TEST_F(SetlistCommands, AFailedSaveAnswersSuccessKeepsTheEditAndTheNextSaveWritesTheWholeSetlist) {
  open_folder();
  const auto before = read("setlists/main.json");
  {
    // The block limits the failure to these two edits; saving works again for the colour change at
    // the end.
    FailingSaves failing;
    EXPECT_EQ(ok("setlist_set_entry_notes", entry_args(0x10, 0x11, R"(,"notes":"first")")), "null");
    EXPECT_EQ(ok("setlist_move_entry", entry_args(0x10, 0x13, ",\"to\":0")), "null");
  }
  const auto events = drain();
  std::vector<std::string> names;
  for (const auto& e : events) {
    // The move acts on the loaded setlist and so may bring selection events with it. They are left
    // out to compare just the change and save events.
    if (!std::holds_alternative<kiv_events::SetlistSelected>(e) &&
        !std::holds_alternative<kiv_events::SongSelected>(e))
      names.push_back(std::string(kiv_events::event_name(e)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ProjectChanged", "ProjectSaveFailed", "ProjectChanged",
                                             "ProjectSaveFailed"}));
  // The index is into the unfiltered list: the notes edit comes first, with its change at 0 and
  // its failed save at 1. If another kind of event stood there, std::get would throw and the test
  // would fail.
  const auto failed = std::get<kiv_events::ProjectSaveFailed>(events[1]);
  EXPECT_TRUE(failed.reason.starts_with("could not save main.json: ")) << failed.reason;
  EXPECT_EQ(read("setlists/main.json"), before) << "a failed save leaves the previous file whole";
  EXPECT_EQ(log->with_message("auto-save failed").size(), 2u);
  {
    auto access = state().project->lock();
    // The move put 0x13 in front, giving 13, 11, 12, so the line with the note is now at index 1.
    EXPECT_EQ(access->project.setlists.at(library.main).entries[1].notes, "first") << "kept in memory";
  }

  // The next successful save of the setlist writes both changes.
  EXPECT_EQ(ok("setlist_set_entry_color", entry_args(0x10, 0x12, R"(,"color":"red")")), "null");
  const auto project = reopened();
  const auto& lines = project.setlists.at(library.main).entries;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].id, fixtures::id<kiv_shared::SetlistEntryId>(0x13));
  EXPECT_EQ(lines[1].notes, "first");
  EXPECT_EQ(lines[2].color, kiv_core::ColorLabel::Red);
}

}  // namespace
}  // namespace kiv_desktop
