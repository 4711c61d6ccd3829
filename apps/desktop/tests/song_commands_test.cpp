// The song commands, driven through the dispatcher on a real library folder: their answers, their
// events in order, the song's documents afterwards byte for byte, their refusals, what the
// transport and the audio engine hear, and a removed song that stays removed.
#include <gtest/gtest.h>

#include "apps/desktop/tests/library_folder.hpp"
#include "core/null_audio_engine.hpp"
#include "desktop/commands/songs.hpp"
#include "project/atomic_write.hpp"

namespace kiv_desktop {
namespace {

using desktop_testing::id_text;

// The silent engine, remembering every level trim it is handed.
class LevelSpyEngine final : public kiv_core::NullAudioEngine {
 public:
  // Levels stand in the order they were handed over. Tests empty the list before the step they
  // measure, because earlier steps may have added to it.
  std::vector<float> levels;

  void set_song_level(float level) override { levels.push_back(level); }
};

// Alpha's metadata.json with its pins and markers sections as given (each the text after the key).
std::string alpha_file(std::string_view name = "Alpha", std::string_view artist = "",
                       std::string_view markers = "[]", std::string_view pins = "[]",
                       std::string_view measured = "\"duration\": 480000,\n  \"sampleRate\": 48000",
                       std::string_view level = "1.0") {
  // The expected file is spelled out by hand and not produced by the program's own writer, so a
  // change in key order, layout or the final line feed shows up. The arguments are pasted in
  // unchanged: a quote inside a name must already be escaped by the caller.
  return "{\n  \"schemaVersion\": 1,\n  \"id\": \"" + id_text(0x01) + "\",\n  \"name\": \"" +
         std::string(name) + "\",\n  \"artist\": \"" + std::string(artist) +
         "\",\n  \"audio\": {\n    \"backing\": {\n      \"id\": \"" + id_text(0x41) +
         "\",\n      \"path\": \"assets/backing.wav\",\n      \"importedAt\": 1000\n    }\n  },\n  "
         "\"assets\": [],\n"
         "  \"markers\": " +
         std::string(markers) + ",\n  \"pins\": " + std::string(pins) + ",\n  \"timeline\": [],\n  " +
         std::string(measured) + ",\n  \"level\": " + std::string(level) + ",\n  \"favorite\": false\n}\n";
}

// One element of a pins or markers list, indented as it stands in the file. The remaining fields
// come in "rest" with their own indent and no line feed at the end.
std::string item(std::string_view id, std::uint64_t position, std::string_view rest) {
  return "    {\n      \"id\": \"" + std::string(id) +
         "\",\n      \"position\": " + std::to_string(position) + ",\n" + std::string(rest) + "\n    }";
}

// A comma follows every item but the last. An empty vector would give brackets on two lines, which
// is not how the file shows an empty list, so callers pass "[]" for that.
std::string list(const std::vector<std::string>& items) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) out += items[i] + (i + 1 < items.size() ? ",\n" : "\n");
  return out + "  ]";
}

// The answer is a JSON string: 36 characters of id and two quotes make 38. Any other length is
// recorded as a failure and yields an empty id, so the test goes on without cutting at a wrong
// place.
std::string id_of(const std::string& answer) {
  EXPECT_EQ(answer.size(), 38u) << answer;
  return answer.size() == 38 ? answer.substr(1, 36) : std::string();
}

class SongCommands : public desktop_testing::LibraryFolder {
 public:
  // The spy already exists here, since members are initialised before the constructor's body runs.
  // The lambda holds its own shared pointer to the same object, so the engine the program starts
  // is the one the tests look into.
  SongCommands() {
    parts.start_audio_engine = [spy = spy] { return spy; };
  }
  // Builds a command's arguments for Alpha. Further fields go in "more" and must begin with a
  // comma, since they are pasted straight after the id.
  std::string alpha(std::string_view more = "") {
    return "{\"id\":\"" + id_text(0x01) + "\"" + std::string(more) + "}";
  }

  std::shared_ptr<LevelSpyEngine> spy = std::make_shared<LevelSpyEngine>();
};

TEST_F(SongCommands, UpdateStoresTheThreeTextsAsSentAndKeepsTheFolder) {
  open_folder();
  // All three texts are sent each time and replace what was there, so an empty one clears its
  // field. The name is emptied here, yet the paths below are still songs/alpha: the folder does
  // not follow the name.
  EXPECT_EQ(ok("song_update", alpha(R"(,"name":"","artist":" The \"Band\" ","notes":"capo 2\n")")), "null");
  EXPECT_EQ(read("songs/alpha/metadata.json"), alpha_file("", " The \\\"Band\\\" "));
  EXPECT_EQ(read("songs/alpha/notes.md"), "capo 2\n");
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
  // Empty notes remove the notes file.
  EXPECT_EQ(ok("song_update", alpha(R"(,"name":"Alpha","artist":"","notes":"")")), "null");
  EXPECT_FALSE(exists("songs/alpha/notes.md"));
  EXPECT_EQ(read("songs/alpha/metadata.json"), alpha_file());
  EXPECT_EQ(refused("song_update", "{\"id\":\"" + id_text(0x77) + R"(","name":"","artist":"","notes":""})"),
            "that song is not in this show");
}

// The pins arrive as b at 96000, a at 48000 and c at 96000, and are stored as a, b, c. Changing
// b's text must not move it behind c.
TEST_F(SongCommands, PinsStayInPositionOrderAndEqualPositionsInOrderOfArrival) {
  open_folder();
  const auto b = id_of(ok("song_pin_add", alpha(R"(,"position":96000,"text":"b")")));
  const auto a = id_of(ok("song_pin_add", alpha(R"(,"position":48000,"text":"a")")));
  const auto c = id_of(ok("song_pin_add", alpha(R"(,"position":96000,"text":" c ")")));
  EXPECT_EQ(ok("song_pin_set_text", alpha(",\"pin\":\"" + b + R"(","text":"")")), "null");
  EXPECT_EQ(read("songs/alpha/metadata.json"),
            alpha_file("Alpha", "", "[]",
                       list({item(a, 48000, "      \"text\": \"a\""), item(b, 96000, "      \"text\": \"\""),
                             item(c, 96000, "      \"text\": \" c \"")})));
  EXPECT_EQ(ok("song_pin_remove", alpha(",\"pin\":\"" + a + "\"")), "null");
  // Three additions, one change of text and one removal make five announcements. Draining also
  // empties the queue, so the count further down starts from nothing.
  EXPECT_EQ(drain_names(), std::vector<std::string>(5, "ProjectChanged"));

  // A pin the song does not have: the song is written and announced all the same, then refused.
  std::filesystem::remove(root() / "songs/alpha/metadata.json");
  EXPECT_EQ(refused("song_pin_remove", alpha(",\"pin\":\"" + a + "\"")), "that pin is not on this song");
  EXPECT_EQ(refused("song_pin_set_text", alpha(",\"pin\":\"" + a + R"(","text":"x")")),
            "that pin is not on this song");
  EXPECT_EQ(drain_names(), (std::vector<std::string>{"ProjectChanged", "ProjectChanged"}));
  // The file was deleted before the refusals, so finding it again, with b and c in it, proves that
  // the song was written although the command was refused.
  EXPECT_EQ(
      read("songs/alpha/metadata.json"),
      alpha_file("Alpha", "", "[]",
                 list({item(b, 96000, "      \"text\": \"\""), item(c, 96000, "      \"text\": \" c \"")})));
}

TEST_F(SongCommands, AMarkersLabelIsTrimmedOrElseItsKindsDefault) {
  open_folder();
  struct Case {
    std::string kind;
    std::string label;  // as JSON text
    std::string stored;
  };
  // The label falls back to the kind's default only when trimming leaves nothing. For "other" that
  // default is "Marker", so it is not simply the kind's name with a capital.
  const Case cases[] = {
      {"chorus", R"("  ")", "Chorus"},
      {"chorus", R"(" Chorus 2 \t")", "Chorus 2"},
      {"other", R"("")", "Marker"},
      {"intro", R"("\u00a0Count in\u2003")", "Count in"},  // white space in the Unicode sense
      {"ending", R"("\u200bx")", "\u200bx"},               // a zero-width space is no white space
  };
  for (const auto& c : cases) {
    const auto id = id_of(
        ok("song_marker_add", alpha(",\"position\":0,\"kind\":\"" + c.kind + "\",\"label\":" + c.label)));
    // The lock is taken after the command and let go at the end of each turn, so it is not held
    // while the next command runs.
    auto access = state().project->lock();
    const auto& markers = access->project.find_song(library.alpha)->song.markers.entries;
    // Every marker is added at position 0, and a new one goes after its equals, so the last entry
    // is the one just added.
    EXPECT_EQ(markers.back().id.to_string(), id);
    EXPECT_EQ(markers.back().label, c.stored) << c.label;
    EXPECT_EQ(kiv_core::kMarkerKindNames[static_cast<std::size_t>(markers.back().kind)], c.kind);
  }
}

TEST_F(SongCommands, MarkersAreEditedMovedAfterTheirEqualsAndRemoved) {
  open_folder();
  const auto verse = id_of(ok("song_marker_add", alpha(R"(,"position":48000,"kind":"verse","label":"V1")")));
  const auto solo = id_of(ok("song_marker_add", alpha(R"(,"position":96000,"kind":"solo","label":"")")));
  // A blank label falls back to the default of the new kind, so V1 becomes "Bridge", not "Verse".
  EXPECT_EQ(ok("song_marker_edit", alpha(",\"marker\":\"" + verse + R"(","kind":"bridge","label":" ")")),
            "null");
  // Moved onto the solo's position it goes after the solo; past the song's end it is kept as sent.
  EXPECT_EQ(ok("song_marker_move", alpha(",\"marker\":\"" + verse + R"(","position":96000)")), "null");
  EXPECT_EQ(
      read("songs/alpha/metadata.json"),
      alpha_file("Alpha", "",
                 list({item(solo, 96000, "      \"kind\": \"solo\",\n      \"label\": \"Solo\""),
                       item(verse, 96000, "      \"kind\": \"bridge\",\n      \"label\": \"Bridge\"")})));
  // This is 2^64 - 1, the largest unsigned 64-bit number. A double cannot hold it exactly, so
  // finding every digit in the file shows that the position was handled as an integer all the way.
  EXPECT_EQ(ok("song_marker_move", alpha(",\"marker\":\"" + solo + R"(","position":18446744073709551615)")),
            "null");
  EXPECT_EQ(ok("song_marker_remove", alpha(",\"marker\":\"" + verse + "\"")), "null");
  EXPECT_EQ(read("songs/alpha/metadata.json"),
            alpha_file("Alpha", "",
                       list({item(solo, 18446744073709551615ull,
                                  "      \"kind\": \"solo\",\n      \"label\": \"Solo\"")})));
  drain();
  // Verse has just been removed, so its id is well formed but unknown. One set of arguments serves
  // all three commands, since fields that a command does not use are ignored.
  for (const char* command : {"song_marker_remove", "song_marker_move", "song_marker_edit"}) {
    const std::string more = ",\"marker\":\"" + verse + R"(","position":1,"kind":"solo","label":"x")";
    EXPECT_EQ(refused(command, alpha(more)), "that marker is not on this song") << command;
  }
  // A refusal for an unknown marker still announces the project once per command, as it does for
  // pins.
  EXPECT_EQ(drain_names(), std::vector<std::string>(3, "ProjectChanged"));
  // A fractional position and a capitalised kind fail while the arguments are read, before any
  // marker is made.
  for (const char* bad :
       {R"(,"position":12.5,"kind":"solo","label":"")", R"(,"position":1,"kind":"Verse","label":"")"}) {
    EXPECT_TRUE(refused("song_marker_add", alpha(bad)).starts_with("invalid args `")) << bad;
  }
}

TEST_F(SongCommands, ClearingTheBackingTrackForgetsItsMeasureAndLeavesTheFileWhereItIs) {
  fixtures::put(root() / "songs/alpha/assets/backing.wav", "RIFF");
  open_folder();
  // A role without audio is no error: the song is written and reopened all the same.
  EXPECT_EQ(ok("song_clear_audio", alpha(R"(,"role":"click")")), "null");
  EXPECT_EQ(read("songs/alpha/metadata.json"), alpha_file());
  EXPECT_EQ(ok("song_clear_audio", alpha(R"(,"role":"backing")")), "null");
  // The expected text is made in two steps: duration and sampleRate become null, then everything
  // from "audio" up to "assets" is cut out and replaced by an empty object. That stretch includes
  // the line break and indent before "assets", so the replacement has to bring them back.
  std::string expected = alpha_file("Alpha", "", "[]", "[]", "\"duration\": null,\n  \"sampleRate\": null");
  const std::string audio = expected.substr(expected.find("\"audio\": {"),
                                            expected.find("\"assets\"") - expected.find("\"audio\": {"));
  expected.replace(expected.find(audio), audio.size(), "\"audio\": {},\n  ");
  EXPECT_EQ(read("songs/alpha/metadata.json"), expected);
  EXPECT_EQ(read("songs/alpha/assets/backing.wav"), "RIFF");
  // Alpha is the loaded song: it is opened again from its files, in place.
  const auto names = drain_names();
  // Only the first event is fixed: the edit is announced before whatever the reopening of the song
  // brings.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "ProjectChanged");
  EXPECT_EQ(selected(), library.alpha);
  EXPECT_TRUE(refused("song_clear_audio", alpha(R"(,"role":"drums")")).starts_with("invalid args `role`"));
}

TEST_F(SongCommands, TheLevelIsClampedWhenStoredAndHeardAtOnceOnTheLoadedSongEvenInShowMode) {
  open_folder();
  ASSERT_EQ(ok("set_mode", R"({"mode":"show"})"), "null");
  drain();
  struct Case {
    std::string sent;
    std::string stored;
    float heard;
  };
  // The file keeps the level within 0 and 1: 1.5 is stored as 1.0 and -0.2 as 0.0, and a whole
  // number is written with its decimal. The third column is what the engine receives, which is not
  // limited.
  const Case cases[] = {
      {"1.5", "1.0", 1.5f}, {"-0.2", "0.0", -0.2f}, {"1", "1.0", 1.0f}, {"0.25", "0.25", 0.25f}};
  for (const auto& c : cases) {
    spy->levels.clear();
    EXPECT_EQ(ok("song_set_level", alpha(",\"level\":" + c.sent)), "null");
    EXPECT_EQ(
        read("songs/alpha/metadata.json"),
        alpha_file("Alpha", "", "[]", "[]", "\"duration\": 480000,\n  \"sampleRate\": 48000", c.stored));
    // The engine clamps the level itself: it is handed as sent.
    EXPECT_EQ(spy->levels, std::vector<float>{c.heard}) << c.sent;
  }
  EXPECT_EQ(drain_names(), std::vector<std::string>(4, "ProjectChanged"));

  // Bravo is not the transport's song: stored, not handed to the engine.
  spy->levels.clear();
  EXPECT_EQ(ok("song_set_level", "{\"id\":\"" + id_text(0x02) + "\",\"level\":0.5}"), "null");
  // The level of a song that is not loaded must not change what is being heard.
  EXPECT_TRUE(spy->levels.empty());
  // The value is read back from disk. It can be compared exactly because 0.5 has an exact binary
  // form.
  EXPECT_EQ(reopened().songs.at(library.bravo).song.level, 0.5f);
  EXPECT_EQ(refused("song_set_level", alpha(R"(,"level":"0.5")")),
            "invalid args `level` for command `song_set_level`: invalid type: string \"0.5\", expected f32");
  EXPECT_EQ(refused("song_set_level", "{\"id\":\"" + id_text(0x77) + "\",\"level\":0.5}"),
            "that song is not in this show");
}

TEST_F(SongCommands, RemoveAnswersTheLinesThatWentAndTheSongStaysGoneAfterReopening) {
  // Alpha gets a second line, in Encore, before the library is opened, so that the removal has to
  // reach a setlist that is not the loaded one.
  library.project.setlists.at(encore).entries.push_back(kiv_core::SetlistEntry{
      fixtures::id<kiv_shared::SetlistEntryId>(0x22), library.alpha, std::nullopt, "", {}});
  fixtures::put(root() / "songs/alpha/assets/backing.wav", "RIFF");
  open_folder();
  const auto encore_file = read("setlists/encore.json");

  // Alpha: a line of Main, one of Encore and one of the practice setlist Drills.
  EXPECT_EQ(ok("song_remove", alpha()), "3");
  EXPECT_EQ(read("setlists/encore.json"),
            "{\n  \"schemaVersion\": 1,\n  \"id\": \"" + id_text(0x20) +
                "\",\n  \"name\": \"Encore\",\n  \"entries\": [\n    {\n      \"id\": \"" + id_text(0x21) +
                "\",\n      \"song\": \"" + id_text(0x03) + "\"\n    }\n  ]\n}\n");
  EXPECT_NE(read("setlists/encore.json"), encore_file);
  EXPECT_EQ(read("practice/drills.json").find(id_text(0x31)), std::string::npos);
  // Its folder went aside whole, out of the folders an opening reads.
  EXPECT_FALSE(exists("songs/alpha"));
  EXPECT_EQ(read("removed-songs/alpha/assets/backing.wav"), "RIFF");
  EXPECT_TRUE(exists("removed-songs/alpha/metadata.json"));
  const auto project = reopened();
  EXPECT_FALSE(project.songs.contains(library.alpha));
  // The reopened project is built from the files alone. Two of the three songs remain, and an
  // empty list of problems shows that no setlist still points at the one that went.
  EXPECT_EQ(project.songs.size(), 2u);
  EXPECT_TRUE(project.problems.empty());
  // The loaded setlist lost its selected line: the transport takes the new order.
  EXPECT_EQ(drain_names(), (std::vector<std::string>{"ProjectChanged", "SongSelected", "PreloadCompleted"}));
  EXPECT_EQ(selected(), library.bravo);
  EXPECT_EQ(state().playback->snapshot().length, 2u);

  // A song on no line answers 0 and leaves the transport alone.
  EXPECT_EQ(ok("song_remove", "{\"id\":\"" + id_text(0x02) + "\"}"), "1");
  drain();
  // The song is added through the project and not by a command, and it is put on no setlist.
  // Draining afterwards keeps its own announcement out of the check below.
  auto lonely = kiv_core::Song::create("Lonely");
  ASSERT_TRUE(state().project->add_song(fixtures::path("lonely"), lonely).has_value());
  drain();
  EXPECT_EQ(ok("song_remove", "{\"id\":\"" + lonely.id.to_string() + "\"}"), "0");
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
  EXPECT_TRUE(exists("removed-songs/lonely/metadata.json"));
  // A second removal finds no song, so it is refused and does not answer 0.
  EXPECT_EQ(refused("song_remove", alpha()), "that song is not in this show");
}

TEST_F(SongCommands, RemovingThePlayingSongTakesItsLinesAndItPlaysOnWithAWarning) {
  open_folder();
  ASSERT_TRUE(state().playback->play().has_value());  // Alpha plays
  drain();
  // Two lines go here, not three: Encore has no line for Alpha in this test, which leaves the ones
  // in Main and Drills.
  EXPECT_EQ(ok("song_remove", alpha()), "2");
  // The setlists change at once, but the transport refuses a new order while it plays. The command
  // still answers success, the refusal becomes a warning, and the transport keeps Alpha with no
  // SongSelected event.
  ASSERT_EQ(warnings("kiv_desktop::songs"),
            std::vector<std::string>{"the transport could not take the new set order"});
  EXPECT_EQ(log->with_message("the transport could not take the new set order")[0].field("error"),
            "resync_setlist is not valid while playing");
  EXPECT_EQ(state().playback->snapshot().context, kiv_shared::TransportContext::Playing);
  EXPECT_EQ(selected(), library.alpha);
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});
}

TEST_F(SongCommands, InShowModeEveryEditButTheLevelAnswersItsLabelAndChangesNothing) {
  open_folder();
  ASSERT_EQ(ok("set_mode", R"({"mode":"show"})"), "null");
  const auto before = reopened();
  drain();
  // Alpha has no pins or markers, so these ids match nothing. Being told about Show Mode, and not
  // that the pin is unknown, proves that the mode is checked first.
  const std::string pin = ",\"pin\":\"" + id_text(0x60) + "\"";
  const std::string marker = ",\"marker\":\"" + id_text(0x61) + "\"";
  const std::pair<std::string, std::string> cases[] = {
      {"song_update", alpha(R"(,"name":"x","artist":"","notes":"")")},
      {"song_pin_add", alpha(R"(,"position":1,"text":"x")")},
      {"song_pin_set_text", alpha(pin + R"(,"text":"x")")},
      {"song_pin_remove", alpha(pin)},
      {"song_marker_add", alpha(R"(,"position":1,"kind":"solo","label":"")")},
      {"song_marker_edit", alpha(marker + R"(,"kind":"solo","label":"")")},
      {"song_marker_move", alpha(marker + R"(,"position":1)")},
      {"song_marker_remove", alpha(marker)},
      {"song_clear_audio", alpha(R"(,"role":"backing")")},
  };
  for (const auto& [command, args] : cases) {
    EXPECT_EQ(refused(command, args), "edit song is locked because Show Mode is active") << command;
  }
  EXPECT_EQ(refused("song_remove", alpha()), "remove song is locked because Show Mode is active");
  EXPECT_TRUE(drain().empty());
  // Both sides were read from the folder, so this compares what is on disk and not only the open
  // project.
  EXPECT_EQ(reopened(), before);
  // One log line for each of the nine edits in the table, and one more for song_remove, which
  // carries a label of its own.
  EXPECT_EQ(log->with_message("refused: Show Mode is active").size(), std::size(cases) + 1);
}

TEST_F(SongCommands, WithoutALibraryEveryEditAnswersNoProjectIsOpen) {
  // The folder is never opened in this test. The arguments are well formed, so the missing project
  // is the one thing left to refuse.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"song_update", alpha(R"(,"name":"x","artist":"","notes":"")")},
           {"song_pin_add", alpha(R"(,"position":1,"text":"x")")},
           {"song_marker_add", alpha(R"(,"position":1,"kind":"solo","label":"")")},
           {"song_clear_audio", alpha(R"(,"role":"backing")")},
           {"song_set_level", alpha(R"(,"level":1)")},
           {"song_remove", alpha()},
       }) {
    EXPECT_EQ(refused(command, args), "no project is open") << command;
  }
  EXPECT_EQ(require_library(state()), std::unexpected(std::string("the library is not open")));
}

TEST_F(SongCommands, AFailedSaveAnswersSuccessKeepsTheEditAndTheNextSaveWritesTheWholeSong) {
  open_folder();
  const auto before = read("songs/alpha/metadata.json");
  // fsync fails as it would on a faulty disk, for this one command alone; it is put back before
  // anything is checked.
  const auto previous = kiv_project::test_hooks::exchange_fsync([](int) {
    errno = EIO;
    return -1;
  });
  const auto pin = id_of(ok("song_pin_add", alpha(R"(,"position":5,"text":"breathe")")));
  kiv_project::test_hooks::exchange_fsync(previous);
  const auto events = drain();
  // The order matters: the edit is announced first and the failed save after it. The size is
  // asserted because both elements are indexed below.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<kiv_events::ProjectChanged>(events[0]));
  EXPECT_TRUE(std::get<kiv_events::ProjectSaveFailed>(events[1]).reason.starts_with(
      "could not save metadata.json: "));
  // The old file stays complete. The pin exists only in the open project at this point, although
  // the command answered with its id.
  EXPECT_EQ(read("songs/alpha/metadata.json"), before);

  // This update says nothing of pins, yet the pin at position 5 appears in the file: a save writes
  // the song as a whole, so it also makes up for the one that failed.
  EXPECT_EQ(ok("song_update", alpha(R"(,"name":"Alpha","artist":"A","notes":"")")), "null");
  EXPECT_EQ(read("songs/alpha/metadata.json"),
            alpha_file("Alpha", "A", "[]", list({item(pin, 5, "      \"text\": \"breathe\"")})));
}

}  // namespace
}  // namespace kiv_desktop
