// The one JSON reader and writer of the program: the library documents (pretty, two spaces) and
// the IPC answers and events (compact) are written here, and every JSON text the program takes in
// is read here.
//
// The reader keeps what a document's records need to refuse it with a precise message: object
// members stay in file order with their duplicates (a record decides whether a repeated key is a
// fault), numbers keep their kind (an integer is never silently a float, and a float never an
// integer), and every value remembers where the reader stood just after it. Text faults carry the
// line and column of the offending character.
//
// No input can crash, hang or exhaust the reader: nesting stops at 127 levels, and memory grows
// only with the size of the text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "shared/ids.hpp"

namespace kiv_shared::json {

// Where the reader stood: lines count from 1, columns count the bytes of that line up to and
// including the character the reader stood on (0 before the line's first byte).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

// A refusal of the reader or of a record read from parsed values. Faults of the text always carry
// a position; faults of a record get the position their caller decides (a document names its
// closing brace), and IPC arguments report none.
struct Error {
  std::string message;
  std::optional<Position> position;

  // The same fault, placed at `where` unless it already has a place.
  Error at(Position where) const;
  // The message, followed by " at line L column C" when the fault has a position.
  std::string to_string() const;
};

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;
// The members of an object in text order, duplicates included.
using Object = std::vector<Member>;

// One parsed (or built) JSON value. A non-negative integer literal that fits 64 bits is Unsigned,
// a negative one that fits is Signed; every other number (a fraction, an exponent, -0, an integer
// beyond 64 bits) is Float. A Float read from an integer literal beyond 64 bits keeps the literal,
// so that a reader of integers refuses it as the integer it is (too large), not as a fraction.
class Value {
 public:
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  static Value null() { return Value(); }
  static Value boolean(bool v);
  static Value unsigned_integer(std::uint64_t v);
  static Value signed_integer(std::int64_t v);
  static Value floating(double v);
  static Value string(std::string v);
  static Value array(Array v);
  static Value object(Object v);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float;
  }

  // Each accessor requires the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  // Any number as a double (integers beyond 2^53 rounded to the nearest double).
  double as_double() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The literal of a Float written as an integer beyond 64 bits ("99999999999999999999"); null for
  // every other value.
  const std::string* integer_literal() const { return integer_literal_.get(); }
  void set_integer_literal(std::string literal) {
    integer_literal_ = std::make_shared<const std::string>(std::move(literal));
  }

  // The first member named `key` of an object; null when absent or when this is no object.
  const Value* find(std::string_view key) const;

  // Where the reader stood just after this value (line 1 column 0 for a built value).
  Position end() const { return end_; }
  void set_end(Position p) { end_ = p; }

  // Same kind and content; positions are not compared.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
  Position end_;
  std::shared_ptr<const std::string> integer_literal_;
};

struct Member {
  std::string key;
  Value value;
  // Where the reader stood just after the key's closing quote.
  Position key_end;

  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

// Reads one JSON text: white space, one value, white space, nothing else.
std::expected<Value, Error> parse(std::string_view text);

// The float text of the documents and of the IPC: the shortest digits that read back as the same
// value, plain notation for decimal exponents -6 to 12 (a whole number keeps ".0"), otherwise
// d.ddde+x / d.ddde-x. Zero is "0.0" or "-0.0". Only for finite values.
std::string float_text(float v);
std::string double_text(double v);

// A finite stand-in for a value that must be written as a number: infinities become the largest
// finite value of their sign, NaN becomes 0.
float finite_or_limit(float v);

// Builds JSON text. Compact writes no white space at all; Pretty puts every member and element on a
// line of its own, indented two spaces per level, with ": " after keys and `[]` / `{}` for empty
// containers on their key's line. The caller keeps the calls balanced.
class Writer {
 public:
  enum class Style : std::uint8_t { Compact, Pretty };

  explicit Writer(Style style = Style::Compact);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The next value belongs to this key.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool v);
  Writer& unsigned_integer(std::uint64_t v);
  Writer& signed_integer(std::int64_t v);
  // A single-precision value in the float text; null when it is not finite.
  Writer& f32(float v);
  // A single-precision value that is never null (a level, for instance): infinities are written
  // as the largest finite value of their sign, NaN as 0.0. A required number written as null would
  // make its document unreadable.
  Writer& required_f32(float v);
  // A double-precision value in the float text; null when it is not finite.
  Writer& f64(double v);
  // Text as UTF-8 with the JSON escapes; a byte sequence that is not UTF-8 is written as U+FFFD, so
  // the text always reads back.
  Writer& string(std::string_view v);
  // The lower-case hyphenated 36-character form.
  Writer& uuid(const Uuid& v);
  template <class Tag>
  Writer& id(const Id<Tag>& v) {
    return uuid(v.uuid);
  }
  // Any parsed or built value, numbers by their kind.
  Writer& value(const Value& v);
  // An optional text, number or id as it would be written present, or null when it is empty.
  template <class T>
  Writer& optional(const std::optional<T>& v) {
    if (!v) return null();
    if constexpr (std::is_same_v<T, std::string>) {
      return string(*v);
    } else if constexpr (std::is_same_v<T, bool>) {
      return boolean(*v);
    } else if constexpr (std::is_same_v<T, double>) {
      return f64(*v);
    } else if constexpr (std::is_same_v<T, float>) {
      return f32(*v);
    } else if constexpr (std::is_unsigned_v<T>) {
      return unsigned_integer(*v);
    } else if constexpr (std::is_signed_v<T>) {
      return signed_integer(*v);
    } else {
      return id(*v);
    }
  }

  // Room for `bytes` of text, so that a large answer is not copied as it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Frame {
    bool object;
    std::size_t count;
  };
  // The comma and line break before a member or element of the open container.
  void separate();
  void before_value();
  Writer& open(char bracket, bool object);
  Writer& close(char bracket);
  void newline_indent(std::size_t depth);
  void write_escaped(std::string_view v);

  Style style_;
  std::string out_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

}  // namespace kiv_shared::json
