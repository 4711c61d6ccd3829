// What the document readers accept besides the written form, and every refusal with its message
// and place (faults of a body are named at the document's closing brace).
#include <gtest/gtest.h>

#include <cmath>

#include "libs/project/tests/document_fixtures.hpp"
#include "project/session.hpp"
#include "project/setlist_document.hpp"
#include "project/show_document.hpp"
#include "project/song_document.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
using namespace kiv_core;
namespace json = kiv_shared::json;

namespace {

// A bare member without braces or comma, so the builders below can join it to others and it fills
// exactly one line.
constexpr std::string_view kId = R"("id": "00000000-0000-4000-8000-000000000001")";

// A document of one line per member; its closing brace stands alone on the last line, so body
// faults are named "at line {members + 2} column 1".
std::string doc(std::initializer_list<std::string_view> members) {
  std::string out = "{\n\"schemaVersion\": 1";
  for (auto m : members) out += ",\n" + std::string(m);
  return out + "\n}";
}

// Turns the result into one comparable string. A text that is accepted yields "(read)", so a
// missing refusal shows up as an ordinary mismatch instead of an access to an error that is not
// there.
template <class F>
std::string refusal(const std::string& text, F read_body) {
  auto r = kiv_shared::read_document_text(text, read_body);
  return r ? "(read)" : r.error().to_string();
}

// `message` is the complete error text with its line and column, so a change in wording or in
// place both fail the case.
struct Case {
  std::string text;
  std::string message;
};

// Uses EXPECT and not ASSERT, so one wrong message does not hide the cases after it, and prints
// the document to tell them apart.
template <class F>
void expect_refusals(const std::vector<Case>& cases, F read_body) {
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text, read_body), c.message) << c.text;
}

std::string song(std::initializer_list<std::string_view> extra) {
  std::string out = "{\n\"schemaVersion\": 1,\n" + std::string(kId) + ",\n\"name\": \"x\"";
  for (auto m : extra) out += ",\n" + std::string(m);
  return out + "\n}";
}

// The members of a timeline event except "kind", without braces; the cases append the kind they
// want to test and thus have no other fault.
constexpr std::string_view kCue =
    R"("id": "00000000-0000-4000-8000-000000000002", "position": 0, "deviceId": "00000000-0000-4000-8000-000000000003", "signalId": "00000000-0000-4000-8000-000000000004")";

std::string setlist(std::string_view entries) {
  return "{\n\"schemaVersion\": 1,\n" + std::string(kId) +
         ",\n\"name\": \"x\",\n\"entries\": " + std::string(entries) + "\n}";
}

// The id and the song that a setlist line has to have, so a case can add one more member that
// carries the fault.
constexpr std::string_view kLine =
    R"("id": "00000000-0000-4000-8000-000000000005", "song": "00000000-0000-4000-8000-000000000006")";

}  // namespace

// The first cases fix the order in which absent members are reported: a document lacking both id
// and name is refused for the id. Null does not stand for absence in "mixes", "confirmPanic" or
// "setlistOrder"; leaving the member out is the way to get the default. The numbers lie just
// outside their types, such as 256 for a u8 and 65536 for a u16.
TEST(ShowReader, RefusesEachFaultWithItsMessage) {
  expect_refusals(
      {
          {doc({R"("name": "x")"}), "missing field `id` at line 4 column 1"},
          {doc({R"("notes": "")"}), "missing field `id` at line 4 column 1"},
          {doc({kId}), "missing field `name` at line 4 column 1"},
          {doc({kId, R"("name": "x")", R"("name": "x")"}), "duplicate field `name` at line 6 column 1"},
          {doc({kId, R"("name": "x")", R"("mixes": null)"}),
           "invalid type: unit value, expected struct MixSettings at line 6 column 1"},
          {doc({kId, R"("name": "x")", R"("confirmPanic": null)"}),
           "invalid type: unit value, expected a boolean at line 6 column 1"},
          {doc({kId, R"("name": "x")", R"("setlistOrder": null)"}),
           "invalid type: unit value, expected a sequence at line 6 column 1"},
          {doc({kId, R"("name": "x")", R"("idleAudioLevel": 256)"}),
           "invalid value: integer `256`, expected u8 at line 6 column 1"},
          {doc({kId, R"("name": "x")", R"("idleAudioLevel": -1)"}),
           "invalid value: integer `-1`, expected u8 at line 6 column 1"},
          {doc({kId, R"("name": "x")", R"("mixes": {"pa": {"device": "d", "channels": [65536]}})"}),
           "invalid value: integer `65536`, expected u16 at line 6 column 1"},
          {doc({kId, R"("name": "x")", R"("mixes": {"monitors": {"device": "d"}})"}),
           "missing field `channels` at line 6 column 1"},
          {doc({kId, R"("name": "x")", R"("mixes": {"pa": ["d"]})"}),
           "invalid length 1, expected struct OutputTarget with 2 elements at line 6 column 1"},
          {doc({kId, R"("name": "x")", R"("mixes": {"monitorClick": null})"}),
           "invalid type: unit value, expected a boolean at line 6 column 1"},
          {doc({kId, R"("name": "x")",
                R"("idleVideo": {"id": "00000000-0000-4000-8000-000000000002", "path": "a.mp4", "shape": null})"}),
           "invalid type: unit value, expected struct VideoShape at line 6 column 1"},
          {doc({kId, R"("name": "x")",
                R"("idleAudio": {"id": "00000000-0000-4000-8000-000000000002", "path": "assets\\clip.mp4"})"}),
           "path contains a backslash: \"assets\\\\clip.mp4\" (projects always use '/' so they open on every "
           "platform) at line 6 column 1"},
          {doc({kId, R"("name": "x")",
                R"("idleAudio": {"id": "00000000-0000-4000-8000-000000000002", "path": "assets/../a.wav"})"}),
           "path escapes the project root: \"assets/../a.wav\" at line 6 column 1"},
          {doc({kId, R"("name": "x")", R"("idleAudio": {"path": "a.wav"})"}),
           "missing field `id` at line 6 column 1"},
          {"", "EOF while parsing a value at line 1 column 0"},
          {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
          {doc({kId, R"("name": "x")"}) + " x", "trailing characters at line 5 column 3"},
      },
      read_show_body);
}

// Covers forms that the reader takes although they differ from the written one: ids with braces,
// without hyphens or as a URN, arrays in place of objects, paths with needless parts, and unknown
// members, even repeated ones. The schema version may come last, so nothing may depend on seeing
// it first.
TEST(ShowReader, AcceptsTheOtherFormsOfItsValues) {
  auto s = kiv_shared::read_document_text(
      R"({"name": "x", "unknown": [1, {"a": 1}], "unknown": 2,
          "id": "{00000000-0000-4000-8000-0000000000AB}",
          "setlistOrder": ["00000000000040008000000000000002", "urn:uuid:00000000-0000-4000-8000-000000000002"],
          "mixes": [["dev", [2, 2]], null, true], "idleVideo": null,
          "idleAudio": ["00000000-0000-4000-8000-000000000003", "./assets//idle.wav/"], "idleAudioLevel": 150,
          "schemaVersion": 0})",
      read_show_body);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  // The version is handed on as it was found, not raised to the current one.
  EXPECT_EQ(s->schema_version, 0u);
  const auto& show = s->body;
  // The braces are gone and the capital AB has become lower case, so ids compare equal however
  // they were typed.
  EXPECT_EQ(show.id.to_string(), "00000000-0000-4000-8000-0000000000ab");
  // Both entries are the same id in different spelling. They are equal after parsing, yet the list
  // keeps both, so the reader does not remove duplicates.
  ASSERT_EQ(show.setlist_order.size(), 2u);
  EXPECT_EQ(show.setlist_order[0], show.setlist_order[1]);
  ASSERT_TRUE(show.mixes.pa);
  // Channel 2 is given twice and stays twice; the reader does not judge the routing.
  EXPECT_EQ(show.mixes.pa->channels, (std::vector<std::uint16_t>{2, 2}));
  // The array ends after three values and holds just one boolean, so at least one of these two
  // flags gets its value by default, and that default is true.
  EXPECT_TRUE(show.mixes.monitor_backing);
  EXPECT_TRUE(show.mixes.monitor_click);
  // Null means no idle video here, unlike the null for "mixes" in the refusal test.
  EXPECT_FALSE(show.idle_video);
  ASSERT_TRUE(show.idle_audio);
  // The leading "./", the doubled slash and the trailing slash are all removed from
  // "./assets//idle.wav/".
  EXPECT_EQ(show.idle_audio->path.as_str(), "assets/idle.wav");
  // The array form gave just an id and a path, so the import time falls back to zero.
  EXPECT_EQ(show.idle_audio->imported_at, 0u);
  // The level is limited by its type and not to 100: 150 is kept as it is, while 256 is refused
  // above.
  EXPECT_EQ(show.idle_audio_level, 150);
}

// Enum names must match exactly, so "Backing", "Chorus" and "Image" are refused for their capital
// letter. Whole numbers must be written without a fraction: 48000.0 is no valid position. A
// timeline event with an unusable signalId but no id is refused for the missing id, so the order
// of these checks is part of what the test fixes.
TEST(SongReader, RefusesEachFaultWithItsMessage) {
  // The two kinds of enum differ on numbers. A marker's kind takes no number, while an event's
  // kind accepts an index: 1 is refused for being out of range, and -1 for not being an index at
  // all. Among the paths, "C:clip.mp4" counts as absolute on every platform, and "./" is empty
  // because nothing is left once the needless part is removed.
  expect_refusals(
      {
          {song({R"("artist": null)"}), "invalid type: unit value, expected a string at line 6 column 1"},
          {song({R"("audio": [])"}), "invalid type: sequence, expected a map at line 6 column 1"},
          {song({R"("audio": {"Backing": {}})"}),
           "unknown variant `Backing`, expected one of `backing`, `click`, `guide` at line 6 column 1"},
          {song({R"("audio": {"drums": {}})"}),
           "unknown variant `drums`, expected one of `backing`, `click`, `guide` at line 6 column 1"},
          {song({R"("audio": {"click": ["00000000-0000-4000-8000-000000000002"]})"}),
           "invalid length 1, expected struct AudioAsset with 3 elements at line 6 column 1"},
          {song({R"("markers": null)"}), "invalid type: unit value, expected a sequence at line 6 column 1"},
          {song({R"("videoFade": null)"}),
           "invalid type: unit value, expected struct VideoFade at line 6 column 1"},
          {song({R"("videoFade": [1, 2, 3])"}),
           "invalid length 3, expected 2 elements in sequence at line 6 column 1"},
          {song({R"("level": null)"}), "invalid type: unit value, expected f32 at line 6 column 1"},
          {song({R"("favorite": "yes")"}),
           "invalid type: string \"yes\", expected a boolean at line 6 column 1"},
          {song({R"("sampleRate": 4294967296)"}),
           "invalid value: integer `4294967296`, expected u32 at line 6 column 1"},
          {song({R"("duration": -1)"}), "invalid value: integer `-1`, expected u64 at line 6 column 1"},
          {song(
               {R"("markers": [{"id": "00000000-0000-4000-8000-000000000002", "position": 48000.0, "kind": "verse", "label": ""}])"}),
           "invalid type: floating point `48000.0`, expected u64 at line 6 column 1"},
          {song(
               {R"("markers": [{"id": "00000000-0000-4000-8000-000000000002", "position": 1, "kind": "Chorus", "label": ""}])"}),
           "unknown variant `Chorus`, expected one of `intro`, `verse`, `chorus`, `solo`, `bridge`, "
           "`ending`, "
           "`other` at line 6 column 1"},
          {song(
               {R"("markers": [{"id": "00000000-0000-4000-8000-000000000002", "position": 1, "kind": 3, "label": ""}])"}),
           "invalid type: integer `3`, expected string or map at line 6 column 1"},
          {song(
               {R"("markers": [{"id": "00000000-0000-4000-8000-000000000002", "label": "a", "label": "b"}])"}),
           "duplicate field `label` at line 6 column 1"},
          {song({R"("markers": [{"id": "00000000-0000-4000-8000-000000000002", "kind": "solo"}])"}),
           "missing field `position` at line 6 column 1"},
          {song({R"("markers": ["x"])"}),
           "invalid type: string \"x\", expected struct Marker at line 6 column 1"},
          {song({R"("pins": [{"id": "00000000-0000-4000-8000-000000000002", "position": 1}])"}),
           "missing field `text` at line 6 column 1"},
          {song({R"("timeline": [[]])"}),
           "invalid type: sequence, expected struct TimelineEvent at line 6 column 1"},
          {song({"\"timeline\": [{" + std::string(kCue) + R"(, "kind": {"deviceSignal": null}}])"}),
           "invalid type: map, expected variant identifier at line 6 column 1"},
          {song({"\"timeline\": [{" + std::string(kCue) + R"(, "kind": "lighting"}])"}),
           "unknown variant `lighting`, expected `deviceSignal` at line 6 column 1"},
          {song({"\"timeline\": [{" + std::string(kCue) + R"(, "kind": 1}])"}),
           "invalid value: integer `1`, expected variant index 0 <= i < 1 at line 6 column 1"},
          {song({"\"timeline\": [{" + std::string(kCue) + R"(, "kind": -1}])"}),
           "invalid type: integer `-1`, expected variant identifier at line 6 column 1"},
          {song({"\"timeline\": [{" + std::string(kCue) + "}]"}), "missing field `kind` at line 6 column 1"},
          {song({"\"timeline\": [{" + std::string(kCue) +
                 R"(, "kind": "deviceSignal", "kind": "deviceSignal"}])"}),
           "duplicate field `kind` at line 6 column 1"},
          {song({R"("timeline": [{"kind": "deviceSignal", "signalId": "x"}])"}),
           "missing field `id` at line 6 column 1"},
          {song(
               {R"("timeline": [{"id": "00000000-0000-4000-8000-000000000002", "position": 0, "kind": "deviceSignal", "deviceId": "00000000-0000-4000-8000-000000000003"}])"}),
           "missing field `signalId` at line 6 column 1"},
          {song(
               {R"("assets": [{"id": "00000000-0000-4000-8000-000000000002", "kind": "Image", "path": "a"}])"}),
           "unknown variant `Image`, expected one of `image`, `chart`, `lyrics`, `document`, `video`, "
           "`midi`, "
           "`lighting` at line 6 column 1"},
          {song(
               {R"("subtitles": {"id": "00000000-0000-4000-8000-000000000002", "path": "a.srt", "cues": 4294967296})"}),
           "invalid value: integer `4294967296`, expected u32 at line 6 column 1"},
          {song(
               {R"("video": {"id": "00000000-0000-4000-8000-000000000002", "path": "a.mp4", "importedAt": null})"}),
           "invalid type: unit value, expected u64 at line 6 column 1"},
          {song(
               {R"("video": {"id": "00000000-0000-4000-8000-000000000002", "path": "a.mp4", "shape": {"frameRate": {"frames": 1}}})"}),
           "missing field `seconds` at line 6 column 1"},
          {song({R"("video": {"id": "00000000-0000-4000-8000-000000000002", "path": "a\tb.mp4"})"}),
           "path contains a control character: \"a\\tb.mp4\" at line 6 column 1"},
          {song({R"("video": {"id": "00000000-0000-4000-8000-000000000002", "path": "C:clip.mp4"})"}),
           "path is absolute: \"C:clip.mp4\" at line 6 column 1"},
          {song({R"("video": {"id": "00000000-0000-4000-8000-000000000002", "path": "./"})"}),
           "path is empty at line 6 column 1"},
          {song({R"("id": "00000000-0000-4000-8000-000000000002")"}),
           "duplicate field `id` at line 6 column 1"},
      },
      read_song_metadata);
}

// Builds on song(), so each member shows one tolerated form next to an otherwise ordinary
// document, and ends by writing the song again to show which form a save settles on.
TEST(SongReader, AcceptsTheOtherFormsOfItsValues) {
  auto s = kiv_shared::read_document_text(
      song(
          {R"("audio": {"click": {"id": "00000000-0000-4000-8000-000000000002", "path": "a.wav"},
                         "click": {"id": "00000000-0000-4000-8000-000000000003", "path": "b.wav"}})",
           R"("markers": [["00000000-0000-4000-8000-000000000004", 96000, {"verse": {}}, "v"],
                           {"label": "", "kind": "other", "position": 48000, "id": "00000000-0000-4000-8000-000000000005"}])",
           R"("timeline": [{"signalId": "00000000-0000-4000-8000-000000000006", "id": "00000000-0000-4000-8000-000000000007",
                             "position": 5, "deviceId": "00000000-0000-4000-8000-000000000008", "extra": 1, "kind": 0}])",
           R"("assets": [["00000000-0000-4000-8000-000000000009", {"video": null}, "./assets//clip.mp4/"]])",
           R"("videoFade": [500])", R"("video": null)", R"("duration": 0)", R"("level": 2)",
           R"("stems": {"drums": 1})"}),
      read_song_metadata);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  const auto& song = s->body;
  // "click" is given twice, but "audio" is a map keyed by role, so the later entry replaces the
  // earlier one. Repeating a field of a fixed structure is refused instead, as the "label" and
  // "kind" cases above show.
  ASSERT_EQ(song.audio.size(), 1u);
  EXPECT_EQ(song.audio.at(TrackRole::Click).path.as_str(), "b.wav");
  ASSERT_EQ(song.markers.entries.size(), 2u);
  // The kind was given as {"verse": {}}, the map form of an enum value, and means the same as the
  // plain string.
  EXPECT_EQ(song.markers.entries[0].kind, MarkerKind::Verse);
  // The marker at 96000 stays ahead of the one at 48000, so the reader keeps the document's order
  // and does not sort by position.
  EXPECT_EQ(song.markers.entries[0].position.value, 96000u);
  ASSERT_EQ(song.timeline.events.size(), 1u);
  // The kind is the number 0, the index of deviceSignal, and stands after the ids that belong to
  // it. The event must therefore collect its members first and put the signal together afterwards.
  EXPECT_EQ(song.timeline.events[0].kind.signal_id.to_string(), "00000000-0000-4000-8000-000000000006");
  // Here the map form has null as its content, which is accepted just like the empty object used
  // for the marker.
  EXPECT_EQ(song.assets.at(0).kind, AssetKind::Video);
  EXPECT_EQ(song.assets.at(0).path.as_str(), "assets/clip.mp4");
  // The array [500] fills the first of two values and leaves the second at 0. An array with three
  // values is refused above.
  EXPECT_EQ(song.video_fade, (VideoFade{500, 0}));
  EXPECT_EQ(song.duration, kiv_shared::Frames{0});
  // A level may be written as a whole number, in contrast to positions, which may not be written
  // as floating point.
  EXPECT_EQ(song.level, 2.0f);
  // Writing brings the tolerated forms back to one: the level 2 becomes 2.0 and the fade's second
  // value is spelled out though the input left it out. The unknown "stems" was not kept on
  // reading, so a save loses it.
  const auto written = write_song_metadata(song);
  EXPECT_NE(written.find("\"level\": 2.0"), std::string::npos);
  EXPECT_NE(written.find("\"outMs\": 0"), std::string::npos);
  EXPECT_EQ(written.find("stems"), std::string::npos);
}

// A setlist line may be an object or an array, and it may carry the older single "exercise" or the
// newer list "exercises"; the cases cover faults in each of these forms. Repeating "notes" is
// refused even when both values are equal.
TEST(SetlistReader, RefusesEachFaultWithItsMessage) {
  // The array form reports its length in two ways: with too few values the message names the
  // structure and its six elements, while seven values give the message about the sequence. An
  // exercise with five values is too short, although the six-value exercise in the next test is
  // read, so the last of its seven values may be left out.
  expect_refusals(
      {
          {doc({kId, R"("name": "x")", R"("favorites": null)"}),
           "invalid type: unit value, expected a boolean at line 6 column 1"},
          {doc({kId, R"("name": "x")", R"("notes": null)"}),
           "invalid type: unit value, expected a string at line 6 column 1"},
          {doc({kId}), "missing field `name` at line 4 column 1"},
          {setlist(R"([{"id": "00000000-0000-4000-8000-000000000005"}])"),
           "missing field `song` at line 6 column 1"},
          {setlist("[{" + std::string(kLine) + R"(, "color": "Red"}])"),
           "unknown variant `Red`, expected one of `red`, `orange`, `yellow`, `green`, `blue`, `purple`, "
           "`grey` at "
           "line 6 column 1"},
          {setlist("[{" + std::string(kLine) + R"(, "color": 3}])"),
           "invalid type: integer `3`, expected string or map at line 6 column 1"},
          {setlist("[{" + std::string(kLine) + R"(, "notes": "a", "notes": "a"}])"),
           "duplicate field `notes` at line 6 column 1"},
          {setlist("[{" + std::string(kLine) + R"(, "notes": null}])"),
           "invalid type: unit value, expected a string at line 6 column 1"},
          {setlist(
               "[{" + std::string(kLine) +
               R"(, "exercises": [{"id": "00000000-0000-4000-8000-000000000007", "label": "", "loopStart": 1.0, "loopEnd": 2}]}])"),
           "invalid type: floating point `1.0`, expected u64 at line 6 column 1"},
          {setlist(
               "[{" + std::string(kLine) +
               R"(, "exercises": [{"id": "00000000-0000-4000-8000-000000000007", "label": "", "loopStart": -1, "loopEnd": 2}]}])"),
           "invalid value: integer `-1`, expected u64 at line 6 column 1"},
          {setlist("[{" + std::string(kLine) +
                   R"(, "exercises": [["00000000-0000-4000-8000-000000000007", "", 1, 2, null]]}])"),
           "invalid length 5, expected struct Exercise with 7 elements at line 6 column 1"},
          {setlist("[{" + std::string(kLine) + R"(, "exercise": {"label": "a", "loopStart": 1}}])"),
           "missing field `loopEnd` at line 6 column 1"},
          {setlist("[{" + std::string(kLine) + R"(, "exercise": 5}])"),
           "invalid type: integer `5`, expected struct LegacyExercise at line 6 column 1"},
          {setlist(R"([["00000000-0000-4000-8000-000000000005"]])"),
           "invalid length 1, expected struct SetlistEntryFile with 6 elements at line 6 column 1"},
          {setlist(
               R"([["00000000-0000-4000-8000-000000000005", "00000000-0000-4000-8000-000000000006", null, "", null, [], 1]])"),
           "invalid length 7, expected 6 elements in sequence at line 6 column 1"},
          {setlist("[true]"),
           "invalid type: boolean `true`, expected struct SetlistEntryFile at line 6 column 1"},
      },
      read_setlist_body);
}

// In the older form a line holds at most one exercise, so practising a song twice took two lines.
// Reading folds C into A because both are for song S, and the exercise takes over the id of the
// line it came from. The fourth line, D, already uses the newer list and is there to show that
// both forms can be mixed in one document.
TEST(SetlistReader, ReadsTheOlderOneExercisePerLineForm) {
  teska_testing::TempDir dir;
  // Lines A (song S), B (song T, with an exercise), C (song S, with an exercise).
  fixtures::put(dir / "set.json", setlist(R"([
      {"id": "00000000-0000-4000-8000-0000000000a0", "song": "00000000-0000-4000-8000-0000000000f5", "color": null},
      {"id": "00000000-0000-4000-8000-0000000000b0", "song": "00000000-0000-4000-8000-0000000000f7",
       "exercise": {"label": "b", "loopStart": 1, "loopEnd": 2, "id": "ignored", "notes": "ignored"}},
      {"id": "00000000-0000-4000-8000-0000000000c0", "song": "00000000-0000-4000-8000-0000000000f5", "color": {"green": null},
       "notes": "dropped", "exercise": {"label": "c", "loopStart": 3, "loopEnd": 4, "targetTempo": 1e39}},
      ["00000000-0000-4000-8000-0000000000d0", "00000000-0000-4000-8000-0000000000f8", "grey", "", null,
       [["00000000-0000-4000-8000-0000000000d1", "d", 18446744073709551615, 0, 120, null]]]])"));
  auto s = read_setlist_document(dir / "set.json");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Four lines become three entries, A, B and D; C survives as an exercise of A and its notes are
  // lost.
  ASSERT_EQ(s->entries.size(), 3u);
  const auto& a = s->entries[0];
  EXPECT_EQ(a.id.to_string(), "00000000-0000-4000-8000-0000000000a0");
  ASSERT_EQ(a.exercises.size(), 1u);
  // The exercise carries C's line id, c0, so the id of the vanished line still refers to what it
  // stood for.
  EXPECT_EQ(a.exercises[0].id.to_string(), "00000000-0000-4000-8000-0000000000c0");
  // 1e39 is beyond the largest float, about 3.4e38, so it turns into infinity when it is read and
  // is not refused.
  EXPECT_TRUE(std::isinf(*a.exercises[0].target_tempo));
  const auto& b = s->entries[1];
  // B's id b0 has passed to its exercise, so the entry needs a different one; two things with the
  // same id would otherwise be in the list. The new value is not fixed, hence the test for
  // inequality.
  EXPECT_NE(b.id.to_string(), "00000000-0000-4000-8000-0000000000b0");
  ASSERT_EQ(b.exercises.size(), 1u);
  EXPECT_EQ(b.exercises[0].id.to_string(), "00000000-0000-4000-8000-0000000000b0");
  // This is the largest u64, and it lies after the loop's end of 0: the reader checks the range of
  // the type and not whether the loop makes sense.
  EXPECT_EQ(s->entries[2].exercises.at(0).loop_start.value, 18446744073709551615u);

  const auto written = write_setlist_document(*s);
  // The closing quote matters in this search: without it the text would also match the newer
  // "exercises".
  EXPECT_EQ(written.find("\"exercise\""), std::string::npos);
  // JSON has no notation for infinity, so the tempo is written as null and the next read will find
  // none.
  EXPECT_NE(written.find("\"targetTempo\": null"), std::string::npos) << "1e39 is no finite tempo";
  // The digits must come out unchanged; a detour through a double would turn the number into
  // 18446744073709551616.
  EXPECT_NE(written.find("\"loopStart\": 18446744073709551615"), std::string::npos);
  EXPECT_NE(written.find("\"targetTempo\": 120.0"), std::string::npos);
}

TEST(SessionReader, RefusesEachFaultWithItsMessage) {
  // An empty window object is refused for "x", the first member looked for, and an array of five
  // values is short of the six it needs. The song folder goes through the same path rules as the
  // files of a song, so an empty text, a backslash and a leading slash are each refused.
  expect_refusals(
      {
          {"{}", "missing field `schemaVersion` at line 1 column 2"},
          {doc({R"("showMode": null)"}), "invalid type: unit value, expected a boolean at line 4 column 1"},
          {doc({R"("position": null)"}), "invalid type: unit value, expected u64 at line 4 column 1"},
          {doc({R"("at": -1)"}), "invalid value: integer `-1`, expected u64 at line 4 column 1"},
          {doc({R"("window": null)"}),
           "invalid type: unit value, expected struct WindowState at line 4 column 1"},
          {doc({R"("window": {})"}), "missing field `x` at line 4 column 1"},
          {doc({R"("window": {"x": 0, "y": 0, "width": 1, "height": 1, "maximized": true})"}),
           "missing field `fullscreen` at line 4 column 1"},
          {doc({R"("window": [10, 20, 1024, 768, false])"}),
           "invalid length 5, expected struct WindowState with 6 elements at line 4 column 1"},
          {doc({R"("window": {"x": 0, "y": 0, "width": -1, "height": 1, "maximized": true, "fullscreen": true})"}),
           "invalid value: integer `-1`, expected u32 at line 4 column 1"},
          {doc({R"("context": "Playing")"}),
           "unknown variant `Playing`, expected one of `idle`, `playing`, `paused`, `finished` at line 4 "
           "column 1"},
          {doc({R"("songFolder": "")"}), "path is empty at line 4 column 1"},
          {doc({R"("songFolder": "a\\b")"}),
           "path contains a backslash: \"a\\\\b\" (projects always use '/' so they open on every platform) "
           "at line 4 "
           "column 1"},
          {doc({R"("songFolder": "/abs")"}), "path is absolute: \"/abs\" at line 4 column 1"},
          {doc({R"("showMode": true)", R"("showMode": true)"}),
           "duplicate field `showMode` at line 5 column 1"},
      },
      read_session_body);
}

TEST(SessionReader, AcceptsTheOtherFormsOfItsValues) {
  teska_testing::TempDir dir;
  // read_session gets the project folder and finds the snapshot under cache/session.json by
  // itself, so the test has to write to that place.
  fixtures::put(dir / "cache" / "session.json", R"({"schemaVersion": 1})");
  // The result is nested: value() takes away the possible error, and the optional inside tells
  // whether there was a snapshot at all.
  auto bare = read_session(dir.path()).value();
  ASSERT_TRUE(bare);
  // With nothing but the version present, each member has the value of a freshly made snapshot.
  EXPECT_EQ(*bare, SessionSnapshot{});

  fixtures::put(
      dir / "cache" / "session.json",
      R"({"window": [10, 20, 1024, 768, false, true], "song": null, "context": null, "controller": null,
                    "songFolder": "./a//b/", "extra": {"x": 1}, "schemaVersion": 1})");
  // Null is accepted for the song, the context and the controller, whereas "showMode", "position"
  // and "window" refuse it in the test above.
  auto other = read_session(dir.path()).value();
  ASSERT_TRUE(other);
  // The array is taken in the order of the structure's members: x, y, width, height, maximized,
  // fullscreen.
  EXPECT_EQ(other->window, (WindowState{10, 20, 1024, 768, false, true}));
  EXPECT_EQ(other->song_folder->as_str(), "a/b");
}

// An older version is read with a warning and a newer one is refused. The second half uses texts
// that are both too new and faulty, to fix which of the two problems gets reported.
TEST(DocumentVersion, OlderFormatIsReadWithOneWarningNewerIsRefused) {
  teska_testing::TempDir dir;
  // Has to exist before the first read, since the warning is raised while the document is being
  // read.
  teska_testing::ScopedCaptureLog log;
  fixtures::put(dir / "show.json",
                R"({"schemaVersion": 0, "id": "00000000-0000-4000-8000-000000000001", "name": "x"})");
  ASSERT_TRUE(read_show_document(dir / "show.json").has_value());
  auto warnings = log->with_message("reading a project written by an older version");
  // Exactly one warning for one read, so a user opening an old project is not told the same thing
  // repeatedly.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "kiv_project::document");
  EXPECT_EQ(warnings[0].field("path"), (dir / "show.json").string());
  EXPECT_EQ(warnings[0].field("found"), "0");
  EXPECT_EQ(warnings[0].field("current"), "1");

  fixtures::put(dir / "show.json",
                R"({"schemaVersion": 2, "id": "00000000-0000-4000-8000-000000000001", "name": "x"})");
  // This document is complete, so the version is the only thing wrong with it, and the message
  // names both version numbers.
  EXPECT_EQ(
      read_show_document(dir / "show.json").error().message(),
      "this project was saved by a newer version of the application (format 2, this build understands 1)");
  // Too new and also without a name. The missing field is what gets reported, so the body is read
  // before the version is judged.
  const std::string unfit = R"({"schemaVersion": 2, "id": "00000000-0000-4000-8000-000000000001"})";
  fixtures::put(dir / "show.json", unfit);
  // The text is a single line ending in its closing brace, so its length is also the column at
  // which the missing field is reported.
  EXPECT_EQ(read_show_document(dir / "show.json").error().message(),
            (dir / "show.json").string() +
                " is not valid project data: missing field `name` at line 1 column " +
                std::to_string(unfit.size()));

  // The same two steps for the session, whose errors are put behind a sentence about the recovery
  // snapshot.
  fixtures::put(dir / "cache" / "session.json", R"({"schemaVersion": 2})");
  EXPECT_EQ(
      read_session(dir.path()).error().message(),
      "the recovery snapshot could not be read: this project was saved by a newer version of the application "
      "(format 2, this build understands 1)");
  fixtures::put(dir / "cache" / "session.json", R"({"schemaVersion": 2, "showMode": null})");
  // Again the fault in the body comes before the version. Column 38 is the closing brace, the last
  // character of the line, and not the place of the null.
  EXPECT_EQ(
      read_session(dir.path()).error().message(),
      "the recovery snapshot could not be read: " + (dir / "cache" / "session.json").string() +
          " is not valid project data: invalid type: unit value, expected a boolean at line 1 column 38");
}
