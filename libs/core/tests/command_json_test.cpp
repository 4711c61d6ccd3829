/*
 * Fixes the JSON form of commands, both as written and as read under the two rules, Ipc and
 * Stored. Texts pass through one helper that puts real ids in place of short letters, parses the
 * JSON and hands the resulting value to read_command. The tables then cover four areas: what is
 * written, what both rules accept, where the rules differ, and what both refuse. Refusals are
 * compared word for word, so a changed message or a changed order of checks fails here.
 */
#include "core/command_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "shared/json.hpp"

namespace json = kiv_shared::json;
using namespace kiv_core;
using kiv_shared::TrackRole;

namespace {

const std::string kSongText = "11111111-2222-4333-8444-555555555555";
const std::string kSetlistText = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kDeviceText = "01234567-89ab-4cde-8f01-23456789abcd";
const std::string kSignalText = "fedcba98-7654-4321-8fed-cba987654321";

template <class Id>
Id id_of(const std::string& text) {
  // The parse result is dereferenced unchecked, so the text must be a valid id. That holds for the
  // constants below, which are built before any test runs.
  return *Id::parse(text);
}

const SongId kSong = id_of<SongId>(kSongText);
const SetlistId kSetlist = id_of<SetlistId>(kSetlistText);
const DeviceId kDevice = id_of<DeviceId>(kDeviceText);
const SignalId kSignal = id_of<SignalId>(kSignalText);

// S, L, D and G in a text stand for the song, setlist, device and signal ids.
std::string with_ids(std::string text) {
  // The quotes belong to the search text, so only a whole string \"S\" is replaced and a word such
  // as \"Stop\" is left alone.
  const std::pair<std::string, std::string> ids[] = {
      {"\"S\"", "\"" + kSongText + "\""},
      {"\"L\"", "\"" + kSetlistText + "\""},
      {"\"D\"", "\"" + kDeviceText + "\""},
      {"\"G\"", "\"" + kSignalText + "\""},
  };
  for (const auto& [from, to] : ids) {
    // The search restarts from the front after each replacement. It ends because an inserted id is
    // a long quoted text that holds none of the quoted single letters.
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }
  return text;
}

// A text that is not JSON at all fails the test here, so a refusal seen by a caller is meant to
// come from read_command and not from the parser.
std::expected<Command, json::Error> read(std::string_view text, CommandForm form) {
  auto v = json::parse(with_ids(std::string(text)));
  EXPECT_TRUE(v) << text;
  // EXPECT_TRUE does not leave the function, so this return keeps the empty result from being
  // dereferenced below.
  if (!v) return std::unexpected(v.error());
  return read_command(*v, form);
}

// The names stand in the order of the variants, which is also the order the numeric tags count in.
const std::string kUnknownVariantTail =
    ", expected one of `Play`, `Pause`, `Stop`, `Restart`, `PreviousSong`, `NextSong`, `SelectSong`, "
    "`SelectSongAt`, `SelectSetlist`, `ToggleClick`, `ToggleGuide`, `SetVolume`, `SetTrackVolume`, "
    "`SendDeviceSignal`, `NextDeviceSignal`, `Panic`, `ReloadAudio`, `EnterShowMode`, `ExitShowMode`";

}  // namespace

TEST(CommandJson, WritesEveryVariantWithItsKeysInOrder) {
  struct Case {
    Command command;
    std::string text;
  };
  // The first rows hold one command of each kind in variant order, which the index check at the
  // end relies on. Rows that repeat a kind must therefore stay at the end.
  const std::vector<Case> cases = {
      {Play{}, R"({"type":"Play"})"},
      {Pause{}, R"({"type":"Pause"})"},
      {Stop{}, R"({"type":"Stop"})"},
      {Restart{}, R"({"type":"Restart"})"},
      {PreviousSong{}, R"({"type":"PreviousSong"})"},
      {NextSong{}, R"({"type":"NextSong"})"},
      {SelectSong{kSong}, R"({"type":"SelectSong","songId":"S"})"},
      {SelectSongAt{3}, R"({"type":"SelectSongAt","index":3})"},
      {SelectSetlist{kSetlist}, R"({"type":"SelectSetlist","setlistId":"L"})"},
      {ToggleClick{}, R"({"type":"ToggleClick"})"},
      {ToggleGuide{}, R"({"type":"ToggleGuide"})"},
      {SetVolume{0.1f}, R"({"type":"SetVolume","level":0.1})"},
      {SetTrackVolume{TrackRole::Click, 0.5f}, R"({"type":"SetTrackVolume","role":"click","level":0.5})"},
      {SendDeviceSignal{kDevice, kSignal}, R"({"type":"SendDeviceSignal","deviceId":"D","signalId":"G"})"},
      {NextDeviceSignal{kDevice}, R"({"type":"NextDeviceSignal","deviceId":"D"})"},
      {Panic{}, R"({"type":"Panic"})"},
      {ReloadAudio{}, R"({"type":"ReloadAudio"})"},
      {EnterShowMode{}, R"({"type":"EnterShowMode"})"},
      {ExitShowMode{}, R"({"type":"ExitShowMode"})"},
      // A level is always written as a number, whatever it holds.
      {SetVolume{1.0f}, R"({"type":"SetVolume","level":1.0})"},
      {SetVolume{std::numeric_limits<float>::infinity()}, R"({"type":"SetVolume","level":3.4028235e+38})"},
      {SetTrackVolume{TrackRole::Guide, -std::numeric_limits<float>::infinity()},
       R"({"type":"SetTrackVolume","role":"guide","level":-3.4028235e+38})"},
      {SetVolume{std::numeric_limits<float>::quiet_NaN()}, R"({"type":"SetVolume","level":0.0})"},
  };
  for (const auto& c : cases) {
    const std::string written = command_json(c.command);
    // The expected text has its id letters filled in here, while the read below leaves the written
    // text as it is, since it already carries full ids.
    EXPECT_EQ(written, with_ids(c.text));
    // Each written command reads back the same under both rules (a non-finite level as its limit).
    for (auto form : {CommandForm::Ipc, CommandForm::Stored}) {
      auto back = read(written, form);
      ASSERT_TRUE(back) << written << ": " << back.error().message;
      // Texts are compared and not commands, because a non-finite level does not survive the trip:
      // infinity is written as 3.4028235e+38 and comes back as the largest float, which is unequal
      // to infinity but is written the same way.
      EXPECT_EQ(command_json(*back), written);
    }
  }
  // The bound by kCommandCount leaves out the extra level rows, whose position no longer matches
  // their variant.
  for (std::size_t i = 0; i < cases.size() && i < kCommandCount; ++i) {
    EXPECT_EQ(cases[i].command.index(), i) << "the table lists the variants in their order";
  }
}

TEST(CommandJson, WritesThePrettyFormInsideADocument) {
  // A command is written as a value after a key, once with fields and once without, to show that
  // it takes up the indentation of the surrounding document and leaves the writer ready for the
  // next key.
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("command");
  write_command(w, SetTrackVolume{TrackRole::Click, 0.5f});
  w.key("next");
  write_command(w, Play{});
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"command\": {\n"
            "    \"type\": \"SetTrackVolume\",\n"
            "    \"role\": \"click\",\n"
            "    \"level\": 0.5\n"
            "  },\n"
            "  \"next\": {\n"
            "    \"type\": \"Play\"\n"
            "  }\n"
            "}");
}

TEST(CommandJson, ReadsTheFormsBothRulesAccept) {
  struct Case {
    std::string text;
    Command command;
  };
  const float max = std::numeric_limits<float>::max();
  // Keys may come in any order, and keys the command does not use are skipped unread, even when
  // repeated or holding a bad id. An array gives the tag first and then the fields in order. A
  // level beyond the float range, such as 1e39, becomes the largest float of that sign. An id may
  // be in upper case, in braces, after urn:uuid: or without hyphens.
  const std::vector<Case> cases = {
      {R"({"songId":"S","type":"SelectSong"})", SelectSong{kSong}},
      {R"({"type":"Play","level":0.5,"extra":[1,{"a":null}]})", Play{}},
      {R"({"type":"Play","songId":"not an id"})", Play{}},
      {R"({"type":"SelectSong","songId":"S","note":1,"note":2})", SelectSong{kSong}},
      {R"(["SetTrackVolume","click",0.5])", SetTrackVolume{TrackRole::Click, 0.5f}},
      {R"(["SendDeviceSignal","D","G"])", SendDeviceSignal{kDevice, kSignal}},
      {R"(["Play"])", Play{}},
      {R"({"type":"SelectSongAt","index":18446744073709551615})", SelectSongAt{18446744073709551615ULL}},
      {R"({"type":"SelectSongAt","index":0})", SelectSongAt{0}},
      {R"({"type":"SetVolume","level":3})", SetVolume{3.0f}},
      {R"({"type":"SetVolume","level":-2.5e-1})", SetVolume{-0.25f}},
      {R"({"type":"SetVolume","level":1e39})", SetVolume{max}},
      {R"({"type":"SetVolume","level":-1e39})", SetVolume{-max}},
      {R"({"type":"SetTrackVolume","role":{"guide":null},"level":1})",
       SetTrackVolume{TrackRole::Guide, 1.0f}},
      {R"({"type":"NextDeviceSignal","deviceId":"01234567-89AB-4CDE-8F01-23456789ABCD"})",
       NextDeviceSignal{kDevice}},
      {R"({"type":"SelectSetlist","setlistId":"{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}"})",
       SelectSetlist{kSetlist}},
      {R"({"type":"SelectSetlist","setlistId":"urn:uuid:aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})",
       SelectSetlist{kSetlist}},
      {R"({"type":"SelectSetlist","setlistId":"aaaaaaaabbbb4ccc8dddeeeeeeeeeeee"})", SelectSetlist{kSetlist}},
  };
  for (const auto& c : cases) {
    for (auto form : {CommandForm::Ipc, CommandForm::Stored}) {
      auto got = read(c.text, form);
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      // Commands are compared directly here, which works because the table holds no NaN.
      EXPECT_EQ(*got, c.command) << c.text;
    }
  }
}

TEST(CommandJson, EachRuleKeepsItsOwnForms) {
  struct Case {
    std::string text;
    std::string stored;  // the command read, as written back, or the refusal
    std::string ipc;
  };
  // Stored also takes the variant's number, counted from zero: Play is 0, so 7 is SelectSongAt and
  // 18 is ExitShowMode. For 19 both rules refuse, but for different reasons: Stored finds the
  // number out of range, Ipc does not take a number at all. Stored also lets an empty object stand
  // for the null after a role name.
  const std::vector<Case> cases = {
      {R"({"type":7,"index":2})", R"({"type":"SelectSongAt","index":2})",
       "invalid type: integer `7`, expected variant identifier"},
      {R"({"type":0})", R"({"type":"Play"})", "invalid type: integer `0`, expected variant identifier"},
      {R"([18])", R"({"type":"ExitShowMode"})", "invalid type: integer `18`, expected variant identifier"},
      {R"({"type":19})", "invalid value: integer `19`, expected variant index 0 <= i < 19",
       "invalid type: integer `19`, expected variant identifier"},
      {R"({"type":"SetTrackVolume","role":{"guide":{}},"level":1})",
       R"({"type":"SetTrackVolume","role":"guide","level":1.0})", "invalid type: map, expected unit"},
  };
  for (const auto& c : cases) {
    // Brings both results to one text, the command as written or the message of the refusal, so
    // that a row can hold an acceptance under one rule beside a refusal under the other.
    const auto outcome = [](const std::expected<Command, json::Error>& r) {
      return r ? command_json(*r) : r.error().message;
    };
    EXPECT_EQ(outcome(read(c.text, CommandForm::Stored)), c.stored) << c.text;
    EXPECT_EQ(outcome(read(c.text, CommandForm::Ipc)), c.ipc) << c.text;
  }
}

TEST(CommandJson, RefusesEachFaultWithItsMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Where a text has several faults, the row fixes which one is told: with role and level both
  // missing it is role, the earlier field. Array lengths leave out the tag, so a SetTrackVolume
  // with only \"click\" has length 1. A whole number written as 2.0 is still no index, and
  // 18446744073709551616 is one past the largest. The id with a leading space has 36 characters,
  // so it passes the length check and fails on character 1.
  const std::vector<Case> cases = {
      {R"("Play")", "invalid type: string \"Play\", expected internally tagged enum Command"},
      {R"(null)", "invalid type: unit value, expected internally tagged enum Command"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum Command"},
      {R"({})", "missing field `type`"},
      {R"({"songId":"S"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"Play","type":"Play"})", "duplicate field `type`"},
      {R"({"type":"play"})", "unknown variant `play`" + kUnknownVariantTail},
      {R"(["Select Song"])", "unknown variant `Select Song`" + kUnknownVariantTail},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":null})", "invalid type: unit value, expected variant identifier"},
      {R"({"type":["Play"]})", "invalid type: sequence, expected variant identifier"},
      // The tag is resolved where it stands, before any fault of the other keys.
      {R"({"index":"x","type":"Nope"})", "unknown variant `Nope`" + kUnknownVariantTail},
      {R"({"type":"SelectSong","songId":5,"type":"Play"})", "duplicate field `type`"},
      {R"({"type":"SelectSong"})", "missing field `songId`"},
      {R"({"type":"SelectSong","songId":"S","songId":"S"})", "duplicate field `songId`"},
      {R"({"type":"SetTrackVolume","level":1})", "missing field `role`"},
      {R"({"type":"SetTrackVolume"})", "missing field `role`"},
      {R"({"type":"SendDeviceSignal","deviceId":"D"})", "missing field `signalId`"},
      {R"(["SelectSong"])", "invalid length 0, expected struct variant Command::SelectSong with 1 element"},
      {R"(["SelectSongAt"])",
       "invalid length 0, expected struct variant Command::SelectSongAt with 1 element"},
      {R"(["SelectSetlist"])",
       "invalid length 0, expected struct variant Command::SelectSetlist with 1 element"},
      {R"(["SetVolume"])", "invalid length 0, expected struct variant Command::SetVolume with 1 element"},
      {R"(["SetTrackVolume","click"])",
       "invalid length 1, expected struct variant Command::SetTrackVolume with 2 elements"},
      {R"(["SendDeviceSignal"])",
       "invalid length 0, expected struct variant Command::SendDeviceSignal with 2 elements"},
      {R"(["NextDeviceSignal"])",
       "invalid length 0, expected struct variant Command::NextDeviceSignal with 1 element"},
      {R"(["Play",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["SelectSongAt",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["SetTrackVolume","click",0.5,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"SelectSongAt","index":2.0})", "invalid type: floating point `2.0`, expected usize"},
      {R"({"type":"SelectSongAt","index":1e2})", "invalid type: floating point `100.0`, expected usize"},
      {R"({"type":"SelectSongAt","index":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"type":"SelectSongAt","index":"2"})", "invalid type: string \"2\", expected usize"},
      {R"({"type":"SelectSongAt","index":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected usize"},
      {R"({"type":"SetVolume","level":"0.5"})", "invalid type: string \"0.5\", expected f32"},
      {R"({"type":"SetVolume","level":null})", "invalid type: unit value, expected f32"},
      {R"({"type":"SetTrackVolume","role":"Click","level":1})",
       "unknown variant `Click`, expected one of `backing`, `click`, `guide`"},
      {R"({"type":"SetTrackVolume","role":{"Click":null},"level":1})",
       "unknown variant `Click`, expected one of `backing`, `click`, `guide`"},
      {R"({"type":"SetTrackVolume","role":{},"level":1})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"SetTrackVolume","role":{"click":null,"guide":null},"level":1})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"SetTrackVolume","role":{"click":1},"level":1})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"SetTrackVolume","role":1,"level":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"SelectSong","songId":"x"})",
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 1"},
      {R"({"type":"SelectSong","songId":" 11111111-2222-4333-8444-55555555555"})",
       "UUID parsing failed: invalid character: expected [0-9a-fA-F-], found ` ` at 1"},
      {R"({"type":"SelectSong","songId":5})", "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"type":"NextDeviceSignal","deviceId":null})",
       "invalid type: unit value, expected a formatted UUID string"},
  };
  for (const auto& c : cases) {
    // These faults must read the same under both rules; a fault whose message differs belongs in
    // the table of the test before.
    for (auto form : {CommandForm::Ipc, CommandForm::Stored}) {
      auto got = read(c.text, form);
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, c.message) << c.text;
      // The reader works on an already parsed value, and its errors carry no position in the text.
      EXPECT_FALSE(got.error().position) << c.text;
    }
  }
}
