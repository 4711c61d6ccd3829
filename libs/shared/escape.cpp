/*
 * Copies text onto the end of a string byte by byte, putting a visible escape where a control
 * character, or a line separator when asked for, would go out.
 */
#include "shared/escape.hpp"

#include <cstdio>

namespace kiv_shared {

void append_escaped(std::string& out, std::string_view s, Escaping escaping) {
  const auto code = [&out](unsigned cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // U+0080..U+009F arrive as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if (c1 >= 0x80 && c1 <= 0x9F) {
        code(c1);
        ++i;
        continue;
      }
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; the length test keeps s[i + 2] inside the text.
    if (escaping.line_separators && c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      const unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
      if (c2 == 0xA8 || c2 == 0xA9) {
        code(c2 == 0xA8 ? 0x2028 : 0x2029);
        i += 2;
        continue;
      }
    }
    switch (c) {
      case '\n':
        out += "\\n";
        // Moves the for loop on, so only bytes that break out of the switch reach the test below
        // it.
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '"':
      case '\\':
        if (escaping.quotes) out.push_back('\\');
        out.push_back(static_cast<char>(c));
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      code(c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace kiv_shared
