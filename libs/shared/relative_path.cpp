#include "shared/relative_path.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace kiv_shared {
namespace {

// Whether a character has no visible form of its own: controls, format characters, surrogates,
// private use, unassigned code points, and every separator but the plain space.
bool unprintable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != ' ';
    default:
      return false;
  }
}

// The given text in double quotes, with backslashes, quotes, characters that cannot be printed and
// combining marks escaped the way a debugging rendering shows them, so a message can never carry a
// raw control character, and a mark never lands on the quote before it.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0 || unprintable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c < 0 ? 0xfffd : static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out + "\"";
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string ProjectPathError::text() const {
  switch (kind) {
    case Kind::Empty:
      return "path is empty";
    case Kind::Absolute:
      return "path is absolute: " + debug_quoted(given);
    case Kind::EscapesRoot:
      return "path escapes the project root: " + debug_quoted(given);
    case Kind::Backslash:
      return "path contains a backslash: " + debug_quoted(given) +
             " (projects always use '/' so they open on every platform)";
    case Kind::ControlCharacter:
      return "path contains a control character: " + debug_quoted(given);
    case Kind::NotUtf8:
      return "path is not valid UTF-8: " + debug_quoted(given);
  }
  return "path is empty";
}

std::expected<std::string, ProjectPathError> normalize_project_path(std::string_view text) {
  using Kind = ProjectPathError::Kind;
  auto fail = [&](Kind kind) { return std::unexpected(ProjectPathError{kind, std::string(text)}); };
  if (text.empty()) return std::unexpected(ProjectPathError{Kind::Empty, {}});
  if (text.find('\\') != std::string_view::npos) return fail(Kind::Backslash);
  {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
      UChar32 c;
      U8_NEXT(s, i, length, c);
      if (c < 0) return fail(Kind::NotUtf8);
      if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return fail(Kind::ControlCharacter);
    }
  }
  if (text.front() == '/' || (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':')) {
    return fail(Kind::Absolute);
  }
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto slash = text.find('/', start);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    const auto segment = text.substr(start, end - start);
    if (segment == "..") return fail(Kind::EscapesRoot);
    if (!segment.empty() && segment != ".") kept.push_back(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (kept.empty()) return std::unexpected(ProjectPathError{Kind::Empty, {}});
  // "./c:x" is "c:x" once normalised: a drive, however it was reached, is refused as the written
  // path would be when it is read again.
  if (kept.front().size() >= 2 && is_ascii_letter(kept.front()[0]) && kept.front()[1] == ':') {
    return fail(Kind::Absolute);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out.append(kept[i]);
  }
  return out;
}

std::expected<RelativePath, ProjectPathError> RelativePath::parse(std::string_view text) {
  auto normal = normalize_project_path(text);
  if (!normal) return std::unexpected(std::move(normal.error()));
  return RelativePath(std::move(*normal));
}

std::filesystem::path RelativePath::join_to(std::filesystem::path base) const {
  std::size_t start = 0;
  while (true) {
    const auto slash = text_.find('/', start);
    const auto segment =
        std::string_view(text_).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A validated segment holds no "/" and is never "..", so appending it never leaves `base`.
    base /= std::filesystem::path(std::string(segment));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return base;
}

std::string_view path_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> path_extension_lower(std::string_view path) {
  const auto name = path_file_name(path);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::ostream& operator<<(std::ostream& out, const RelativePath& path) {
  return out << "RelativePath(" << debug_quoted(path.as_str()) << ")";
}

}  // namespace kiv_shared
