#include "shared/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include "shared/json.hpp"
#include "shared/whole_file.hpp"

namespace {

TEST(Unicode, LowercaseIsFullAndLocaleFree) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Main Set", "main set"},
      {"ÉCOLE", "école"},
      {"ΟΔΟΣ", "οδο\u03c2"},           // context: a sigma ending a word becomes the final form
      {"İstanbul", "i\u0307stanbul"},  // full mapping: one letter becomes two
      {"ẞ", "ß"},
      {"already lower", "already lower"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv_shared::lowercase(c.in), c.out) << c.in;
}

TEST(Unicode, TrimRemovesEveryKindOfWhiteSpaceAtTheEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"   ", ""},
      {"  Chorus 2  ", "Chorus 2"},
      {"\t\n Song\r\n", "Song"},
      {"\u00a0Song\u3000", "Song"},  // no-break space, ideographic space
      {"\u2003a b\u2028", "a b"},    // em space, line separator
      {"a\u00a0b", "a\u00a0b"},      // inside stays
      {"", ""},
      {"\xff ", "\xff"},  // invalid bytes are not white space
  };
  for (const auto& c : cases) EXPECT_EQ(kiv_shared::trim_whitespace(c.in), c.out) << c.in;
}

// One table for the core and the page: tests/reference/white_space.json, which the page's own
// trimming is tested against too.
TEST(Unicode, WhiteSpaceIsTheSharedTablesEveryCharacter) {
  auto text = kiv_shared::read_whole_file(std::string(TESKA_REFERENCE_DIR) + "/white_space.json");
  ASSERT_TRUE(text.has_value());
  auto table = kiv_shared::json::parse(*text);
  ASSERT_TRUE(table.has_value());
  const auto* rows = table->find("characters");
  ASSERT_NE(rows, nullptr);
  ASSERT_GT(rows->as_array().size(), 30u);
  for (const auto& row : rows->as_array()) {
    const std::string code = row.find("codePoint")->as_string();
    const bool white = row.find("whiteSpace")->as_bool();
    const auto cp = static_cast<UChar32>(std::stoul(code.substr(2), nullptr, 16));
    std::string c;
    icu::UnicodeString(cp).toUTF8String(c);
    EXPECT_EQ(kiv_shared::trim_whitespace(c).empty(), white) << code;
    EXPECT_EQ(kiv_shared::trim_whitespace(c + "a" + c), white ? "a" : c + "a" + c) << code;
    EXPECT_EQ(kiv_shared::trim_whitespace("a" + c + "b"), "a" + c + "b") << code << ": inside, it stays";
    EXPECT_EQ(kiv_shared::first_word(c + "a"), white ? "a" : c + "a") << code;
  }
}

}  // namespace
