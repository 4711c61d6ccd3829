/*
 * Turns parsed JSON values into typed results and words the refusals when a value does not fit.
 * The value readers check the kind first, then the range or the text, and build their messages
 * from describe() and the small fault builders. Records go through read_record, which sends an
 * object to read_members and an array to read_sequence; both drive the caller's Field callbacks,
 * `read` for a value that is there and `absent` for one that is not. The first fault ends the
 * work, so callbacks that ran before it have already had their effect. Faults built here carry no
 * position, which leaves placing them to the caller through Error::at.
 */
#include "shared/json_read.hpp"

#include <cmath>

#include "shared/escape.hpp"
#include "shared/json_parser.hpp"

namespace kiv_shared::json {
namespace {

// Text inside a refusal: every control character escaped (\n, \t, \u{1b}, ...), so that a
// message always stays on one line; in a quoted text also the quote and the backslash.
std::string escaped(std::string_view s, bool quoted) {
  std::string out;
  append_escaped(out, s, {.quotes = quoted});
  return out;
}

std::string quoted_text(std::string_view s) {
  return "\"" + escaped(s, true) + "\"";
}

// A whole number comes back from plain_double_text without a point, so ".0" is added to keep it
// from looking like an integer: 2.0 is shown as "2.0", not "2".
std::string float_shown(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = plain_double_text(v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string_view uuid_fault_prefix() {
  return "UUID parsing failed: ";
}

Error uuid_fault(std::string_view detail) {
  return Error{std::string(uuid_fault_prefix()) + std::string(detail), {}};
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Requires a character that is_hex accepts; anything else would fall through to the last line and
// give a meaningless number.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The character at byte `i`, whole even when it is not ASCII.
std::string character_at(std::string_view s, std::size_t i) {
  // A length of 0 means no well-formed sequence starts here, so the single byte is taken and the
  // message still has something to show.
  std::size_t n = utf8_sequence_length(s, i);
  if (n == 0) n = 1;
  return escaped(s.substr(i, n), false);
}

// The hyphenated form: 8-4-4-4-12 hexadecimal digits. `offset` is where it starts in the whole
// text, for the character positions of the messages.
std::expected<Uuid, Error> parse_hyphenated(std::string_view s, std::size_t offset) {
  // The characters are checked before the groups, so a stray letter is reported as such and not as
  // a wrong group length. This also guarantees that hex_digit below sees nothing but hexadecimal
  // digits. Reported positions count bytes from 1 in the whole text.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '-' && !is_hex(s[i])) {
      return std::unexpected(uuid_fault("invalid character: expected [0-9a-fA-F-], found `" +
                                        character_at(s, i) + "` at " + std::to_string(offset + i + 1)));
    }
  }
  // Starts with one open group, and each hyphen opens another, so "ab--c" gives the lengths 2, 0,
  // 1. Adjacent, leading or trailing hyphens therefore show up as groups of length 0.
  std::vector<std::size_t> lengths{0};
  for (char c : s) {
    if (c == '-') {
      lengths.push_back(0);
    } else {
      ++lengths.back();
    }
  }
  if (lengths.size() != 5) {
    return std::unexpected(
        uuid_fault("invalid group count: expected 5, found " + std::to_string(lengths.size())));
  }
  static constexpr std::size_t kExpected[5] = {8, 4, 4, 4, 12};
  // Once all five lengths match there are exactly 32 digits, which keeps `nibble / 2` below within
  // 0 to 15.
  for (std::size_t g = 0; g < 5; ++g) {
    if (lengths[g] != kExpected[g]) {
      return std::unexpected(uuid_fault("invalid group length in group " + std::to_string(g + 1) +
                                        ": expected " + std::to_string(kExpected[g]) + ", found " +
                                        std::to_string(lengths[g])));
    }
  }
  Uuid u;
  std::size_t nibble = 0;
  for (char c : s) {
    if (c == '-') continue;
    const int v = hex_digit(c);
    // An even digit sets the high half of its byte and the next one fills in the low half: "3f"
    // first stores 0x30, then 0x30 | 0x0f = 0x3f.
    if (nibble % 2 == 0) {
      u.bytes[nibble / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      u.bytes[nibble / 2] = static_cast<std::uint8_t>(u.bytes[nibble / 2] | v);
    }
    ++nibble;
  }
  return u;
}

// Requires at least 32 bytes, which parse_uuid ensures by its length switch. A hyphen is refused
// here as an invalid character, since this form has no groups.
std::expected<Uuid, Error> parse_simple(std::string_view s) {
  Uuid u;
  for (std::size_t i = 0; i < 32; ++i) {
    if (!is_hex(s[i])) {
      return std::unexpected(uuid_fault("invalid character: expected [0-9a-fA-F], found `" +
                                        character_at(s, i) + "` at " + std::to_string(i + 1)));
    }
  }
  for (std::size_t i = 0; i < 16; ++i) {
    u.bytes[i] = static_cast<std::uint8_t>(hex_digit(s[2 * i]) << 4 | hex_digit(s[2 * i + 1]));
  }
  return u;
}

}  // namespace

// ---- Messages ---------------------------------------------------------------------------------

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "unit value";
    case Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case Kind::Signed:
      return "integer `" + std::to_string(v.as_signed()) + "`";
    case Kind::Float:
      // The kept literal must be looked at before the float: 99999999999999999999 is then named as
      // the integer that was written, not as a rounded floating point number.
      if (const auto* literal = v.integer_literal()) return "integer `" + *literal + "`";
      return "floating point `" + float_shown(v.as_float()) + "`";
    case Kind::String:
      return "string " + quoted_text(v.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "unit value";
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error{"invalid type: " + describe(found) + ", expected " + std::string(expected), {}};
}

// Unlike invalid_type, this takes wording that is already finished, such as the result of
// describe() or the plain word "map". It is used when the kind is acceptable but the content is
// not.
Error invalid_value(std::string_view what, std::string_view expected) {
  return Error{"invalid value: " + std::string(what) + ", expected " + std::string(expected), {}};
}

Error invalid_length(std::size_t n, std::string_view expected) {
  return Error{"invalid length " + std::to_string(n) + ", expected " + std::string(expected), {}};
}

// The found name comes from the input and is escaped; the expected names are inserted as they are.
// Three names give "unknown variant `x`, expected one of `a`, `b`, `c`", two are joined by "or".
Error unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string m = "unknown variant `" + escaped(found, false) + "`, expected ";
  const auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) {
    m += "no variants";
  } else if (names.size() == 1) {
    m += tick(names[0]);
  } else if (names.size() == 2) {
    m += tick(names[0]) + " or " + tick(names[1]);
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) m += ", ";
      m += tick(names[i]);
    }
  }
  return Error{std::move(m), {}};
}

Error missing_field(std::string_view key) {
  return Error{"missing field `" + std::string(key) + "`", {}};
}

// The key needs no escaping even though read_members passes the one from the input, because it has
// just been found equal to a field's own key.
Error duplicate_field(std::string_view key) {
  return Error{"duplicate field `" + std::string(key) + "`", {}};
}

std::string elements_in_sequence(std::size_t k) {
  return k == 1 ? std::string("1 element in sequence") : std::to_string(k) + " elements in sequence";
}

std::string with_elements(std::string_view prefix, std::size_t k) {
  return std::string(prefix) +
         (k == 1 ? std::string(" with 1 element") : " with " + std::to_string(k) + " elements");
}

// ---- Value kinds ------------------------------------------------------------------------------

std::expected<std::string, Error> read_string(const Value& v) {
  if (v.kind() != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

std::expected<bool, Error> read_bool(const Value& v) {
  if (v.kind() != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

std::expected<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  switch (v.kind()) {
    case Kind::Unsigned:
      if (v.as_unsigned() > max) return std::unexpected(invalid_value(describe(v), name));
      return v.as_unsigned();
    // A Signed value is refused without looking at its number, because the reader gives that kind
    // to negative integers, which are below any unsigned range.
    case Kind::Signed:
      return std::unexpected(invalid_value(describe(v), name));
    case Kind::Float:
      // An integer too large for 64 bits is an integer out of range, like any other too large.
      if (v.integer_literal()) return std::unexpected(invalid_value(describe(v), name));
      return std::unexpected(invalid_type(v, name));
    default:
      return std::unexpected(invalid_type(v, name));
  }
}

// `max` must not be negative: it is converted to unsigned for the comparison with an Unsigned
// value, and a negative one would become a huge limit. With a max of 127, the input 200 is refused
// as an invalid value; a number that passes fits the signed type, so the cast keeps it unchanged.
std::expected<std::int64_t, Error> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                               std::string_view name) {
  switch (v.kind()) {
    case Kind::Unsigned:
      if (v.as_unsigned() > static_cast<std::uint64_t>(max))
        return std::unexpected(invalid_value(describe(v), name));
      return static_cast<std::int64_t>(v.as_unsigned());
    case Kind::Signed:
      if (v.as_signed() < min || v.as_signed() > max)
        return std::unexpected(invalid_value(describe(v), name));
      return v.as_signed();
    case Kind::Float:
      if (v.integer_literal()) return std::unexpected(invalid_value(describe(v), name));
      return std::unexpected(invalid_type(v, name));
    default:
      return std::unexpected(invalid_type(v, name));
  }
}

// With the full 64-bit range as limit, the range check never refuses an Unsigned value; negative
// integers and integers beyond 64 bits are still refused.
std::expected<std::uint64_t, Error> read_index(const Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "usize");
}

// Any number kind is accepted, integers included, and a value out of range is clamped instead of
// refused: 1e39 becomes the largest finite float, -1e39 the lowest. Precision beyond a float is
// lost without a fault.
std::expected<float, Error> read_f32(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  const double d = v.as_double();
  // Converting a double beyond the float range is undefined behaviour; saturate first.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d >= kMax) return std::numeric_limits<float>::max();
  if (d <= -kMax) return std::numeric_limits<float>::lowest();
  return static_cast<float>(d);
}

std::expected<double, Error> read_f64(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.as_double();
}

std::expected<Uuid, Error> parse_uuid(std::string_view text) {
  // The length in bytes alone picks the form, so the helpers can rely on the size they get: 38 is
  // 36 plus two braces, 45 is 36 plus the nine bytes of "urn:uuid:". The second argument of
  // parse_hyphenated is the number of bytes cut off in front, so a bad character right after "{"
  // is reported at 2.
  switch (text.size()) {
    case 36:
      return parse_hyphenated(text, 0);
    case 32:
      return parse_simple(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return std::unexpected(
            uuid_fault("invalid format: 38 characters must be a hyphenated UUID between `{` and `}`"));
      }
      return parse_hyphenated(text.substr(1, 36), 1);
    case 45:
      if (!text.starts_with("urn:uuid:")) {
        return std::unexpected(
            uuid_fault("invalid format: 45 characters must be a hyphenated UUID after `urn:uuid:`"));
      }
      return parse_hyphenated(text.substr(9), 9);
    default:
      return std::unexpected(uuid_fault("invalid length: expected 32, 36, 38 or 45 characters, found " +
                                        std::to_string(text.size())));
  }
}

std::expected<Uuid, Error> read_uuid(const Value& v) {
  if (v.kind() != Kind::String) return std::unexpected(invalid_type(v, "a formatted UUID string"));
  return parse_uuid(v.as_string());
}

// Returns the index into `names`, either from a plain string or from an object with that name as
// its single key and a unit as its value. Should a name be listed twice, the first index wins.
std::expected<std::size_t, Error> read_variant(const Value& v, std::span<const std::string_view> names,
                                               UnitForm form) {
  const auto find = [&](std::string_view name) -> std::expected<std::size_t, Error> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(unknown_variant(name, names));
  };
  if (v.kind() == Kind::String) return find(v.as_string());
  if (v.kind() != Kind::Object) return std::unexpected(invalid_type(v, "string or map"));
  const Object& members = v.as_object();
  // Members are counted with their duplicates, so the same key given twice is refused here, as is
  // an empty object.
  if (members.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
  // The name is checked before the payload: an unknown name with a wrong payload is reported as an
  // unknown variant.
  auto index = find(members.front().key);
  if (!index) return index;
  const Value& unit = members.front().value;
  const bool empty_object = unit.kind() == Kind::Object && unit.as_object().empty();
  if (unit.is_null() || (form == UnitForm::NullOrEmptyObject && empty_object)) return index;
  return std::unexpected(invalid_type(unit, "unit"));
}

// ---- Records ----------------------------------------------------------------------------------

std::expected<void, Error> read_members(const Object& members, std::initializer_list<Field> fields) {
  // The span points into the list's own storage, which lives for the duration of this call; it
  // must not be kept beyond it.
  return read_members(members, std::span<const Field>(fields.begin(), fields.size()));
}

// Members are handled in text order, so the earliest fault in the text is reported, and missing
// fields are looked for only after all members were read. Keys that match no field are ignored,
// even when repeated. Field keys must be distinct, since a member is given to the first match
// only.
std::expected<void, Error> read_members(const Object& members, std::span<const Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != m.key) continue;
      // Tested before `read` runs, so a repeated key never overwrites the value read first.
      if (seen[i]) return std::unexpected(duplicate_field(m.key));
      seen[i] = true;
      if (auto r = fields[i].read(m.value); !r) return r;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    // An empty `absent` marks a required field; otherwise the callback supplies whatever stands
    // for the missing value.
    if (!fields[i].absent) return std::unexpected(missing_field(fields[i].key));
    fields[i].absent();
  }
  return {};
}

// Fields are matched by position, so only trailing ones can be absent. Elements are read before
// the count is judged: a bad first element is reported even if the array is also too short or too
// long. One element for three required fields gives "invalid length 1, expected struct X with 3
// elements".
std::expected<void, Error> read_sequence(const Array& items, std::string_view expecting,
                                         std::span<const Field> fields, TooManyValues too_many) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < items.size()) {
      if (auto r = fields[i].read(items[i]); !r) return r;
    } else if (fields[i].absent) {
      fields[i].absent();
    } else {
      return std::unexpected(invalid_length(items.size(), with_elements(expecting, fields.size())));
    }
  }
  if (items.size() > fields.size()) {
    // Both refusals name the actual length; `too_many` merely selects the wording. Four elements
    // for three fields give "expected fewer elements in array" or "expected 3 elements in
    // sequence".
    if (too_many == TooManyValues::FewerElementsInArray)
      return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
    return std::unexpected(invalid_length(items.size(), elements_in_sequence(fields.size())));
  }
  return {};
}

std::expected<void, Error> read_record(const Value& v, std::string_view name, std::initializer_list<Field> fields,
                                       TooManyValues too_many) {
  return read_record(v, name, std::span<const Field>(fields.begin(), fields.size()), too_many);
}

std::expected<void, Error> read_record(const Value& v, std::string_view name, std::span<const Field> fields,
                                       TooManyValues too_many) {
  const std::string expecting = "struct " + std::string(name);
  if (v.kind() == Kind::Object) return read_members(v.as_object(), fields);
  if (v.kind() == Kind::Array) return read_sequence(v.as_array(), expecting, fields, too_many);
  return std::unexpected(invalid_type(v, expecting));
}

}  // namespace kiv_shared::json
