/*
 * Checks and normalises project-relative paths, and renders text for messages. One strict UTF-8
 * decoder serves validation, quoting and lossy conversion; since it leaves the position alone on
 * failure, each caller decides how to handle the bad byte. Both public ways of making a path run
 * the same validation, so their results agree. Joining relies on that validation having removed
 * empty, "." and ".." segments, while the name and extension helpers accept unvalidated text.
 */
#include "shared/paths.hpp"

#include <unicode/uchar.h>

#include <cstdio>
#include <vector>

namespace kiv_shared {
namespace {

// Decodes one UTF-8 sequence at `i`. Answers the code point and advances `i`, or answers none
// (leaving `i` alone) for an invalid, overlong or surrogate sequence.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  // The caller must ensure that `i` is inside the text.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` is the smallest value that needs this length. Bytes C0 AF decode to 0x2F, below 0x80, so
  // this overlong "/" is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters shown escaped in a message: what a reader could not see or could mistake.
bool needs_escape(char32_t c) {
  // Must come before the category test, which would escape the plain space with the other space
  // separators.
  if (c == ' ') return false;
  // A combining mark would otherwise attach to the character or quote shown before it.
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

void append_hex_escape(std::string& out, const char* prefix, std::uint32_t value) {
  // Room for a two-character prefix, braces, eight hex digits and the terminator, 13 bytes in all.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%s{%x}", prefix, value);
  out += buf;
}

std::expected<std::string, ProjectPathError> validate(std::string_view text) {
  using Kind = ProjectPathError::Kind;
  // Each refusal carries the whole text as given, even when only one segment is at fault.
  auto fail = [&](Kind kind) { return std::unexpected(ProjectPathError{kind, std::string(text)}); };
  if (text.empty()) return fail(Kind::Empty);
  if (text.find('\\') != std::string_view::npos) return fail(Kind::Backslash);
  // Bad UTF-8 and control characters are found in one pass, so whichever comes first names the
  // refusal.
  for (std::size_t i = 0; i < text.size();) {
    auto c = decode_utf8(text, i);
    if (!c) return fail(Kind::NotUtf8);
    if (is_control(*c)) return fail(Kind::ControlCharacter);
  }
  const auto first = static_cast<unsigned char>(text[0]);
  const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  if (first == '/' || (text.size() >= 2 && letter && text[1] == ':')) return fail(Kind::Absolute);

  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // `<=` lets a trailing "/" yield one last empty segment, which is dropped; `start` then passes
  // the size and the loop ends. "./a//b/" keeps "a" and "b" and becomes "a/b".
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    auto segment = text.substr(start, end - start);
    // Refused wherever it stands, even in "a/../b", which would stay inside the root.
    if (segment == "..") return fail(Kind::EscapesRoot);
    if (!segment.empty() && segment != ".") kept.push_back(segment);
    start = end + 1;
  }
  // Text such as "." or "./" is not empty but names nothing.
  if (kept.empty()) return fail(Kind::Empty);
  std::string out;
  for (auto segment : kept) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

}  // namespace

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    auto c = decode_utf8(text, i);
    if (!c) {
      // A failed decode has not moved `i`, so this is the offending byte. Only that byte is
      // consumed, and decoding resumes at the next one.
      append_hex_escape(out, "\\x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (*c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_escape(*c))
          append_hex_escape(out, "\\u", static_cast<std::uint32_t>(*c));
        else
          out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string ProjectPathError::message() const {
  switch (kind) {
    case Kind::Empty: return "path is empty";
    case Kind::Absolute: return "path is absolute: " + quote_for_message(given);
    case Kind::EscapesRoot: return "path escapes the project root: " + quote_for_message(given);
    case Kind::Backslash:
      return "path contains a backslash: " + quote_for_message(given) +
             " (projects always use '/' so they open on every platform)";
    case Kind::ControlCharacter: return "path contains a control character: " + quote_for_message(given);
    case Kind::NotUtf8: {
      // Bytes are listed in decimal because the text cannot be shown as characters: "a" followed
      // by FF gives [97, 255].
      std::string bytes = "[";
      for (std::size_t i = 0; i < given.size(); ++i) {
        if (i) bytes += ", ";
        bytes += std::to_string(static_cast<unsigned char>(given[i]));
      }
      return "path is not valid UTF-8: " + bytes + "]";
    }
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return "path is empty";
}

std::expected<RelativePath, ProjectPathError> RelativePath::parse(std::string_view text) {
  auto normalised = validate(text);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  return RelativePath(std::move(*normalised));
}

std::filesystem::path RelativePath::join_to(std::filesystem::path base) const {
  std::string_view rest = text_;
  while (!rest.empty()) {
    auto end = rest.find('/');
    base /= std::filesystem::path(std::string(rest.substr(0, end)));
    // Must leave before the next line: `npos + 1` wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return base;
}

std::expected<std::string, ProjectPathError> normalize_project_path(std::string_view text) {
  return validate(text);
}

std::string_view path_file_name(std::string_view text) {
  auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

std::optional<std::string> path_extension_lower(std::string_view text) {
  auto name = path_file_name(text);
  auto dot = name.rfind('.');
  // A dot in first place marks a hidden name, not an extension. Otherwise the last dot counts, so
  // "a.tar.GZ" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  // Only ASCII letters change, so the bytes of multi-byte characters stay intact.
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!decode_utf8(text, i)) return false;
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (decode_utf8(text, i)) {
      out.append(text.substr(start, i - start));
    } else {
      // These three bytes are U+FFFD in UTF-8. One is written per bad byte, so a sequence cut
      // short after E2 82 gives two, and the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace kiv_shared
