/*
 * Pins the JSON parser, the text of floating-point numbers and the writer. The parser tests fix
 * the message and place of each fault, the nesting limit, the kinds of numbers and the end
 * positions kept with values and keys. The writer tests compare whole texts, so commas, spacing
 * and escapes are fixed as well. Some tests join the two halves: what is written must parse again
 * to the same value.
 */
#include "shared/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "shared/json_read.hpp"

namespace json = kiv_shared::json;

namespace {

// An accepted text comes back as "(read)", so it fails the comparison with the expected message
// instead of dereferencing an error that is not there.
std::string fault_of(std::string_view text) {
  auto v = json::parse(text);
  if (v) return "(read)";
  return v.error().to_string();
}

// For a depth of 2 this gives [[]], with an empty array innermost.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST(JsonReader, RefusesEachFaultOfTheTextWithItsMessageAndPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,,}", "key must be a string at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[\r\n\t1,\n\n  x]", "expected value at line 4 column 3"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of(c.text), c.message) << "text: " << c.text;
  }
}

TEST(JsonReader, ReadsNestingUpTo127Levels) {
  auto v = json::parse(nested(127));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful parse.
  ASSERT_TRUE(v) << v.error().to_string();
  std::size_t depth = 0;
  // This points into v and moves one level inwards per step, so v must stay alive and unchanged
  // during the walk.
  const json::Value* at = &*v;
  while (at->kind() == json::Kind::Array) {
    ++depth;
    // The innermost array has no element to step into; it is counted before the loop ends.
    if (at->as_array().empty()) break;
    at = &at->as_array()[0];
  }
  EXPECT_EQ(depth, 127u);
}

TEST(JsonReader, KeepsTheKindOfEveryNumber) {
  struct Case {
    std::string text;
    json::Kind kind;
    double value;
  };
  // The kind is checked apart from the number because as a double 18446744073709551615 rounds to
  // 2^64, the same value as the literal one above it. Only the kind tells the two apart.
  const std::vector<Case> cases = {
      {"0", json::Kind::Unsigned, 0},
      {"18446744073709551615", json::Kind::Unsigned, 18446744073709551615.0},
      {"-1", json::Kind::Signed, -1},
      {"-9223372036854775808", json::Kind::Signed, -9223372036854775808.0},
      // Integers beyond 64 bits, -0, fractions and exponents are floats.
      {"18446744073709551616", json::Kind::Float, 18446744073709551616.0},
      {"-9223372036854775809", json::Kind::Float, -9223372036854775809.0},
      {"-0", json::Kind::Float, -0.0},
      {"2.0", json::Kind::Float, 2.0},
      {"1e2", json::Kind::Float, 100.0},
      {"0.1", json::Kind::Float, 0.1},
      {"1E-2", json::Kind::Float, 0.01},
      // A literal too small for a double reads as zero, never as an error.
      {"1e-400", json::Kind::Float, 0.0},
      {"0e999999999999999999", json::Kind::Float, 0.0},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(v->as_double(), c.value) << c.text;
  }
  // The table cannot see the sign of zero, since -0.0 == 0.0 holds. The sign must survive even
  // where the literal underflows.
  EXPECT_TRUE(std::signbit(json::parse("-0")->as_float()));
  EXPECT_TRUE(std::signbit(json::parse("-1e-400")->as_float()));
  // An integer beyond 64 bits keeps its literal: a reader of integers refuses it as too large.
  for (const char* whole : {"18446744073709551616", "-9223372036854775809", "99999999999999999999"}) {
    const auto v = json::parse(whole);
    ASSERT_NE(v->integer_literal(), nullptr) << whole;
    EXPECT_EQ(*v->integer_literal(), whole);
    EXPECT_EQ(json::read_unsigned(*v, 255, "u8").error().message,
              std::string("invalid value: integer `") + whole + "`, expected u8");
  }
  // Being whole is not enough to keep a literal: 1e20 is written with an exponent and counts as a
  // float, and the largest 64-bit integer is stored as a number.
  for (const char* other : {"-0", "2.0", "1e20", "18446744073709551615"})
    EXPECT_EQ(json::parse(other)->integer_literal(), nullptr) << other;
  EXPECT_EQ(json::read_unsigned(*json::parse("1e20"), 255, "u8").error().message,
            "invalid type: floating point `100000000000000000000.0`, expected u8");
}

TEST(JsonReader, DecodesEscapesAndKeepsMembersInOrderWithDuplicates) {
  auto v = json::parse(R"({"b":"\"\\\/\b\f\n\r\t\u00e9\ud83c\udfb8","a":1,"b":[]})");
  ASSERT_TRUE(v) << v.error().to_string();
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[0].value.as_string(), "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x8E\xB8");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[2].value.kind(), json::Kind::Array);
  // find answers the first of the duplicates.
  EXPECT_EQ(v->find("b")->kind(), json::Kind::String);
  // An absent key gives a null pointer, so callers must check before they dereference.
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(JsonReader, RemembersWhereEachValueAndKeyEnded) {
  auto v = json::parse("{\n  \"name\": \"x\",\n  \"list\": [1, 22]\n}");
  ASSERT_TRUE(v);
  const auto& m = v->as_object();
  // An end is the place of the last byte, not the one after it: the closing quote of "name" stands
  // in column 8. The number 22 ends at 16, although it takes the bracket at 17 to show that it is
  // over.
  EXPECT_EQ(m[0].key_end, (json::Position{2, 8}));
  EXPECT_EQ(m[0].value.end(), (json::Position{2, 13}));
  EXPECT_EQ(m[1].value.as_array()[1].end(), (json::Position{3, 16}));
  EXPECT_EQ(m[1].value.end(), (json::Position{3, 17}));
  EXPECT_EQ(v->end(), (json::Position{4, 1}));
}

TEST(JsonFloatText, WritesTheShortestTextThatReadsBack) {
  struct Case {
    float value;
    std::string text;
  };
  // Plain notation holds from 0.000001 up to 1000000000000.0; one power of ten further on either
  // side the exponent form takes over. Whole values keep a ".0", without which they would read
  // back as integers. The smallest float needs just one digit, 1e-45, because no other float lies
  // nearer to that text.
  const std::vector<Case> cases = {
      {1.0f, "1.0"},
      {0.75f, "0.75"},
      {120.0f, "120.0"},
      {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"},
      {0.00000015f, "1.5e-7"},
      {10000000000000.0f, "1e+13"},
      {1000000000000.0f, "1000000000000.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::lowest(), "-3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {0.1f, "0.1"},
      {0.5f, "0.5"},
      {123456.7f, "123456.7"},
      {-2.5f, "-2.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {3.0f, "3.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::float_text(c.value), c.text);
    // The text reads back as the same single-precision value.
    auto back = json::parse(c.text);
    ASSERT_TRUE(back) << c.text;
    auto f = json::read_f32(*back);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, c.value) << c.text;
  }
  // The shortest text depends on the precision: 0.1f and 0.1 are different numbers, yet both write
  // as 0.1 because each is the nearest of its own type.
  EXPECT_EQ(json::double_text(0.1), "0.1");
  EXPECT_EQ(json::double_text(1e300), "1e+300");
  EXPECT_EQ(json::double_text(2.0), "2.0");
  EXPECT_EQ(json::double_text(123456789012.5), "123456789012.5");
}

TEST(JsonWriter, WritesNullForANonFiniteValueButNeverForARequiredOne) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  json::Writer w;
  w.begin_array();
  w.f32(inf).f32(-inf).f32(nan).f64(std::numeric_limits<double>::infinity());
  // JSON has no infinity or NaN. Where a number is required, null would be refused by read_f32, so
  // infinities become the largest float of their sign and NaN becomes 0.0.
  w.required_f32(inf).required_f32(-inf).required_f32(nan).required_f32(0.25f);
  w.end_array();
  EXPECT_EQ(w.text(), "[null,null,null,null,3.4028235e+38,-3.4028235e+38,0.0,0.25]");
}

TEST(JsonWriter, WritesAnOptionalAsItsValueOrNull) {
  const auto id = *kiv_shared::SongId::parse("0f8e2b7c-3f1a-4c7e-9a55-2d1c9b3e4a10");
  json::Writer w;
  w.begin_array();
  // The type inside the optional selects the form: strings and ids are quoted, numbers and
  // booleans are bare. An empty optional writes null whatever its type.
  w.optional(std::optional<std::string>{"a"}).optional(std::optional<std::string>{});
  w.optional(std::optional<double>{0.5}).optional(std::optional<float>{0.25f});
  w.optional(std::optional<std::uint32_t>{7}).optional(std::optional<std::int16_t>{-3});
  w.optional(std::optional<bool>{false}).optional(std::optional<kiv_shared::SongId>{id});
  w.optional(std::optional<kiv_shared::SongId>{}).optional(std::optional<double>{});
  w.end_array();
  EXPECT_EQ(w.text(), "[\"a\",null,0.5,0.25,7,-3,false,\"0f8e2b7c-3f1a-4c7e-9a55-2d1c9b3e4a10\",null,null]");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  json::Writer w;
  w.string("a\"b\\c\b\f\n\r\t\x01\x1f/\x7f\xC3\xA9");
  EXPECT_EQ(w.text(), "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f/\x7f\xC3\xA9\"");

  // Bytes that are not UTF-8 would make the text unreadable: they become U+FFFD.
  json::Writer bad;
  // \xFF can never occur in UTF-8, and \xC3 opens a two-byte sequence that the end of the string
  // cuts off. Each gives one replacement character. The literal is split because b would extend
  // the hex escape.
  bad.string(
      "a\xFF"
      "b\xC3");
  EXPECT_EQ(bad.text(),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  EXPECT_TRUE(json::parse(bad.text()));
}

TEST(JsonWriter, LaysOutPrettyAndCompactText) {
  // Both writers get the same calls, so the texts differ through the style alone. The caller names
  // a key before each member's value, and the writer supplies commas, line breaks and indentation.
  // Empty containers stay on one line even in the pretty style.
  const auto build = [](json::Writer& w) {
    w.begin_object();
    w.key("name").string("x");
    w.key("list")
        .begin_array()
        .unsigned_integer(1)
        .begin_object()
        .key("k")
        .boolean(true)
        .end_object()
        .end_array();
    w.key("empty").begin_array().end_array();
    w.key("none").begin_object().end_object();
    w.key("n").null();
    w.key("i").signed_integer(-3);
    w.end_object();
  };
  json::Writer pretty(json::Writer::Style::Pretty);
  build(pretty);
  EXPECT_EQ(pretty.text(),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": true\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"n\": null,\n"
            "  \"i\": -3\n"
            "}");
  // Without an argument the writer is compact.
  json::Writer compact;
  build(compact);
  EXPECT_EQ(compact.text(), R"({"name":"x","list":[1,{"k":true}],"empty":[],"none":{},"n":null,"i":-3})");
}

TEST(JsonWriter, WritesBackWhatWasReadWithTheSameValues) {
  // Duplicate keys, their order and the sign of -0.0 must survive the round trip.
  const std::string text =
      R"({"a":[1,-2,2.5,-0.0,1e-7,18446744073709551616.0,"\u0000\"é",true,false,null],"b":{},"a":[]})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  json::Writer w;
  w.value(*v);
  auto again = json::parse(w.text());
  ASSERT_TRUE(again) << w.text();
  EXPECT_EQ(*again, *v);
  // The values are kept, not the spelling: 18446744073709551616.0 comes back in its shortest form
  // with an exponent and still reads as the same double.
  EXPECT_EQ(w.text(),
            R"({"a":[1,-2,2.5,-0.0,1e-7,1.8446744073709552e+19,"\u0000\"é",true,false,null],"b":{},"a":[]})");
}
