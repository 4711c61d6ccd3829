/*
 * Checks append_escaped from a table: control characters are escaped under the default options,
 * while quotes and line separators are escaped only on request.
 */
#include "shared/escape.hpp"

#include <gtest/gtest.h>

namespace {

using kiv_shared::Escaping;

TEST(Escape, ControlCharactersNeverReachTheLine) {
  struct Case {
    std::string in;
    Escaping escaping;
    std::string out;
  };
  using namespace std::string_literals;
  // The literals break after \xA8 because a hex escape would take the b that follows as one more
  // digit.
  const Case cases[] = {
      {"a\nb\r\tc"s + '\0' + "d", {}, "a\\nb\\r\\tc\\0d"},
      {"\x1b[31m\x7f", {}, "\\u{1b}[31m\\u{7f}"},
      {"x\xC2\x85y\xC2\xA0z", {}, "x\\u{85}y\xC2\xA0z"},  // C1 control; a no-break space stays
      {"q\"b\\", {}, "q\"b\\"},
      {"q\"b\\", {.quotes = true}, "q\\\"b\\\\"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", {}, "a\xE2\x80\xA8" "b\xE2\x80\xA9"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", {.line_separators = true}, "a\\u{2028}b\\u{2029}"},
      {"\xFF\xE2\x80", {.line_separators = true}, "\xFF\xE2\x80"},  // not UTF-8: as it is
      {"\xC2", {}, "\xC2"},
      {"", {.quotes = true, .line_separators = true}, ""},
  };
  for (const auto& c : cases) {
    // The prefix shows that the escaped text is appended, not put in its place.
    std::string out = "k=";
    kiv_shared::append_escaped(out, c.in, c.escaping);
    EXPECT_EQ(out, "k=" + c.out) << c.in;
  }
}

}  // namespace
