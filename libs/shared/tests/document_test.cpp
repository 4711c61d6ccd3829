/*
 * Checks how documents are read, rendered, stored and refused, using a small `Body` record with
 * its own reader and writer. The envelope tests work on text in memory and compare whole messages,
 * so both the wording and the position of a fault are fixed by them. The file tests go through a
 * temporary folder and check when the version rule applies and what is logged. The writer tests
 * compare the rendered text and read it back, and the last test covers finding a system error code
 * inside a message.
 */
#include "shared/document.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "shared/json_read.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace json = kiv_shared::json;
using kiv_shared::ProjectFileError;

namespace {

// A small body record: a required name and level, a list of tags that defaults to empty, and a
// nested record.
struct Body {
  std::string name;
  float level = 0;
  std::vector<std::string> tags;
  // Kept flat here but stored one level down, as "inMs" inside the "fade" object.
  std::uint32_t fade_in = 0;
};

std::expected<Body, json::Error> read_body(const json::Object& members) {
  Body b;
  // The nested reader writes straight into `b` and answers only a bool, which gives the "fade"
  // field below a value to store. A fault inside the object is passed on as the body's own.
  auto fade = [&b](const json::Value& v) -> std::expected<bool, json::Error> {
    auto r = json::read_record(v, "VideoFade", {json::field("inMs", b.fade_in)});
    if (!r) return std::unexpected(r.error());
    return true;
  };
  // Only a target for the field reader; its value is not looked at afterwards.
  bool fade_seen = false;
  auto r = json::read_members(members, {
                                           json::field("name", b.name),
                                           json::field("level", b.level),
                                           json::defaulted_field("tags", b.tags, {}),
                                           json::defaulted_field("fade", fade_seen, false, fade),
                                       });
  if (!r) return std::unexpected(r.error());
  return b;
}

// The order of the keys matters: `WritesThePrettyLayoutAndReadsItBack` compares the whole rendered
// text.
void write_body(json::Writer& w, const Body& b) {
  w.key("name").string(b.name);
  w.key("level").required_f32(b.level);
  w.key("tags").begin_array();
  for (const auto& t : b.tags) w.string(t);
  w.end_array();
  w.key("fade").begin_object().key("inMs").unsigned_integer(b.fade_in).end_object();
}

std::string fault_of(std::string_view text) {
  auto doc = kiv_shared::read_document_text(text, read_body);
  // A text that reads without a fault gives this marker, which equals no expected message, so such
  // a case fails in the comparison and does not touch an error that is not there.
  if (doc) return "(read)";
  return doc.error().to_string();
}

void put(const std::filesystem::path& path, std::string_view text) {
  // The stream is a temporary that closes at the end of the statement, so the bytes are written
  // out before a test reads the file. Binary mode keeps the line ends as given.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(DocumentEnvelope, RefusesEachFaultAtTheReadersPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count the bytes taken so far on the line. In {"schemaVersion":"1", the value ends at
  // column 20, while the array [1] is refused at 17, before its bracket is taken. 4294967296 is
  // one more than a u32 can hold. In the two nesting rows 23 bytes stand before the first bracket:
  // 126 arrays pass and the body's fault is named at 23 + 252 + 1 = 276, while the 127th bracket,
  // at 23 + 127 = 150, is one level too many.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"schemaVersion\":1}", "expected value at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct Document at line 1 column 0"},
      {"  \"x\"", "invalid type: string \"x\", expected struct Document at line 1 column 5"},
      {"12", "invalid type: integer `12`, expected struct Document at line 1 column 2"},
      {"null", "invalid type: unit value, expected struct Document at line 1 column 4"},
      // "schemaVersion" is refused where it stands, before anything later in the text.
      {R"({"schemaVersion":"1",)", "invalid type: string \"1\", expected u32 at line 1 column 20"},
      {R"({"schemaVersion":null})", "invalid type: unit value, expected u32 at line 1 column 21"},
      {R"({"schemaVersion":true})", "invalid type: boolean `true`, expected u32 at line 1 column 21"},
      {R"({"schemaVersion":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {R"({"schemaVersion":1e0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"schemaVersion":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"schemaVersion":[1]})", "invalid type: sequence, expected u32 at line 1 column 17"},
      {R"({"schemaVersion":1,"schemaVersion":1,"name":)",
       "duplicate field `schemaVersion` at line 1 column 34"},
      // A fault of the text met before the end wins over a missing "schemaVersion".
      {R"({"name":"x",})", "trailing comma at line 1 column 13"},
      // "schemaVersion" is missed at the closing brace, before any fault of the body.
      {"{\n  \"level\": \"loud\"\n}\n", "missing field `schemaVersion` at line 3 column 1"},
      // Faults of the body are named at the closing brace, wherever they stand.
      {"{\n  \"schemaVersion\": 1,\n  \"name\": \"x\"\n}\n", "missing field `level` at line 4 column 1"},
      {"{\n  \"schemaVersion\": 1,\n  \"name\": \"x\",\n  \"level\": 1,\n  \"fade\": {\n    \"inMs\": -1\n  "
       "}\n}",
       "invalid value: integer `-1`, expected u32 at line 8 column 1"},
      {"{\n  \"schemaVersion\": 1,\n  \"name\": \"x\",\n  \"name\": \"x\",\n  \"level\": 1\n}",
       "duplicate field `name` at line 6 column 1"},
      {R"({"schemaVersion":1,"name":"x","level":1,"tags":"a"} )",
       "invalid type: string \"a\", expected a sequence at line 1 column 51"},
      // Only white space may follow, and that is checked after the body.
      {R"({"schemaVersion":1,"name":"x","level":1} x)", "trailing characters at line 1 column 42"},
      {R"({"schemaVersion":1,"name":"x"} x)", "missing field `level` at line 1 column 30"},
      {"{\"schemaVersion\":1,\"a\":" + std::string(126, '[') + std::string(126, ']') + "}",
       "missing field `name` at line 1 column 276"},
      {"{\"schemaVersion\":1,\"a\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 150"},
  };
  for (const auto& c : cases) {
    // The input is printed with a failure, since all rows share this one line.
    EXPECT_EQ(fault_of(c.text), c.message) << c.text;
  }
}

TEST(DocumentEnvelope, ReadsTheVersionWhereverItStandsAndIgnoresUnknownKeys) {
  // The version stands first, last and in the middle. The third text also repeats the unknown key
  // "extra", which is accepted, while a repeated known key is a fault in the test above.
  const std::vector<std::string> texts = {
      R"({"schemaVersion":1,"name":"x","level":2,"tags":["a"]})",
      R"({"name":"x","level":2,"tags":["a"],"schemaVersion":1})",
      R"({"extra":{"deep":[1,2]},"name":"x","extra":null,"level":2,"schemaVersion":1,"tags":["a"]})",
  };
  for (const auto& t : texts) {
    auto doc = kiv_shared::read_document_text(t, read_body);
    // The assertion ends the test on a failure, because the lines below reach into `doc`, which
    // then holds no value.
    ASSERT_TRUE(doc) << t << ": " << doc.error().to_string();
    EXPECT_EQ(doc->schema_version, 1u);
    EXPECT_EQ(doc->body.name, "x");
    EXPECT_EQ(doc->body.level, 2.0f);
    EXPECT_EQ(doc->body.tags, std::vector<std::string>{"a"});
  }
}

TEST(DocumentFiles, ApplyTheVersionRuleOnlyAfterTheWholeDocumentWasRead) {
  teska_testing::TempDir dir;
  const auto path = dir / "show.json";
  // Both texts carry version 2, one above the current format, and differ only in "level". The
  // first meets the version rule; the second must fail on its missing field, which shows that the
  // body is read before the version is judged.
  const std::string fits = R"({"schemaVersion":2,"name":"x","level":1})";
  const std::string does_not_fit = R"({"schemaVersion":2,"name":"x"})";

  put(path, fits);
  auto newer = kiv_shared::read_document(path, read_body);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().kind, ProjectFileError::Kind::NewerFormat);
  EXPECT_EQ(
      newer.error().message(),
      "this project was saved by a newer version of the application (format 2, this build understands 1)");

  // Overwrites the same file, so only the content differs between the two reads.
  put(path, does_not_fit);
  auto invalid = kiv_shared::read_document(path, read_body);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            path.string() + " is not valid project data: missing field `level` at line 1 column 30");

  auto missing = kiv_shared::read_document(dir / "absent.json", read_body);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "could not read " + (dir / "absent.json").string() + ": No such file or directory (os error 2)");

  // A directory in place of a file must count as a failed read. Only the kind is compared here,
  // not the system's wording.
  auto folder = kiv_shared::read_document(dir.path(), read_body);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ProjectFileError::Kind::Read);
}

TEST(DocumentFiles, ReadAnOlderFormatWithOneWarningAndWriteItBackAsTheCurrentOne) {
  teska_testing::TempDir dir;
  const auto path = dir / "show.json";
  put(path, R"({"level":0.5,"name":"old","schemaVersion":0})");

  // The capture has to be in place before the read, or the warning would be missed.
  teska_testing::ScopedCaptureLog capture;
  auto body = kiv_shared::read_document(path, read_body);
  ASSERT_TRUE(body) << body.error().message();
  auto warnings = capture->with_message("reading a project written by an older version");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, kiv_shared::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "kiv_project::document");
  EXPECT_EQ(warnings[0].field("path"), path.string());
  EXPECT_EQ(warnings[0].field("found"), "0");
  EXPECT_EQ(warnings[0].field("current"), "1");

  // The store is a callback, so the written text is caught in memory and the file on disk stays at
  // version 0.
  std::string stored;
  auto w = kiv_shared::write_document(
      path, [&](json::Writer& writer) { write_body(writer, *body); },
      [&](const std::filesystem::path&, std::string_view text) -> std::expected<void, ProjectFileError> {
        stored = text;
        return {};
      });
  ASSERT_TRUE(w);
  // The 22 characters end exactly with the version digit: 2 for the brace and line break, 2
  // spaces, 15 for the quoted key, then the colon, a space and "1".
  EXPECT_EQ(stored.substr(0, 22), "{\n  \"schemaVersion\": 1");
  // Drops the warning from the read above; without this the check for an empty log would fail even
  // when the current version logs nothing.
  capture->clear();
  ASSERT_TRUE(kiv_shared::check_schema_version(path, 1));
  EXPECT_TRUE(capture->events().empty());
}

TEST(DocumentWriter, WritesThePrettyLayoutAndReadsItBack) {
  Body b;
  // A quote, a line break and a tab must come out escaped, while "é" is written as it is.
  b.name = "Set \"A\"\n\tbé";
  // A whole number on purpose: the expected text has "2.0", so a level keeps its fraction part
  // even when that is zero.
  b.level = 2;
  b.fade_in = 250;
  const std::string text = kiv_shared::render_document([&](json::Writer& w) { write_body(w, b); });
  EXPECT_EQ(text,
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"name\": \"Set \\\"A\\\"\\n\\tbé\",\n"
            "  \"level\": 2.0,\n"
            "  \"tags\": [],\n"
            "  \"fade\": {\n"
            "    \"inMs\": 250\n"
            "  }\n"
            "}\n");
  auto back = kiv_shared::read_document_text(text, read_body);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->body.name, b.name);
  EXPECT_EQ(back->body.level, b.level);
  EXPECT_EQ(back->body.fade_in, 250u);
}

TEST(DocumentWriter, NeverWritesALevelThatCannotBeReadBack) {
  // A level read as 1e39 saturates; written back it is still a number, and the document opens.
  auto doc = kiv_shared::read_document_text(R"({"schemaVersion":1,"name":"x","level":1e39})", read_body);
  ASSERT_TRUE(doc);
  const std::string text = kiv_shared::render_document([&](json::Writer& w) { write_body(w, doc->body); });
  // This is the largest finite float, to which 1e39 is brought down. The comma in the searched
  // text makes sure the number ends there.
  EXPECT_NE(text.find("\"level\": 3.4028235e+38,"), std::string::npos) << text;
  auto again = kiv_shared::read_document_text(text, read_body);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->body.level, doc->body.level);
}

TEST(DocumentWriter, AnswersTheStoresError) {
  // The folder need not exist: the path only reaches the callback, which refuses without touching
  // the disk. The callback's error must come back unchanged.
  auto r = kiv_shared::write_document(
      "/nowhere/show.json", [](json::Writer&) {},
      [](const std::filesystem::path& p, std::string_view) -> std::expected<void, ProjectFileError> {
        return std::unexpected(ProjectFileError::write(p.string(), "disk full"));
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not write /nowhere/show.json: disk full");
  EXPECT_EQ(ProjectFileError::no_parent("/").message(), "/ has no parent directory");
}

TEST(SystemErrors, AreReadBackFromTheLastOsErrorOfATextOfOurs) {
  // A code counts only when digits alone stand between "(os error " and the closing bracket, so a
  // missing bracket, no digits or "28x" gives none. The second row has a message built around
  // another, with the code at its very end.
  const struct {
    std::string text;
    std::optional<int> code;
  } cases[] = {
      {kiv_shared::os_error_text(ENOSPC), ENOSPC},
      {"could not save saturday.json: could not write /lib/.saturday.json.tmp-1-2: " +
           kiv_shared::os_error_text(EROFS),
       EROFS},
      // The last one counts: a path may hold the words too.
      {"could not write /x (os error 13)/y: No space left on device (os error 28)", 28},
      {"could not write /x: not (os error 28", std::nullopt},
      {"could not write /x: (os error )", std::nullopt},
      {"could not write /x: (os error 28x)", std::nullopt},
      {"setlists could not be listed", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv_shared::os_error_code(c.text), c.code) << c.text;
}
