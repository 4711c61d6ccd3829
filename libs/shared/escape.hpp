// Text made safe for one line of a message (a refusal, a log line): every control character (C0,
// DEL and C1) written as \n, \r, \t, \0 or \u{hex}, so that what a file or a page hands in can
// never break the line or hide in it. Other bytes, valid UTF-8 or not, pass as they are.
#pragma once

#include <string>
#include <string_view>

namespace kiv_shared {

struct Escaping {
  // Also the quote and the backslash, for text shown between quotes.
  bool quotes = false;
  // Also U+2028 and U+2029, which some readers take for a line end.
  bool line_separators = false;
};

// Appends `text` to `out`, escaped as `escaping` says.
void append_escaped(std::string& out, std::string_view text, Escaping escaping = {});

}  // namespace kiv_shared
