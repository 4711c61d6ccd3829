// Reading typed values and records out of parsed JSON, with the refusal messages that the library
// documents and the IPC arguments show.
//
// Every reader answers the value or an Error without a position; whoever knows where the fault
// should be named places it (a document at its closing brace, an IPC argument nowhere).
//
// A record reader is written once per record:
//
//   Marker m;
//   auto r = json::read_record(value, "Marker", {
//       json::field("id", m.id),
//       json::field("position", m.position.value),
//       json::field("kind", m.kind, read_marker_kind),
//       json::defaulted_field("label", m.label, std::string()),
//   });
//
// which takes an object (keys in any order, unknown keys ignored, a known key twice refused, the
// first missing required key in field order refused) or an array of the values in field order.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/ids.hpp"
#include "shared/json.hpp"

namespace kiv_shared::json {

// ---- Refusal messages -------------------------------------------------------------------------

// What a refusal says it found: "string \"abc\"", "integer `5`", "floating point `2.0`",
// "boolean `true`", "unit value", "sequence", "map".
std::string describe(const Value& v);

// "invalid type: {what}, expected {expected}"
Error invalid_type(const Value& found, std::string_view expected);
// "invalid value: {what}, expected {expected}"
Error invalid_value(std::string_view what, std::string_view expected);
// "invalid length {n}, expected {expected}"
Error invalid_length(std::size_t n, std::string_view expected);
// "unknown variant `{found}`, expected ..." listing `names` in order.
Error unknown_variant(std::string_view found, std::span<const std::string_view> names);
// "missing field `{key}`"
Error missing_field(std::string_view key);
// "duplicate field `{key}`"
Error duplicate_field(std::string_view key);
// "{k} elements in sequence", or "1 element in sequence".
std::string elements_in_sequence(std::size_t k);
// "{prefix} with {k} elements", or "... with 1 element".
std::string with_elements(std::string_view prefix, std::size_t k);

// ---- Value kinds ------------------------------------------------------------------------------

std::expected<std::string, Error> read_string(const Value& v);
std::expected<bool, Error> read_bool(const Value& v);

// An integer written without fraction or exponent, within [0, max]. `name` is the expectation of
// the messages ("u8", "u16", "u32", "u64", "usize").
std::expected<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max, std::string_view name);
// An integer written without fraction or exponent, within [min, max] ("i32", "i64").
std::expected<std::int64_t, Error> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                               std::string_view name);
// A zero-based index: any unsigned 64-bit integer, named "usize" in messages.
std::expected<std::uint64_t, Error> read_index(const Value& v);

// Any number, rounded to the nearest single-precision value. A magnitude beyond the
// single-precision range saturates at the largest finite value of its sign: such a value must
// never turn into an infinity, which could not be written back as a number.
std::expected<float, Error> read_f32(const Value& v);
// Any number as a double.
std::expected<double, Error> read_f64(const Value& v);

// A UUID in one of four text forms, hexadecimal digits in either case: hyphenated (36
// characters), the 32 digits alone, hyphenated between braces, hyphenated after "urn:uuid:".
// Refusals begin "UUID parsing failed: ".
std::expected<Uuid, Error> parse_uuid(std::string_view text);
std::expected<Uuid, Error> read_uuid(const Value& v);
template <class Tag>
std::expected<Id<Tag>, Error> read_id(const Value& v) {
  auto u = read_uuid(v);
  if (!u) return std::unexpected(u.error());
  return Id<Tag>{*u};
}

// How an enumeration written as a one-key object ({"click": null}) may hold its unit value.
enum class UnitForm : std::uint8_t {
  NullOrEmptyObject,  // the documents
  NullOnly,           // the IPC arguments
};

// An enumeration: one of `names` as a string, or a one-key object naming it. Answers the index of
// the name.
std::expected<std::size_t, Error> read_variant(const Value& v, std::span<const std::string_view> names,
                                               UnitForm form = UnitForm::NullOrEmptyObject);

// A list whose elements are read by `element` (const Value& -> std::expected<T, Error>).
template <class T, class F>
std::expected<std::vector<T>, Error> read_list(const Value& v, F&& element) {
  if (v.kind() != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    std::expected<T, Error> x = element(item);
    if (!x) return std::unexpected(x.error());
    out.push_back(std::move(*x));
  }
  return out;
}

// The default reader of each value kind, used by field(key, out) without a reader of its own.
template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  static std::expected<std::string, Error> read(const Value& v) { return read_string(v); }
};
template <>
struct Reader<bool> {
  static std::expected<bool, Error> read(const Value& v) { return read_bool(v); }
};
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) struct Reader<T> {
  static std::expected<T, Error> read(const Value& v) {
    constexpr std::string_view name = sizeof(T) == 1   ? "u8"
                                      : sizeof(T) == 2 ? "u16"
                                      : sizeof(T) == 4 ? "u32"
                                                       : "u64";
    auto x = read_unsigned(v, std::numeric_limits<T>::max(), name);
    if (!x) return std::unexpected(x.error());
    return static_cast<T>(*x);
  }
};
template <std::signed_integral T>
struct Reader<T> {
  static std::expected<T, Error> read(const Value& v) {
    constexpr std::string_view name = sizeof(T) == 1   ? "i8"
                                      : sizeof(T) == 2 ? "i16"
                                      : sizeof(T) == 4 ? "i32"
                                                       : "i64";
    auto x = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
    if (!x) return std::unexpected(x.error());
    return static_cast<T>(*x);
  }
};
template <>
struct Reader<float> {
  static std::expected<float, Error> read(const Value& v) { return read_f32(v); }
};
template <>
struct Reader<double> {
  static std::expected<double, Error> read(const Value& v) { return read_f64(v); }
};
template <>
struct Reader<Uuid> {
  static std::expected<Uuid, Error> read(const Value& v) { return read_uuid(v); }
};
template <class Tag>
struct Reader<Id<Tag>> {
  static std::expected<Id<Tag>, Error> read(const Value& v) { return read_id<Tag>(v); }
};
template <class T>
struct Reader<std::optional<T>> {
  static std::expected<std::optional<T>, Error> read(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto x = Reader<T>::read(v);
    if (!x) return std::unexpected(x.error());
    return std::optional<T>(std::move(*x));
  }
};
template <class T>
struct Reader<std::vector<T>> {
  static std::expected<std::vector<T>, Error> read(const Value& v) {
    return read_list<T>(v, [](const Value& item) { return Reader<T>::read(item); });
  }
};

// ---- Records ----------------------------------------------------------------------------------

// One named field of a record: how to read its value, and what an absent key means (empty: the
// key is required).
struct Field {
  std::string_view key;
  std::function<std::expected<void, Error>(const Value&)> read;
  std::function<void()> absent;
};

// A required field read by `reader` (const Value& -> std::expected<T, Error>).
template <class T, class F>
Field field(std::string_view key, T& out, F reader) {
  return Field{key,
               [&out, reader](const Value& v) -> std::expected<void, Error> {
                 auto x = reader(v);
                 if (!x) return std::unexpected(x.error());
                 out = std::move(*x);
                 return {};
               },
               {}};
}
// A required field read by the default reader of its type.
template <class T>
Field field(std::string_view key, T& out) {
  return field(key, out, [](const Value& v) { return Reader<T>::read(v); });
}

// An optional field: an absent key or null is none; anything else is read by `reader`.
template <class T, class F>
Field optional_field(std::string_view key, std::optional<T>& out, F reader) {
  return Field{key,
               [&out, reader](const Value& v) -> std::expected<void, Error> {
                 if (v.is_null()) {
                   out.reset();
                   return {};
                 }
                 auto x = reader(v);
                 if (!x) return std::unexpected(x.error());
                 out = std::move(*x);
                 return {};
               },
               [&out] { out.reset(); }};
}
template <class T>
Field optional_field(std::string_view key, std::optional<T>& out) {
  return optional_field(key, out, [](const Value& v) { return Reader<T>::read(v); });
}

// A field with a default: an absent key takes `fallback`; a present one is read by `reader`
// (null included, which most kinds refuse).
template <class T, class F>
Field defaulted_field(std::string_view key, T& out, T fallback, F reader) {
  Field f = field(key, out, std::move(reader));
  f.absent = [&out, fallback = std::move(fallback)] { out = fallback; };
  return f;
}
template <class T>
Field defaulted_field(std::string_view key, T& out, T fallback) {
  return defaulted_field(key, out, std::move(fallback), [](const Value& v) { return Reader<T>::read(v); });
}

// The fields of a record from object members, in member order.
std::expected<void, Error> read_members(const Object& members, std::initializer_list<Field> fields);
std::expected<void, Error> read_members(const Object& members, std::span<const Field> fields);
// How an array with more values than its record has fields is refused: "invalid length {n},
// expected {k} elements in sequence" (the documents' and the commands' records), or "invalid length
// {n}, expected fewer elements in array" (the records read from an IPC argument value whole, such as
// a signal draft).
enum class TooManyValues : std::uint8_t { ElementsInSequence, FewerElementsInArray };

// A record named `name` ("expected struct {name}") from an object, or from an array of its values
// in field order.
std::expected<void, Error> read_record(const Value& v, std::string_view name, std::initializer_list<Field> fields,
                                       TooManyValues too_many = TooManyValues::ElementsInSequence);
std::expected<void, Error> read_record(const Value& v, std::string_view name, std::span<const Field> fields,
                                       TooManyValues too_many = TooManyValues::ElementsInSequence);
// The fields from an array of values in field order; `expecting` names the record in the length
// refusals ("struct Marker", "struct variant Command::SelectSong").
std::expected<void, Error> read_sequence(const Array& items, std::string_view expecting,
                                         std::span<const Field> fields,
                                         TooManyValues too_many = TooManyValues::ElementsInSequence);

}  // namespace kiv_shared::json
