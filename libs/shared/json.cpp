/*
 * Reads JSON text into a tree of values and writes values back as JSON. The reader is a recursive
 * descent over one string: parse_value looks at the next byte and hands over to the method for
 * that form, which moves the shared index i_ forward and returns either a value or an error with
 * its line and column. The first error ends the whole parse. The writer appends to one buffer and
 * keeps a stack of open containers, from which it works out commas and indentation. Number text
 * for both writer and callers comes from the shortest digits that read back as the same value.
 */
#include "shared/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "shared/json_parser.hpp"

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>
#endif

namespace kiv_shared::json {

namespace {

// libc++ before 17 (the fuzz build's) reads no floating-point number with std::from_chars: there
// strtod in the "C" locale reads it, with std::from_chars's answer for what it cannot hold (an
// infinity, or zero from digits that are not all zero, is out of range). The literal has passed
// the grammar already, so strtod reads all of it.
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
std::from_chars_result read_double(const char* first, const char* last, double& value) {
  // Made once and kept for the life of the program, so that the decimal point is a dot whatever
  // locale the process has set.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod needs a terminating zero, which the range handed in does not promise.
  const std::string text(first, last);
  char* end = nullptr;
  errno = 0;
  const double v = ::strtod_l(text.c_str(), &end, c_locale);
  if (end == text.c_str()) return {first, std::errc::invalid_argument};
  const char* ptr = first + (end - text.c_str());
  bool nonzero_digit = false;
  // Looks at the digits before the exponent only: 0e5 is a true zero, while 1e-400 has a 1 in
  // front and so counts as out of range.
  for (const char* c = first; c != ptr && *c != 'e' && *c != 'E'; ++c) nonzero_digit |= (*c >= '1' && *c <= '9');
  if (std::isinf(v) || (v == 0.0 && nonzero_digit)) return {ptr, std::errc::result_out_of_range};
  value = v;
  return {ptr, std::errc{}};
}
#else
std::from_chars_result read_double(const char* first, const char* last, double& value) {
  return std::from_chars(first, last, value);
}
#endif

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors and values

Error Error::at(Position where) const {
  // A position already set stays, so the place noted closest to the fault wins when callers
  // further out add their own.
  Error e = *this;
  if (!e.position) e.position = where;
  return e;
}

std::string Error::to_string() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value Value::boolean(bool v) {
  Value x;
  x.data_ = v;
  return x;
}
Value Value::unsigned_integer(std::uint64_t v) {
  Value x;
  x.data_ = v;
  return x;
}
Value Value::signed_integer(std::int64_t v) {
  // A non-negative integer is always Unsigned, as the reader makes it.
  if (v >= 0) return unsigned_integer(static_cast<std::uint64_t>(v));
  Value x;
  x.data_ = v;
  return x;
}
Value Value::floating(double v) {
  Value x;
  x.data_ = v;
  return x;
}
Value Value::string(std::string v) {
  Value x;
  x.data_ = std::move(v);
  return x;
}
Value Value::array(Array v) {
  Value x;
  x.data_ = std::move(v);
  return x;
}
Value Value::object(Object v) {
  Value x;
  x.data_ = std::move(v);
  return x;
}

// Anything but a number answers 0.0, so a caller who must tell that from a real zero has to look
// at kind() first. Integers above 2^53 may be rounded.
double Value::as_double() const {
  switch (kind()) {
    case Kind::Unsigned:
      return static_cast<double>(as_unsigned());
    case Kind::Signed:
      return static_cast<double>(as_signed());
    case Kind::Float:
      return as_float();
    default:
      return 0.0;
  }
}

// Searches in the order written, so of two members with the same key the first is found. The
// pointer leads into this value and lasts only as long as its members stay unchanged.
const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  for (const auto& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  return a.data_ == b.data_;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point that is no surrogate and at most U+10FFFF; parse_escape sees to both.
// U+00E9, for example, goes out as C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

Parser::Parser(std::string_view text) : s_(text) {}

std::optional<unsigned char> Parser::peek() const {
  if (i_ >= s_.size()) return std::nullopt;
  return static_cast<unsigned char>(s_[i_]);
}

// Answers the next byte that is not white space without consuming it, or nothing at the end of the
// text. This is where line_ and line_start_ move on, which here() and position_of() rely on.
std::optional<unsigned char> Parser::skip_whitespace() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c == '\n') {
      if (line_ < std::numeric_limits<std::uint32_t>::max()) ++line_;
      line_start_ = i_ + 1;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return static_cast<unsigned char>(c);
    }
    ++i_;
  }
  return std::nullopt;
}

// The index counts the bytes up to and including the one meant, so the column comes out counted
// from 1. Just after a line break it is 0 on the new line. Columns count bytes, not characters.
Position Parser::position_of(std::size_t index) const {
  // Line breaks are only ever consumed as white space (tracked) or inside a faulty string, so
  // counting from the start of the tracked line is exact.
  std::uint64_t line = line_;
  std::size_t start = line_start_;
  // The index lies before the tracked line, so the lines are counted again from the start of the
  // text.
  if (index < start) {
    line = 1;
    start = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
  } else {
    for (std::size_t k = start; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
  }
  const std::uint64_t column = index - start;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return Position{static_cast<std::uint32_t>(std::min(line, kMax)),
                  static_cast<std::uint32_t>(std::min(column, kMax))};
}

Position Parser::here() const {
  // A value or key that was read whole holds no line break, so the tracked line is exact here.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return Position{line_, static_cast<std::uint32_t>(std::min<std::uint64_t>(i_ - line_start_, kMax))};
}

// For a byte already consumed: i_ is one past it, which is its column counted from 1.
Error Parser::error(std::string_view message) const {
  return Error{std::string(message), position_of(i_)};
}

// For a byte only looked at: i_ still stands on it, hence the 1 added. In "[1,]" the bracket is at
// index 3 and is reported as column 4. At the end of the text the position stays at the last byte.
Error Parser::peek_error(std::string_view message) const {
  return Error{std::string(message), position_of(std::min(i_ + 1, s_.size()))};
}

// Takes one level from the depth left, which bounds the recursion and so the stack that nested
// input can use. parse_array and parse_object give the level back once their closing bracket is
// read; after an error it stays taken, as the parse is over.
std::expected<void, Error> Parser::enter_container() {
  // 128 at the start: the 128th open bracket is refused while the reader stands on it.
  if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

// Skips white space and reads one value of whatever form comes next. Literals, numbers and strings
// are entered with their first byte consumed where that byte is a sign, a quote or a letter; a
// bare digit, a bracket or a brace is left for the method called.
std::expected<Value, Error> Parser::parse_value() {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(kEofValue));
  std::expected<Value, Error> v;
  switch (*c) {
    case 'n':
      ++i_;
      if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
      v = Value::null();
      break;
    case 't':
      ++i_;
      if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
      v = Value::boolean(true);
      break;
    case 'f':
      ++i_;
      if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
      v = Value::boolean(false);
      break;
    case '-':
      ++i_;
      v = parse_number(false);
      break;
    case '"': {
      ++i_;
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      v = Value::string(std::move(*s));
      break;
    }
    case '[':
      v = parse_array();
      break;
    case '{':
      v = parse_object();
      break;
    default:
      if (is_digit(*c)) {
        v = parse_number(true);
        break;
      }
      return std::unexpected(peek_error("expected value"));
  }
  // Marks where the value ended: the column of its last byte. Nested values have had theirs set by
  // their own call.
  if (v) v->set_end(here());
  return v;
}

// Matches the rest of null, true or false. What follows the word is not looked at here; the
// caller's next step refuses it, so "nullx" fails in finish() as trailing characters.
std::expected<void, Error> Parser::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return std::unexpected(error(kEofValue));
    const char got = s_[i_++];
    if (got != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Checks the grammar by hand and only then converts. Whole numbers become Unsigned or Signed when
// they fit 64 bits; a fraction or an exponent always makes a Float, so 1.0 and 1e0 are floats and
// 1 is not.
std::expected<Value, Error> Parser::parse_number(bool positive) {
  // The sign, if any, is already consumed.
  const std::size_t start = positive ? i_ : i_ - 1;
  if (i_ >= s_.size()) return std::unexpected(error(kEofValue));
  const unsigned char first = static_cast<unsigned char>(s_[i_++]);
  if (first == '0') {
    // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused.
    if (auto p = peek(); p && is_digit(*p)) return std::unexpected(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      ++i_;
    }
  } else {
    return std::unexpected(error("invalid number"));
  }
  const std::size_t integer_end = i_;
  bool is_float = false;
  if (auto p = peek(); p && *p == '.') {
    ++i_;
    // At least one digit must follow the point, so "1." is refused.
    auto d = peek();
    if (!d) return std::unexpected(peek_error(kEofValue));
    if (!is_digit(*d)) return std::unexpected(peek_error("invalid number"));
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      ++i_;
    }
    is_float = true;
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    ++i_;
    if (auto sign = peek(); sign && (*sign == '+' || *sign == '-')) ++i_;
    if (i_ >= s_.size()) return std::unexpected(error(kEofValue));
    const unsigned char d = static_cast<unsigned char>(s_[i_++]);
    if (!is_digit(d)) return std::unexpected(error("invalid number"));
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      ++i_;
    }
    is_float = true;
  }

  const std::string_view literal = s_.substr(start, i_ - start);
  if (!is_float) {
    // The digits without their sign, because from_chars reads into an unsigned number here.
    const std::string_view digits =
        s_.substr(positive ? start : start + 1, integer_end - (positive ? start : start + 1));
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc{} && ptr == digits.data() + digits.size()) {
      if (positive) return Value::unsigned_integer(magnitude);
      // -0 is a floating-point zero; magnitudes beyond the i64 range read as floats.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        // The magnitude 2^63 does not fit a signed 64-bit integer, so it cannot be cast and then
        // negated; the smallest value is named directly instead.
        const std::int64_t value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(magnitude);
        return Value::signed_integer(value);
      }
    }
    // An integer beyond 64 bits is read as a float, and remembered as the integer it was written as.
    if (ec == std::errc::result_out_of_range || (ec == std::errc{} && !positive && magnitude != 0)) {
      // Two cases come here: more than 64 bits, such as 18446744073709551616, and a negative below
      // the signed range, such as -9223372036854775809. A -0 does not, and falls through to the
      // plain float below.
      auto value = float_literal(literal, positive);
      if (value) value->set_integer_literal(std::string(literal));
      return value;
    }
  }
  return float_literal(literal, positive);
}

// Expects a literal that has passed the grammar, sign included. A result too large for a double is
// an error, one too small becomes a zero with the literal's sign.
std::expected<Value, Error> Parser::float_literal(std::string_view literal, bool positive) {
  double value = 0.0;
  auto [ptr, ec] = read_double(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc{} && ptr == literal.data() + literal.size()) return Value::floating(value);
  if (ec != std::errc::result_out_of_range) return std::unexpected(error("invalid number"));

  // Out of range: an overflow is refused, an underflow reads as zero. Tell them apart by the
  // decimal exponent of the first significant digit.
  std::int64_t digits_before_point = 0;
  std::int64_t leading_fraction_zeros = 0;
  bool seen_point = false;
  bool significant = false;
  // Steps over the minus sign, so that the scan meets only digits, the point and the exponent
  // mark.
  std::size_t k = positive ? 0 : 1;
  for (; k < literal.size(); ++k) {
    const char c = literal[k];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    if (!seen_point) {
      // Leading zeros do not count, so 0012 would have two digits before the point.
      if (significant || c != '0') {
        significant = true;
        ++digits_before_point;
      }
    } else if (!significant) {
      if (c == '0') {
        ++leading_fraction_zeros;
      } else {
        significant = true;
      }
    }
  }
  std::int64_t exponent = 0;
  if (k < literal.size()) {
    ++k;
    bool negative = false;
    if (k < literal.size() && (literal[k] == '+' || literal[k] == '-')) negative = literal[k++] == '-';
    for (; k < literal.size(); ++k) {
      // The cap keeps the sum from overflowing however many exponent digits are given, and is far
      // outside what a double can hold either way.
      exponent = std::min<std::int64_t>(exponent * 10 + (literal[k] - '0'), 1'000'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  // For 1e400 this is 1 - 1 + 400 = 400, an overflow. For 0.001e-400 it is -(2 + 1) - 400 = -403,
  // an underflow.
  const std::int64_t magnitude =
      digits_before_point > 0 ? digits_before_point - 1 + exponent : -(leading_fraction_zeros + 1) + exponent;
  if (significant && magnitude > 0) return std::unexpected(error("number out of range"));
  return Value::floating(positive ? 0.0 : -0.0);
}

// Copies runs of plain bytes in one piece and stops only at a quote, a backslash or a control
// character. start marks the beginning of the run not yet copied.
std::expected<std::string, Error> Parser::parse_string() {
  // The opening quote is already consumed.
  std::string out;
  std::size_t start = i_;
  for (;;) {
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= s_.size()) return std::unexpected(error(kEofString));
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      // The whole decoded string is checked at once, so this error points at the closing quote and
      // not at the faulty byte.
      if (!is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      if (auto r = parse_escape(out); !r) return std::unexpected(r.error());
      // The next run begins behind the escape, whose decoded form is already in out.
      start = i_;
      continue;
    }
    // Steps over the control character first, since error() reports the byte before i_. A raw line
    // break is thus reported as column 0 of the following line.
    ++i_;
    return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Reads four hex digits in either case as one 16-bit unit, which may be half of a surrogate pair;
// parse_escape sorts that out.
std::expected<std::uint16_t, Error> Parser::decode_hex_escape() {
  if (s_.size() - i_ < 4) {
    // Moves to the end so that the error is placed where the text ran out.
    i_ = s_.size();
    return std::unexpected(error(kEofString));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(static_cast<unsigned char>(s_[i_]));
    ++i_;
    if (v < 0) return std::unexpected(error("invalid escape"));
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  return n;
}

// Entered just after the backslash. Appends the decoded character to out, always as whole UTF-8
// sequences, or fails on an escape JSON does not have.
std::expected<void, Error> Parser::parse_escape(std::string& out) {
  if (i_ >= s_.size()) return std::unexpected(error(kEofString));
  const char c = s_[i_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error("invalid escape"));
  }
  auto n1 = decode_hex_escape();
  if (!n1) return std::unexpected(n1.error());
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  if (*n1 < 0xD800 || *n1 > 0xDBFF) {
    append_utf8(out, *n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (i_ >= s_.size()) return std::unexpected(error(kEofString));
  if (s_[i_++] != '\\') return std::unexpected(error("unexpected end of hex escape"));
  if (i_ >= s_.size()) return std::unexpected(error(kEofString));
  if (s_[i_++] != 'u') return std::unexpected(error("unexpected end of hex escape"));
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  // Each half brings 10 bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and with 0x10000
  // added U+1F600.
  const std::uint32_t cp = ((static_cast<std::uint32_t>(*n1 - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
  append_utf8(out, cp);
  return {};
}

std::expected<Value, Error> Parser::parse_array() {
  if (auto r = enter_container(); !r) return std::unexpected(r.error());
  // The bracket is consumed only after the depth check, so that the limit error can point at it.
  ++i_;
  Array items;
  bool first = true;
  for (;;) {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error(kEofList));
    if (*c == ']') {
      ++i_;
      break;
    }
    // A comma before the first item is not taken here; it goes on to parse_value, which refuses it
    // as no value.
    if (*c == ',' && !first) {
      ++i_;
      c = skip_whitespace();
      if (!c) return std::unexpected(peek_error(kEofValue));
      // Checked here because parse_value would only say that it expected a value.
      if (*c == ']') return std::unexpected(peek_error("trailing comma"));
    } else if (!first) {
      return std::unexpected(peek_error("expected `,` or `]`"));
    }
    first = false;
    auto v = parse_value();
    if (!v) return std::unexpected(v.error());
    items.push_back(std::move(*v));
  }
  ++remaining_depth_;
  return Value::array(std::move(items));
}

// Reads up to and including the next key. An empty optional means the closing brace was met and
// consumed; otherwise the caller must read the colon and the value. first is the caller's, and is
// cleared once a member begins.
std::expected<std::optional<Member>, Error> Parser::next_member(bool& first) {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(kEofObject));
  if (*c == '}') {
    ++i_;
    return std::optional<Member>{};
  }
  if (*c == ',' && !first) {
    ++i_;
    c = skip_whitespace();
    if (!c) return std::unexpected(peek_error(kEofValue));
  } else if (!first) {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  first = false;
  if (*c == '}') return std::unexpected(peek_error("trailing comma"));
  if (*c != '"') return std::unexpected(peek_error("key must be a string"));
  ++i_;
  auto key = parse_string();
  if (!key) return std::unexpected(key.error());
  Member m;
  m.key = std::move(*key);
  // Taken before the colon is read, so it marks the closing quote of the key.
  m.key_end = here();
  return std::optional<Member>(std::move(m));
}

std::expected<void, Error> Parser::parse_colon() {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(kEofObject));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  ++i_;
  return {};
}

// Members are kept in the order written and repeated keys are all kept; nothing here merges or
// refuses them.
std::expected<Value, Error> Parser::parse_object() {
  if (auto r = enter_container(); !r) return std::unexpected(r.error());
  ++i_;
  Object members;
  bool first = true;
  for (;;) {
    auto m = next_member(first);
    if (!m) return std::unexpected(m.error());
    if (!*m) break;
    if (auto r = parse_colon(); !r) return std::unexpected(r.error());
    auto v = parse_value();
    if (!v) return std::unexpected(v.error());
    (*m)->value = std::move(*v);
    members.push_back(std::move(**m));
  }
  ++remaining_depth_;
  return Value::object(std::move(members));
}

// Call it after the one top-level value: only white space may follow.
std::expected<void, Error> Parser::finish() {
  if (skip_whitespace()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Answers the length of the valid sequence starting at i, or 0 when there is none or it is cut
// off. i must be inside s.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out, as they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Accepts exactly one value with optional white space around it; an empty text is an error.
std::expected<Value, Error> parse(std::string_view text) {
  Parser p(text);
  auto v = p.parse_value();
  if (!v) return v;
  if (auto r = p.finish(); !r) return std::unexpected(r.error());
  return v;
}

// ---------------------------------------------------------------------------------------------
// Number text

namespace {

// The shortest significant digits of a finite, non-zero magnitude and the decimal exponent of the
// first digit.
struct Digits {
  std::string digits;
  int exponent = 0;
};

// Works in the type it is given, so a float gets the few digits that tell it from other floats:
// 0.1f gives 1, not the long tail it would show as a double.
template <class T>
Digits shortest_digits(T v) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  Digits d;
  if (ec != std::errc{}) return d;
  const std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  // For 1234.5 the text is 1.2345e+03, which gives the digits 12345 and the exponent 3.
  const std::size_t e = text.find('e');
  for (std::size_t k = 0; k < e; ++k) {
    if (text[k] >= '0' && text[k] <= '9') d.digits.push_back(text[k]);
  }
  // from_chars takes a minus sign but no plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), end, d.exponent);
  return d;
}

// Needs a finite number; f32 and f64 test for that first. The text always has a point or an
// exponent, so reading it back gives a Float and not an integer.
template <class T>
std::string number_text(T v) {
  std::string out;
  // The sign is taken from the bit, so a negative zero goes out as -0.0 and keeps its sign.
  if (std::signbit(v)) out.push_back('-');
  const T magnitude = std::fabs(v);
  if (magnitude == 0) {
    out += "0.0";
    return out;
  }
  const Digits d = shortest_digits(magnitude);
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  // Plain notation from 0.000001 up to below 10^13; outside that, exponent notation such as 1e-7
  // or 1e+13.
  if (e >= -6 && e <= 12) {
    // Digits 12 with exponent -4 get three zeros after the point: 0.00012.
    if (e < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += d.digits;
    } else if (e <= n - 2) {
      // The point falls inside the digits: 12345 with exponent 3 splits after four of them, giving
      // 1234.5.
      out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
      out.push_back('.');
      out.append(d.digits, static_cast<std::size_t>(e + 1));
    } else {
      out += d.digits;
      // The digits end before the point: 15 with exponent 3 needs two more zeros, giving 1500.0.
      out.append(static_cast<std::size_t>(e + 1 - n), '0');
      out += ".0";
    }
    return out;
  }
  out.push_back(d.digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  out += std::to_string(e < 0 ? -e : e);
  return out;
}

}  // namespace

std::string float_text(float v) {
  return number_text(v);
}
std::string double_text(double v) {
  return number_text(v);
}

// Never uses an exponent and adds no .0 to whole numbers: 3.0 gives 3, and 1e21 gives a 1 with 21
// zeros. Expects a finite number.
std::string plain_double_text(double v) {
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  const double magnitude = std::fabs(v);
  if (magnitude == 0) return out + "0";
  const Digits d = shortest_digits(magnitude);
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += d.digits;
  } else if (e <= n - 2) {
    out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(e + 1));
  } else {
    out += d.digits;
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
  }
  return out;
}

float finite_or_limit(float v) {
  if (std::isnan(v)) return 0.0f;
  if (std::isinf(v)) return v > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  return v;
}

// ---------------------------------------------------------------------------------------------
// Writing

Writer::Writer(Style style) : style_(style) {
  out_.reserve(128);
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Puts the comma before an item and counts it in the container it belongs to. At the top level
// there is no container, so nothing is written.
void Writer::separate() {
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.count++ > 0) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent(stack_.size());
}

// After a key the comma and the line break were already written by key(), so the value follows on
// the same line.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  separate();
}

// Must be followed by exactly one value or container, which clears after_key_.
Writer& Writer::key(std::string_view name) {
  separate();
  write_escaped(name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::open(char bracket, bool object) {
  // Comes before the push, so that the new container is counted as an item of its parent and not
  // of itself.
  before_value();
  out_.push_back(bracket);
  stack_.push_back(Frame{object, 0});
  return *this;
}

// The caller must pair each begin with the matching end; the bracket is written as given. An empty
// container stays on one line even in the pretty style.
Writer& Writer::close(char bracket) {
  const std::size_t count = stack_.empty() ? 0 : stack_.back().count;
  if (!stack_.empty()) stack_.pop_back();
  // The frame is already gone, so the bracket lines up with the line that opened the container.
  if (count > 0 && style_ == Style::Pretty) newline_indent(stack_.size());
  out_.push_back(bracket);
  return *this;
}

Writer& Writer::begin_object() {
  return open('{', true);
}

Writer& Writer::end_object() {
  return close('}');
}

Writer& Writer::begin_array() {
  return open('[', false);
}

Writer& Writer::end_array() {
  return close(']');
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::signed_integer(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

// JSON has no form for NaN or an infinity, so those are written as null; required_f32 writes a
// number in every case.
Writer& Writer::f32(float v) {
  before_value();
  out_ += std::isfinite(v) ? float_text(v) : "null";
  return *this;
}

Writer& Writer::required_f32(float v) {
  before_value();
  out_ += float_text(finite_or_limit(v));
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  out_ += std::isfinite(v) ? double_text(v) : "null";
  return *this;
}

Writer& Writer::string(std::string_view v) {
  before_value();
  write_escaped(v);
  return *this;
}

Writer& Writer::uuid(const Uuid& v) {
  return string(v.to_string());
}

// Writes a whole tree through the public methods, calling itself for nested values. An integer
// that was read as a float goes out in float form: 18446744073709551616 becomes
// 1.8446744073709552e+19.
Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return null();
    case Kind::Bool:
      return boolean(v.as_bool());
    case Kind::Unsigned:
      return unsigned_integer(v.as_unsigned());
    case Kind::Signed:
      return signed_integer(v.as_signed());
    case Kind::Float:
      return f64(v.as_float());
    case Kind::String:
      return string(v.as_string());
    case Kind::Array:
      begin_array();
      for (const auto& item : v.as_array()) value(item);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

// Keeps the output valid UTF-8 whatever bytes come in. Valid sequences are copied whole; a cut-off
// E2 80 gives two replacement characters, one for each byte.
void Writer::write_escaped(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t i = 0;
  while (i < v.size()) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(v, i);
      if (n == 0) {
        out_ += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
        ++i;
      } else {
        out_.append(v.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\r':
        out_ += "\\r";
        break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0x0F]);
        } else {
          out_.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out_.push_back('"');
}

}  // namespace kiv_shared::json
