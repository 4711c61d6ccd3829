// The file-level error of writing and reading library documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kiv_project {

// The format this build writes into every document's "schemaVersion".
inline constexpr std::uint32_t CURRENT_SCHEMA_VERSION = 1;

struct ProjectFileError {
  enum class Kind : std::uint8_t { NoParent, Write, Read, Invalid, NewerFormat };

  Kind kind = Kind::Write;
  // The path concerned (not used by NewerFormat).
  std::filesystem::path path;
  // The underlying error's text: the system's message with its code, or the JSON reader's message
  // with its line and column.
  std::string source;
  // NewerFormat only: the version found and the version this build understands.
  std::uint32_t found = 0;
  std::uint32_t supported = CURRENT_SCHEMA_VERSION;

  static ProjectFileError no_parent(std::filesystem::path p) { return {Kind::NoParent, std::move(p), {}}; }
  static ProjectFileError write(std::filesystem::path p, std::string s) { return {Kind::Write, std::move(p), std::move(s)}; }
  static ProjectFileError read(std::filesystem::path p, std::string s) { return {Kind::Read, std::move(p), std::move(s)}; }
  static ProjectFileError invalid(std::filesystem::path p, std::string s) {
    return {Kind::Invalid, std::move(p), std::move(s)};
  }
  static ProjectFileError newer_format(std::uint32_t found) {
    return {Kind::NewerFormat, {}, {}, found, CURRENT_SCHEMA_VERSION};
  }

  // "{path} has no parent directory", "could not write {path}: {source}",
  // "could not read {path}: {source}", "{path} is not valid project data: {source}",
  // "this project was saved by a newer version of the application (format {found}, this build
  // understands {supported})".
  std::string message() const;
};

// The system's text for an errno value followed by its code: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace kiv_project
