/*
 * Pins down the saved form of the controller mapping: the exact text written, the forms accepted
 * when reading, and the message for each refusal. Some tests go through controllers.json in a
 * temporary folder, while others hand text straight to read_controllers_body through
 * read_document_text. Reading the body yields a list of bindings, and turning that list into a map
 * is a separate step, so repeated triggers are a matter of the whole mapping rather than of one
 * binding. Messages are compared word for word, including line and column, so a change of wording
 * or of position breaks these tests.
 */
#include "project/controllers.hpp"

#include <gtest/gtest.h>

#include "libs/project/tests/document_fixtures.hpp"
#include "shared/document.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
using namespace kiv_core;
using fixtures::put;
using fixtures::slurp;
namespace fs = std::filesystem;
namespace json = kiv_shared::json;

namespace {

std::string bindings_doc(std::string_view bindings) {
  return "{\n\"schemaVersion\": 1,\n\"bindings\": " + std::string(bindings) + "\n}";
}

// Text that is accepted gives "(read)", which matches no expected message, so a fault that slips
// through shows up as a failed comparison.
std::string refusal(const std::string& text) {
  auto r = kiv_shared::read_document_text(text, read_controllers_body);
  return r ? "(read)" : r.error().to_string();
}

constexpr std::string_view kPlay = R"({"type": "Play"})";

}  // namespace

TEST(ControllersDocument, WrittenInTriggerOrderAndReadBack) {
  // Filled out of order on purpose. The output goes by kind first (note, controlChange,
  // programChange), then by channel, then by number, so note 200 on channel 0 comes before note 36
  // on channel 1. Channel 16 and note 200 lie outside the MIDI ranges and are still written
  // unchanged.
  BindingMap map;
  map[MidiTrigger::program_change(0, 5)] = Panic{};
  map[MidiTrigger::note(1, 36)] = SetTrackVolume{TrackRole::Click, 0.5f};
  map[MidiTrigger::note(0, 200)] = SelectSongAt{3};
  map[MidiTrigger::control_change(16, 64)] = Play{};
  EXPECT_EQ(write_controllers_document(map), R"({
  "schemaVersion": 1,
  "bindings": [
    {
      "trigger": {
        "kind": "note",
        "channel": 0,
        "note": 200
      },
      "command": {
        "type": "SelectSongAt",
        "index": 3
      }
    },
    {
      "trigger": {
        "kind": "note",
        "channel": 1,
        "note": 36
      },
      "command": {
        "type": "SetTrackVolume",
        "role": "click",
        "level": 0.5
      }
    },
    {
      "trigger": {
        "kind": "controlChange",
        "channel": 16,
        "controller": 64
      },
      "command": {
        "type": "Play"
      }
    },
    {
      "trigger": {
        "kind": "programChange",
        "channel": 0,
        "program": 5
      },
      "command": {
        "type": "Panic"
      }
    }
  ]
}
)");
  teska_testing::TempDir dir;
  ASSERT_TRUE(write_controllers(dir.path(), map));
  EXPECT_EQ(read_controllers(dir.path()).value(), map);
  // Saving an empty map replaces the earlier file with an empty list; it does not delete the file.
  ASSERT_TRUE(write_controllers(dir.path(), {}));
  EXPECT_EQ(slurp(dir / "controllers.json"), "{\n  \"schemaVersion\": 1,\n  \"bindings\": []\n}\n");
}

TEST(ControllersDocument, NothingThereIsAnEmptyMapAndFailuresNameTheFile) {
  teska_testing::TempDir dir;
  teska_testing::ScopedCaptureLog log;
  EXPECT_TRUE(read_controllers(dir.path()).value().empty());
  // A folder in place of the file reads as an empty mapping and logs nothing, the same as no file
  // at all. Only saving reports it.
  fs::create_directory(dir / "controllers.json");
  EXPECT_TRUE(read_controllers(dir.path()).value().empty());
  EXPECT_TRUE(log->events().empty());
  auto write = write_controllers(dir.path(), {});
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().text(), "could not save controllers.json: could not write " +
                                      (dir / "controllers.json").string() + ": Is a directory (os error 21)");
  fs::remove(dir / "controllers.json");

  // Two triggers repeat here. Note 36 on channel 9 is repeated in the fourth row and note 1 on
  // channel 0 in the fifth, so the repeat met first is the one reported. The controlChange row has
  // the same numbers but another kind and is no repeat, while the array form in the fourth row
  // equals the object form in the second. Channels are stored from 0 and shown from 1, hence
  // "channel 10".
  const std::string dup = R"({"schemaVersion": 1, "bindings": [
      {"trigger": {"kind": "note", "channel": 0, "note": 1}, "command": {"type": "Play"}},
      {"trigger": {"kind": "note", "channel": 9, "note": 36}, "command": {"type": "Stop"}},
      {"trigger": {"kind": "controlChange", "channel": 9, "controller": 36}, "command": {"type": "Stop"}},
      {"trigger": ["note", 9, 36], "command": {"type": "Stop"}},
      {"trigger": {"kind": "note", "channel": 0, "note": 1}, "command": {"type": "Pause"}}]})";
  put(dir / "controllers.json", dup);
  // The file is named by its whole path: the musician has to find it to mend it.
  EXPECT_EQ(read_controllers(dir.path()).error().text(),
            "could not read " + (dir / "controllers.json").string() +
                ": Note 36 on channel 10 appears more than once in the saved mapping");
  // A newer format is refused as newer even when it binds a trigger twice.
  put(dir / "controllers.json", std::string(dup).replace(dup.find("1"), 1, "2"));
  // The replacement changed the first "1" in the text, which is the schema version, so the
  // repeated triggers are still there and the version check has to win.
  EXPECT_EQ(
      read_controllers(dir.path()).error().text(),
      "could not read controllers.json: this project was saved by a newer version of the application (format "
      "2, this build understands 1)");
  // The text is 20 characters long, and column 20 is its closing brace, where the missing field is
  // noticed.
  put(dir / "controllers.json", R"({"schemaVersion": 1})");
  EXPECT_EQ(read_controllers(dir.path()).error().text(),
            "could not read controllers.json: " + (dir / "controllers.json").string() +
                " is not valid project data: missing field `bindings` at "
                "line 1 column 20");
}

TEST(ControllersDocument, RefusesEachFaultWithItsMessage) {
  // Several rows fix which fault wins or how a value is classed. An empty binding reports the
  // trigger before the command, and a repeated kind is reported before the missing channel. A kind
  // given as a number is an index, so 3 is out of range, while -1 is a type error. In array form
  // the length leaves out the kind: ["note", 0, 1, 2] has length 3. Variant names are
  // case-sensitive, and 9.0 is not taken as an integer.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {bindings_doc("null"), "invalid type: unit value, expected a sequence at line 4 column 1"},
      {bindings_doc("[1]"), "invalid type: integer `1`, expected struct Binding at line 4 column 1"},
      {bindings_doc(R"([{"command": {"type": "Play"}}])"), "missing field `trigger` at line 4 column 1"},
      {bindings_doc(R"([{}])"), "missing field `trigger` at line 4 column 1"},
      {bindings_doc(R"([[{"kind": "note", "channel": 0, "note": 1}]])"),
       "invalid length 1, expected struct Binding with 2 elements at line 4 column 1"},
      {bindings_doc(R"([[{"kind": "note", "channel": 0, "note": 1}, {"type": "Play"}, 1]])"),
       "invalid length 3, expected 2 elements in sequence at line 4 column 1"},
      {bindings_doc(R"([{"trigger": "note", "command": {"type": "Play"}}])"),
       "invalid type: string \"note\", expected internally tagged enum MidiTrigger at line 4 column 1"},
      {bindings_doc(R"([{"trigger": {"channel": 0, "note": 1}, "command": {"type": "Play"}}])"),
       "missing field `kind` at line 4 column 1"},
      {bindings_doc(R"([{"trigger": [], "command": {"type": "Play"}}])"),
       "missing field `kind` at line 4 column 1"},
      {bindings_doc(R"([{"trigger": {"kind": "note", "kind": "note"}, "command": {"type": "Play"}}])"),
       "duplicate field `kind` at line 4 column 1"},
      {bindings_doc(
           R"([{"trigger": {"kind": "Note", "channel": 0, "note": 1}, "command": {"type": "Play"}}])"),
       "unknown variant `Note`, expected one of `note`, `controlChange`, `programChange` at line 4 column 1"},
      {bindings_doc(R"([{"trigger": {"kind": 3, "channel": 0, "note": 1}, "command": {"type": "Play"}}])"),
       "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 4 column 1"},
      {bindings_doc(R"([{"trigger": {"kind": -1, "channel": 0, "note": 1}, "command": {"type": "Play"}}])"),
       "invalid type: integer `-1`, expected variant identifier at line 4 column 1"},
      {bindings_doc(R"([{"trigger": {"kind": "note"}, "command": {"type": "Play"}}])"),
       "missing field `channel` at line 4 column 1"},
      {bindings_doc(
           R"([{"trigger": {"kind": "controlChange", "channel": 0, "note": 1}, "command": {"type": "Play"}}])"),
       "missing field `controller` at line 4 column 1"},
      {bindings_doc(
           R"([{"trigger": {"kind": "note", "channel": 256, "note": 1}, "command": {"type": "Play"}}])"),
       "invalid value: integer `256`, expected u8 at line 4 column 1"},
      {bindings_doc(
           R"([{"trigger": {"kind": "note", "channel": 9.0, "note": 1}, "command": {"type": "Play"}}])"),
       "invalid type: floating point `9.0`, expected u8 at line 4 column 1"},
      {bindings_doc(R"([{"trigger": ["programChange", 0], "command": {"type": "Play"}}])"),
       "invalid length 1, expected struct variant MidiTrigger::ProgramChange with 2 elements at line 4 "
       "column 1"},
      {bindings_doc(R"([{"trigger": ["note", 0, 1, 2], "command": {"type": "Play"}}])"),
       "invalid length 3, expected 2 elements in sequence at line 4 column 1"},
      {bindings_doc(R"([{"trigger": {"kind": "note", "channel": 0, "note": 1}, "command": "Play"}])"),
       "invalid type: string \"Play\", expected internally tagged enum Command at line 4 column 1"},
      {bindings_doc(
           R"([{"trigger": {"kind": "note", "channel": 0, "note": 1}, "command": {"type": "play"}}])"),
       "unknown variant `play`, expected one of `Play`, `Pause`, `Stop`, `Restart`, `PreviousSong`, "
       "`NextSong`, "
       "`SelectSong`, `SelectSongAt`, `SelectSetlist`, `ToggleClick`, `ToggleGuide`, `SetVolume`, "
       "`SetTrackVolume`, `SendDeviceSignal`, `NextDeviceSignal`, `Panic`, `ReloadAudio`, `EnterShowMode`, "
       "`ExitShowMode` at line 4 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(ControllersDocument, AcceptsTheOtherFormsAndKeepsOutOfRangeTriggers) {
  // Covers the looser forms: keys in any order, unknown keys skipped, arrays in place of objects,
  // and variants given by index. Counting from 0, command type 15 is Panic and trigger kind 2 is
  // programChange. A role may also be an object with the variant as its key.
  auto r = kiv_shared::read_document_text(bindings_doc(R"([
        {"trigger": {"note": 36, "channel": 9, "kind": "note", "extra": [1]}, "command": {"type": 15}, "x": 1},
        [["controlChange", 16, 200], ["SetTrackVolume", "guide", 1e39]],
        {"command": {"type": "SetTrackVolume", "role": {"click": {}}, "level": 3}, "trigger": {"kind": 2, "channel": 255, "program": 0, "note": 5}}])"),
                                          read_controllers_body);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& list = r->body;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].trigger, MidiTrigger::note(9, 36));
  EXPECT_EQ(list[0].command, Command{Panic{}});
  // Channel 16 and controller 200 exceed what MIDI can send but fit in a byte, so reading keeps
  // them.
  EXPECT_EQ(list[1].trigger, MidiTrigger::control_change(16, 200));
  // The extra "note" key does not belong to a program change and is ignored.
  EXPECT_EQ(list[2].trigger, MidiTrigger::program_change(255, 0));
  EXPECT_EQ(list[2].command, (Command{SetTrackVolume{TrackRole::Click, 3.0f}}));
  // A saturated level is written back as a number, so the mapping stays readable.
  const auto text = write_controllers_document(kiv_core::bindings_from_list(list).value());
  // The level 1e39 is beyond the largest float, about 3.4e38, and is held at that maximum.
  // Infinity would have no JSON number to be written as, and the saved mapping could not be read
  // again.
  EXPECT_NE(text.find("\"level\": 3.4028235e+38"), std::string::npos) << text;
  EXPECT_TRUE(kiv_shared::read_document_text(text, read_controllers_body).has_value());
}
