/*
 * Pins which JSON values the typed readers accept and the exact wording of their refusals. Except
 * for the UUID texts, which go straight to parse_uuid, a text is first parsed by value_of and the
 * resulting Value is handed to a reader. A fault in the JSON text itself therefore shows up apart
 * from a refusal by the reader. Scalars come first, then enumerations through read_variant, then
 * records through read_record, with Marker as a record that mixes required, defaulted and optional
 * fields.
 */
#include "shared/json_read.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "shared/json.hpp"

namespace json = kiv_shared::json;

namespace {

// A text that does not parse marks the test as failed but does not stop it. The default Value is
// returned then, so the caller never dereferences a failed parse.
json::Value value_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().to_string());
  return v ? *v : json::Value();
}

// The refusal of `read` for the JSON text, or "(read)" when it reads.
template <class F>
std::string refusal(std::string_view text, F read) {
  auto r = read(value_of(text));
  if (r) return "(read)";
  EXPECT_FALSE(r.error().position) << "value readers leave the place to their caller";
  return r.error().to_string();
}

// The order matters: read_variant answers the index into this list, so "click" reads as 1 and
// "guide" as 2.
constexpr std::array<std::string_view, 3> kRoles = {"backing", "click", "guide"};

}  // namespace

TEST(JsonValueReaders, RefuseEachWrongValueWithTheMessageNamingWhatWasFound) {
  using Read = std::function<bool(const json::Value&, std::string&)>;
  // The readers return different value types, so they cannot share a table as they are. This
  // wrapper drops the value, keeps whether the read succeeded and copies the error text to out
  // only on a refusal.
  const auto wrap = [](auto reader) -> Read {
    return [reader](const json::Value& v, std::string& out) {
      auto r = reader(v);
      if (r) return true;
      out = r.error().to_string();
      return false;
    };
  };
  const Read text = wrap(json::read_string);
  const Read boolean = wrap(json::read_bool);
  const Read u8 = wrap(json::Reader<std::uint8_t>::read);
  const Read u32 = wrap(json::Reader<std::uint32_t>::read);
  const Read u64 = wrap(json::Reader<std::uint64_t>::read);
  const Read i32 = wrap(json::Reader<std::int32_t>::read);
  const Read index = wrap(json::read_index);
  const Read f32 = wrap(json::read_f32);
  const Read uuid = wrap(json::read_uuid);
  const Read list = wrap(json::Reader<std::vector<std::string>>::read);
  struct Case {
    Read read;
    std::string text;
    std::string message;
  };
  // A wrong kind of value gives "invalid type", while an integer outside the range gives "invalid
  // value". So 256 for u8 is a bad value, but 2.0 for u32 is a bad type although it is whole.
  // Floats are quoted from the parsed number, not from the source text: 2e0 appears as 2.0 and
  // 1e-7 is spelled out as 0.0000001. Strings are quoted with their control characters and quotes
  // escaped.
  const std::vector<Case> cases = {
      {text, "1", "invalid type: integer `1`, expected a string"},
      {text, "null", "invalid type: unit value, expected a string"},
      {boolean, "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {boolean, "\"a\\nb\\u0007\\\"\"", "invalid type: string \"a\\nb\\u{7}\\\"\", expected a boolean"},
      {boolean, "[]", "invalid type: sequence, expected a boolean"},
      {boolean, "{}", "invalid type: map, expected a boolean"},
      {u8, "256", "invalid value: integer `256`, expected u8"},
      {u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {u32, "-1", "invalid value: integer `-1`, expected u32"},
      {u32, "2.0", "invalid type: floating point `2.0`, expected u32"},
      {u32, "2e0", "invalid type: floating point `2.0`, expected u32"},
      {u32, "-0", "invalid type: floating point `-0.0`, expected u32"},
      {u32, "1e-7", "invalid type: floating point `0.0000001`, expected u32"},
      {u32, "\"2\"", "invalid type: string \"2\", expected u32"},
      {u32, "true", "invalid type: boolean `true`, expected u32"},
      // An integer beyond 64 bits is an integer out of range, never a fraction.
      {u64, "18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64"},
      {u64, "-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected u64"},
      {i32, "99999999999999999999", "invalid value: integer `99999999999999999999`, expected i32"},
      {i32, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {index, "-1", "invalid value: integer `-1`, expected usize"},
      {index, "1e3", "invalid type: floating point `1000.0`, expected usize"},
      {f32, "\"0.5\"", "invalid type: string \"0.5\", expected f32"},
      {f32, "null", "invalid type: unit value, expected f32"},
      {uuid, "1", "invalid type: integer `1`, expected a formatted UUID string"},
      {uuid, "\"\"", "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {list, "{}", "invalid type: map, expected a sequence"},
      {list, "[\"a\",1]", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    // The wrapped reader leaves this text alone when it succeeds, so a value that is wrongly
    // accepted shows as "(read)" in the mismatch.
    std::string message = "(read)";
    c.read(value_of(c.text), message);
    EXPECT_EQ(message, c.message) << c.text;
  }
}

TEST(JsonValueReaders, ReadTheEdgesOfEachRange) {
  // With the refusals one step outside, such as 256 for u8 and -2147483649 for i32, these show
  // that the bounds themselves belong to the range.
  EXPECT_EQ(*json::Reader<std::uint8_t>::read(value_of("255")), 255);
  EXPECT_EQ(*json::Reader<std::uint32_t>::read(value_of("4294967295")), 4294967295u);
  EXPECT_EQ(*json::read_index(value_of("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*json::Reader<std::int32_t>::read(value_of("-2147483648")),
            std::numeric_limits<std::int32_t>::min());
  // A float reader takes an integer literal too; the reverse is refused.
  EXPECT_EQ(*json::read_f64(value_of("3")), 3.0);
  auto missing = json::Reader<std::optional<std::string>>::read(value_of("null"));
  // Two levels are checked here: the read succeeded, and the optional it produced is empty. A null
  // is a valid absent value, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(JsonValueReaders, RoundSinglePrecisionAndSaturateBeyondItsRange) {
  struct Case {
    std::string text;
    float value;
  };
  const float max = std::numeric_limits<float>::max();
  // The long integer lies exactly halfway between the largest float and 2^128. Rounding to even
  // would carry it to infinity, so it shows that saturation also covers values that only overflow
  // by rounding. 1e308 fits a double but not a float, and 1e-50 is below half the smallest float
  // and becomes zero.
  const std::vector<Case> cases = {
      {"2", 2.0f},           {"0.1", 0.1f},
      {"-0.5", -0.5f},       {"1e39", max},
      {"-1e39", -max},       {"1e308", max},
      {"3.4028235e38", max}, {"340282356779733661637539395458142568448", max},
      {"1e-50", 0.0f},
  };
  for (const auto& c : cases) {
    auto f = json::read_f32(value_of(c.text));
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(*f, c.value) << c.text;
  }
}

TEST(JsonValueReaders, ReadUuidsInTheirFourFormsAndRefuseTheRest) {
  const std::string lower = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The lengths are 36 with hyphens, 32 without, 38 in braces and 45 after the nine characters of
  // "urn:uuid:". Whatever the form or case, the id writes itself in lower case with hyphens.
  const std::vector<std::string> forms = {
      lower,
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const auto& f : forms) {
    auto u = json::parse_uuid(f);
    ASSERT_TRUE(u) << f << ": " << u.error().message;
    EXPECT_EQ(u->to_string(), lower) << f;
  }
  struct Case {
    std::string text;
    std::string message;
  };
  // The length is judged first and selects the form, so a leading space is reported as 37
  // characters and not as a bad character. The two extra hyphens make 38, which is taken for the
  // braced form. Positions count from 1: the x after eight digits stands at 9. Where a hyphen is
  // replaced by b, the text has four groups and the count is reported before the length of the
  // overlong last group. The urn prefix is matched in lower case only.
  const std::vector<Case> refused = {
      {" " + lower, "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 37"},
      {lower.substr(0, 35),
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid group length in group 1: expected 8, found 7"},
      {"67e55044x10b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid character: expected [0-9a-fA-F-], found `x` at 9"},
      {lower + "--",
       "UUID parsing failed: invalid format: 38 characters must be a "
       "hyphenated UUID between `{` and `}`"},
      {"67e5504410b1426f9247bb680e5fe0cg",
       "UUID parsing failed: invalid character: expected [0-9a-fA-F], found `g` at 32"},
      {"67e55044-10b1-426f-9247bbb680e5fe0c8",
       "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid format: 45 characters must be "
       "a hyphenated UUID after `urn:uuid:`"},
  };
  for (const auto& c : refused) {
    auto u = json::parse_uuid(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().message, c.message) << c.text;
  }
}

TEST(JsonEnumerations, ReadANameOrAOneKeyObjectByTheFormsRule) {
  struct Case {
    std::string text;
    json::UnitForm form;
    std::string outcome;  // the index read, or the refusal
  };
  using enum json::UnitForm;
  // A bare string names the variant directly; an object must have exactly one key, which names it.
  // The form then decides what may stand as that key's value: null in both forms, {} only under
  // NullOrEmptyObject. The name is checked before the value, so {"Guide":1} complains about Guide
  // and not about the 1.
  const std::vector<Case> cases = {
      {R"("click")", NullOnly, "1"},
      {R"({"guide":null})", NullOnly, "2"},
      {R"({"guide":{}})", NullOrEmptyObject, "2"},
      {R"({"guide":{}})", NullOnly, "invalid type: map, expected unit"},
      {R"({"guide":1})", NullOrEmptyObject, "invalid type: integer `1`, expected unit"},
      {R"({"Guide":1})", NullOrEmptyObject,
       "unknown variant `Guide`, expected one of `backing`, `click`, `guide`"},
      {R"("Backing")", NullOnly, "unknown variant `Backing`, expected one of `backing`, `click`, `guide`"},
      // A message stays on one line, whatever the text held.
      {R"("a\nb\u0007")", NullOnly, "unknown variant `a\\nb\\u{7}`, expected one of `backing`, `click`, `guide`"},
      {R"({})", NullOrEmptyObject, "invalid value: map, expected map with a single key"},
      {R"({"click":null,"guide":null})", NullOnly, "invalid value: map, expected map with a single key"},
      {R"(3)", NullOnly, "invalid type: integer `3`, expected string or map"},
      {R"(null)", NullOrEmptyObject, "invalid type: unit value, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = json::read_variant(value_of(c.text), kRoles, c.form);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message, c.outcome) << c.text;
  }
  // The wording depends on how many names there are: one stands alone, two are joined by "or", and
  // the three of kRoles are listed after "one of".
  const std::array<std::string_view, 1> one = {"only"};
  const std::array<std::string_view, 2> two = {"pa", "monitors"};
  EXPECT_EQ(json::read_variant(value_of(R"("x")"), one).error().message,
            "unknown variant `x`, expected `only`");
  EXPECT_EQ(json::read_variant(value_of(R"("x")"), two).error().message,
            "unknown variant `x`, expected `pa` or `monitors`");
}

namespace {

// Only id and position are required. A missing label becomes "none", and a missing or null note
// stays empty.
struct Marker {
  kiv_shared::Uuid id;
  std::uint64_t position = 0;
  std::string label;
  std::optional<std::string> note;
};

std::expected<Marker, json::Error> read_marker(const json::Value& v) {
  Marker m;
  // The fields are read straight into m, and a refusal discards m, so a half-filled Marker does
  // not get out. The order of this list is part of the format: it gives the place of each field in
  // the array form, and it decides which missing field is named first, as with {"label":"a"},
  // which reports id before position.
  auto r = json::read_record(v, "Marker",
                             {
                                 json::field("id", m.id),
                                 json::field("position", m.position),
                                 json::defaulted_field("label", m.label, std::string("none")),
                                 json::optional_field("note", m.note),
                             });
  if (!r) return std::unexpected(r.error());
  return m;
}

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string with_id(std::string text) {
  // The loop ends because kId holds no capital "ID" that a replacement could bring in. The
  // lower-case "id" keys are not matched.
  for (std::size_t at; (at = text.find("ID")) != std::string::npos;) text.replace(at, 2, kId);
  return text;
}

}  // namespace

TEST(JsonRecords, ReadObjectsInAnyOrderAndArraysInFieldOrder) {
  struct Case {
    std::string text;
    std::uint64_t position;
    std::string label;
    std::optional<std::string> note;
  };
  // An array may stop early as long as the fields left out are the defaulted or optional ones at
  // the end: ["ID",7] leaves label at "none" and note empty.
  const std::vector<Case> cases = {
      {R"({"label":"a","position":7,"id":"ID","note":"n"})", 7, "a", "n"},
      {R"({"id":"ID","position":7})", 7, "none", std::nullopt},
      {R"({"id":"ID","position":7,"note":null})", 7, "none", std::nullopt},
      // Unknown keys are ignored wherever they stand and however often.
      {R"({"x":1,"id":"ID","x":[{}],"position":7})", 7, "none", std::nullopt},
      {R"(["ID",7,"a","n"])", 7, "a", "n"},
      {R"(["ID",7])", 7, "none", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = read_marker(value_of(with_id(c.text)));
    ASSERT_TRUE(m) << c.text << ": " << m.error().message;
    EXPECT_EQ(m->id.to_string(), kId);
    EXPECT_EQ(m->position, c.position) << c.text;
    EXPECT_EQ(m->label, c.label) << c.text;
    EXPECT_EQ(m->note, c.note) << c.text;
  }
}

TEST(JsonRecords, RefuseTheFirstFaultMetWithItsMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A default stands in only for an absent key, so a null label is refused while a null note is
  // fine. Missing fields can be known only once the object has ended. An array that is too short
  // reports the number of elements found, so ["ID"] gives length 1, and one that is too long is
  // refused as well.
  const std::vector<Case> cases = {
      {R"({"id":"ID"})", "missing field `position`"},
      {R"({"label":"a"})", "missing field `id`"},
      {R"({"id":"ID","position":1,"label":"a","label":"a"})", "duplicate field `label`"},
      // The duplicate is met before the later bad value; a bad value met first wins.
      {R"({"id":"ID","id":"ID","position":"x"})", "duplicate field `id`"},
      {R"({"position":"x","id":"ID","id":"ID"})", "invalid type: string \"x\", expected u64"},
      {R"({"id":"ID","position":1,"note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"ID","position":1,"label":null})", "invalid type: unit value, expected a string"},
      {R"(["ID"])", "invalid length 1, expected struct Marker with 4 elements"},
      {R"([])", "invalid length 0, expected struct Marker with 4 elements"},
      {R"(["ID",1,"a","n",true])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["ID","x"])", "invalid type: string \"x\", expected u64"},
      {R"("x")", "invalid type: string \"x\", expected struct Marker"},
      {R"(null)", "invalid type: unit value, expected struct Marker"},
  };
  for (const auto& c : cases) {
    auto m = read_marker(value_of(with_id(c.text)));
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message, c.message) << c.text;
  }
  // The noun follows the count: one element is singular, four in the refusals above are plural.
  EXPECT_EQ(json::with_elements("struct variant Command::SelectSong", 1),
            "struct variant Command::SelectSong with 1 element");
  EXPECT_EQ(json::elements_in_sequence(1), "1 element in sequence");
}
