// Whatever JSON the page sends, every command answers (a value or a message) and the program goes
// on: wrong types, huge numbers, deep nesting, long texts, unknown commands, missing keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/desktop/tests/desktop_fixture.hpp"

namespace kiv_desktop {
namespace {

class BadInput : public desktop_testing::HeadlessApp {};

// Each entry is JSON text that gets spliced in after a key, so strings carry their own quotes. The
// 126 brackets are the deepest nesting that still reads inside a one-key object: the object is
// level 1 and the innermost bracket level 127, while level 128 is refused.
std::vector<std::string> hostile_values() {
  // The long integers sit on the edges of 64 bits: 18446744073709551615 is the largest unsigned
  // value and the next entry is one past it, while -9223372036854775809 is one below the smallest
  // signed value.
  return {
      "null",
      "true",
      "0",
      "-1",
      "-0",
      "1.5",
      "5.0",
      "1e3",
      "1e308",
      "-1e308",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "\"\"",
      "\"x\"",
      "\"show\"",
      "\"\\u0000\\n\\u001b\"",
      "\"\\ud800\"",
      "\"" + std::string(100000, 'a') + "\"",
      "[]",
      "{}",
      "[1,2,3]",
      "{\"type\":\"Play\"}",
      "{\"type\":\"SetVolume\",\"level\":1e308}",
      "{\"type\":\"SetVolume\",\"level\":-1e308}",
      "{\"type\":\"SelectSongAt\",\"index\":18446744073709551615}",
      "{\"type\":\"SetTrackVolume\",\"role\":{\"click\":null},\"level\":0.5}",
      "[\"SetTrackVolume\",\"guide\",2]",
      "[\"SelectSetlist\"]",
      "{\"type\":\"Panic\"}",
      "{\"type\":\"EnterShowMode\"}",
      "{\"type\":[\"Play\"]}",
      "{\"show\":null}",
      "{\"show\":null,\"backstage\":null}",
      std::string(100, '[') + std::string(100, ']'),
      std::string(126, '[') + std::string(126, ']'),
  };
}

TEST_F(BadInput, EveryCommandAnswersEveryPayload) {
  // With a library open, commands get past the refusal they give when no project is open and go on
  // to work with the payload.
  open_library();
  // Written by hand: a command that reads a key absent from this list meets only payloads without
  // that key, so a new argument name belongs here too.
  const std::vector<std::string> keys = {
      "command", "position", "song",     "mode",    "up",    "theme", "action", "binding", "mix",
      "role",    "device",   "channels", "setlist", "entry", "to",    "name",   "notes",   "color",
      "id",      "pin",      "marker",   "kind",    "label", "text",  "level",  "artist",  "paths"};
  // Whole bodies that would not serve as spliced values: cut-off or doubled JSON, bytes that are
  // not UTF-8, nesting past the limit and a number of 50000 digits.
  std::vector<std::string> payloads = {
      "",
      "{",
      "}",
      "[",
      "nul",
      "{} {}",
      "\xff\xfe",
      "{\"command\":",
      std::string(200000, '['),  // far deeper than the reader goes
      std::string(200000, '{'),
      "[" + std::string(50000, '1') + "]",
      "{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}",  // one level too deep
  };
  // Each value goes in bare, alone under each key, twice under each key, and once under all the
  // keys together. With 27 keys that makes 1 + 2 * 27 + 1 = 56 payloads per value.
  for (const auto& value : hostile_values()) {
    payloads.push_back(value);
    std::string all = "{";
    for (const auto& key : keys) {
      payloads.push_back("{\"" + key + "\":" + value + "}");
      payloads.push_back("{\"" + key + "\":" + value + ",\"" + key + "\":" + value + "}");
      // The opening brace already counts as one character, so only the first key goes without a
      // comma.
      all += (all.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    }
    payloads.push_back(all + "}");
  }

  std::size_t answered = 0;
  // The program is not reset between calls, so each payload also meets the state that earlier ones
  // left behind.
  for (const auto& entry : program_commands()) {
    for (const auto& payload : payloads) {
      auto answer = call(entry.name, payload);
      ++answered;
      if (!answer) {
        // The payload is cut to 80 characters because some run to 200000.
        EXPECT_FALSE(answer.error().empty()) << entry.name << " " << payload.substr(0, 80);
        // An argument refusal quotes what it found with its control characters escaped, so it stays
        // one line (a body's own text may echo an id as sent).
        if (answer.error().starts_with("invalid args")) {
          EXPECT_EQ(answer.error().find('\n'), std::string::npos) << entry.name << " " << answer.error();
        }
      } else {
        EXPECT_TRUE(kiv_shared::json::parse(*answer).has_value()) << entry.name << " answered " << *answer;
      }
    }
  }
  // One command alone gets more than 2000 payloads, so this fails when the command table comes
  // back empty and the loops have checked nothing.
  EXPECT_GT(answered, 1000u);
  // And the program still runs.
  EXPECT_EQ(ok("engine_dispatch", R"({"command":{"type":"Stop"}})").substr(0, 11), R"({"accepted")");
  EXPECT_TRUE(call("engine_snapshot").has_value());
}

TEST_F(BadInput, APayloadThatDoesNotReadSaysWhy) {
  open_library();
  const std::string prefix = "invalid args `command` for command `engine_dispatch`: ";
  struct Case {
    std::string payload;
    std::string reason;
  };
  const Case cases[] = {
      {"nul",
       "command engine_dispatch expected a value for key command but the IPC call used a bytes payload"},
      {"{\"command\":",
       "command engine_dispatch expected a value for key command but the IPC call used a bytes payload"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
      {std::string(200000, '['), "recursion limit exceeded at line 1 column 128"},
      {"{\"command\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 138"},
      {"{\n\"command\": " + std::string(127, '['), "recursion limit exceeded at line 2 column 138"},
      // One level less reads, and the command form refuses it.
      {"{\"command\":" + std::string(126, '[') + std::string(126, ']') + "}",
       "invalid type: sequence, expected variant identifier"},
  };
  for (const auto& c : cases) {
    const auto answer = call("engine_dispatch", c.payload);
    ASSERT_FALSE(answer.has_value()) << *answer;
    EXPECT_EQ(answer.error(), prefix + c.reason) << c.payload.substr(0, 40);
  }
}

TEST_F(BadInput, UnknownCommandsAreNotFound) {
  using namespace std::string_view_literals;
  // The sv literals keep their full length, so the name with the embedded NUL reaches the lookup
  // whole. As a plain C string it would end at the NUL and match the real `engine_dispatch`.
  for (std::string_view name :
       {""sv, " "sv, "engine_dispatch\0x"sv, "\xff"sv, "../etc/passwd"sv, "plugin:dialog|open"sv}) {
    EXPECT_EQ(call(name, "{}"), std::unexpected("Command " + std::string(name) + " not found"));
  }
  // The answer repeats the name uncut, whatever its length.
  const std::string long_name(100000, 'x');
  EXPECT_EQ(call(long_name, "{}"), std::unexpected("Command " + long_name + " not found"));
}

}  // namespace
}  // namespace kiv_desktop
