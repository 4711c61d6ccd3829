// The JSON reader's machinery, shared by the module's own readers (a whole text, a document's
// envelope). Not for other callers: they use json::parse and shared/document.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared/json.hpp"

namespace kiv_shared::json {

// A one-pass reader over a text held by the caller. Every fault names the place where the reader
// stood: on the offending byte when it looked at it ("peek"), just after it when it had taken it.
class Parser {
 public:
  explicit Parser(std::string_view text);

  // One value of any kind.
  std::expected<Value, Error> parse_value();
  // Only white space may follow.
  std::expected<void, Error> finish();

  // Pieces for readers that handle a value themselves (the document envelope).
  std::optional<unsigned char> skip_whitespace();
  std::optional<unsigned char> peek() const;
  void advance() { ++i_; }
  std::expected<void, Error> enter_container();
  void leave_container() { ++remaining_depth_; }
  // After "{" was taken: the next member's key (value not yet read), or none at the closing brace
  // (which is then taken).
  std::expected<std::optional<Member>, Error> next_member(bool& first);
  std::expected<void, Error> parse_colon();
  std::expected<Value, Error> parse_number(bool positive);
  std::expected<std::string, Error> parse_string();
  std::expected<void, Error> parse_ident(std::string_view rest);

  Position here() const;
  Error error(std::string_view message) const;
  Error peek_error(std::string_view message) const;

 private:
  std::expected<Value, Error> parse_array();
  std::expected<Value, Error> parse_object();
  std::expected<Value, Error> float_literal(std::string_view literal, bool positive);
  std::expected<void, Error> parse_escape(std::string& out);
  std::expected<std::uint16_t, Error> decode_hex_escape();
  Position position_of(std::size_t index) const;

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  int remaining_depth_ = 128;
};

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s);
// The length of the well-formed UTF-8 sequence starting at `i`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// A double in plain decimal notation with its shortest digits, never an exponent ("1e-7" is
// "0.0000001", 2.0 is "2"): the form the refusal messages show.
std::string plain_double_text(double v);

}  // namespace kiv_shared::json
