#include "shared/unicode.hpp"

#include <gtest/gtest.h>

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

}  // namespace
