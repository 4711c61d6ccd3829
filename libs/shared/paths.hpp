// Project-relative paths: how every document names a file inside the library.
//
// No document stores a file-system path, so a library opens on another computer after being
// copied anywhere. A reference is a "/"-separated text resolved against the library root or a
// song's folder only when a file is touched. `RelativePath` is that text after validation: never
// empty, never absolute, never climbing out of its base, never holding a backslash or a control
// character. Joining one onto a base can therefore never leave the base.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv_shared {

// Why a text is no project-relative path. `given` is always the text that was handed in, never a
// normalised form.
struct ProjectPathError {
  enum class Kind : std::uint8_t { Empty, Absolute, EscapesRoot, Backslash, ControlCharacter, NotUtf8 };

  Kind kind = Kind::Empty;
  std::string given;

  // "path is empty", "path is absolute: \"/x\"", ... with the given text quoted and escaped.
  std::string message() const;
  bool operator==(const ProjectPathError&) const = default;
};

// A validated, normalised project-relative path: one or more segments joined by single "/", no
// segment empty, "." or "..", no backslash, no control character, not starting with "/" or with an
// ASCII letter and ":". Compared byte for byte, case significant.
class RelativePath {
 public:
  // The validation rules; the first rule that fails decides. Equal to `normalize_project_path`.
  static std::expected<RelativePath, ProjectPathError> parse(std::string_view text);

  const std::string& as_str() const { return text_; }

  // The file-system path of this relative path under `base`: each segment appended as one
  // component. Never leaves `base`: every segment is a plain name.
  std::filesystem::path join_to(std::filesystem::path base) const;

  auto operator<=>(const RelativePath&) const = default;
  bool operator==(const RelativePath&) const = default;

 private:
  explicit RelativePath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The normalised text of a path member read from a document, or the refusal whose message makes
// the document invalid.
std::expected<std::string, ProjectPathError> normalize_project_path(std::string_view text);

// The text after the last "/", or the whole text when there is none (empty when it ends in "/").
std::string_view path_file_name(std::string_view text);

// The extension of the last segment in ASCII lower case: none when the segment has no "." or only
// a leading one (".hidden"); empty when it ends in ".".
std::optional<std::string> path_extension_lower(std::string_view text);

// A text in double quotes with backslash, double quote, control characters, unprintable
// characters and combining marks escaped (\\, \", \t, \n, \r, \0, \u{hex}), so that a refused
// path shows exactly what was given. Invalid UTF-8 bytes show as \x{hex}.
std::string quote_for_message(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);
// The bytes as UTF-8 text, each invalid byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace kiv_shared
