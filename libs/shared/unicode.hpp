// Unicode text rules that must not depend on the user's locale: full lower-casing (for sorting the
// library's songs) and white space (for telling a blank name from a real one).
#pragma once

#include <string>
#include <string_view>

namespace kiv_shared {

// Full Unicode lower-casing (a character may become several: "İ" becomes "i̇"), independent of the
// locale. Bytes that are not valid UTF-8 become U+FFFD.
std::string lowercase(std::string_view utf8);

// The text without the Unicode white space (every White_Space character, not only the space) at
// either end. Invalid UTF-8 is never white space.
std::string_view trim_whitespace(std::string_view utf8);

// The first run of characters that are not Unicode white space, after any white space it follows;
// empty when the text holds none.
std::string_view first_word(std::string_view utf8);

}  // namespace kiv_shared
