// Project-relative paths: how every document of the library names a file or folder inside it.
//
// A library must open after being copied anywhere, on any system, so no document stores a
// file-system path. A `RelativePath` is a "/"-separated text that can never be empty, absolute,
// climb out of its base with "..", or hold a backslash or a control character; it is resolved
// against the library root or a song's folder only when a file is touched.
#pragma once

#include <compare>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace kiv_shared {

// Why a text is not a project-relative path. Each carries the text as it was handed in.
struct ProjectPathError {
  enum class Kind : std::uint8_t { Empty, Absolute, EscapesRoot, Backslash, ControlCharacter, NotUtf8 };

  Kind kind = Kind::Empty;
  std::string given;  // empty for Empty

  // "path is empty", "path is absolute: \"C:/x\"", ...; the given text quoted with escapes.
  std::string text() const;

  bool operator==(const ProjectPathError&) const = default;
};

class RelativePath {
 public:
  // Validates and normalises: empty and "." segments are dropped ("./assets//a.wav" becomes
  // "assets/a.wav"); the first rule broken decides the error.
  static std::expected<RelativePath, ProjectPathError> parse(std::string_view text);

  const std::string& as_str() const { return text_; }

  // The file-system path of this path under `base`, joined one segment at a time. A segment is
  // joined literally: it can never name a root, so the result stays inside `base`.
  std::filesystem::path join_to(std::filesystem::path base) const;

  auto operator<=>(const RelativePath&) const = default;
  bool operator==(const RelativePath&) const = default;

 private:
  explicit RelativePath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The normalised text of a path member of a document, or the refusal (the readers fail the whole
// document with its text).
std::expected<std::string, ProjectPathError> normalize_project_path(std::string_view text);

// The text after the last "/", or the whole text without one.
std::string_view path_file_name(std::string_view path);

// The extension of the last segment, with ASCII A-Z lower-cased and every other character kept;
// none when the segment has no "." or only a leading one (".wav"); empty when it ends with ".".
std::optional<std::string> path_extension_lower(std::string_view path);

// Debug form: RelativePath("assets/a.wav").
std::ostream& operator<<(std::ostream& out, const RelativePath& path);

}  // namespace kiv_shared
