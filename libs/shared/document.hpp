// The envelope of every library document (show.json, metadata.json, the setlist files,
// controllers.json, devices.json, the caches): one JSON object whose key "schemaVersion" stands
// beside the document's own keys, read whole, its version checked only after everything else was
// read, and written pretty with "schemaVersion" first.
//
// A document reader is read_document with the reader of its body record:
//
//   auto show = read_document(path, [](const json::Object& members) -> std::expected<Show, json::Error> {
//     Show s;
//     if (auto r = json::read_members(members, {json::field("id", s.id), ...}); !r)
//       return std::unexpected(r.error());
//     return s;
//   });
//
// A fault of the body is reported at the document's closing brace: the body is only examined once
// the whole object has been taken in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "shared/json.hpp"

namespace kiv_shared {

// The only format version this build writes; 0 is read as an older format, above 1 refused.
inline constexpr std::uint32_t kSchemaVersion = 1;

// The file-level error of reading and writing a library document.
struct ProjectFileError {
  enum class Kind : std::uint8_t { NoParent, Write, Read, Invalid, NewerFormat };

  Kind kind = Kind::Read;
  std::string path;    // the full path as text (not for NewerFormat)
  std::string source;  // the underlying error's text (Write, Read, Invalid)
  std::uint32_t found = 0;
  std::uint32_t supported = 0;

  static ProjectFileError no_parent(std::string path);
  static ProjectFileError write(std::string path, std::string source);
  static ProjectFileError read(std::string path, std::string source);
  static ProjectFileError invalid(std::string path, std::string source);
  static ProjectFileError newer_format(std::uint32_t found, std::uint32_t supported = kSchemaVersion);

  // The text shown to the musician.
  std::string message() const;
};

// A system error as the errors show it: "{description} (os error {code})".
std::string os_error_text(int code);
// The system error a text of ours ends with, read back from that form: the code of its last
// "(os error {code})"; none when the text holds none (a message of our own, a reader's fault).
std::optional<int> os_error_code(std::string_view text);

// The envelope of a parsed document text: the version and the body's members in file order.
struct DocumentEnvelope {
  std::uint32_t schema_version = 0;
  json::Object body;
  // Where the reader stood just after the top-level object's closing brace.
  json::Position closing;
  // A fault after the object ("trailing characters"), reported only after the body was read.
  std::optional<json::Error> trailing;
};

// Reads the envelope: the first value must be an object, "schemaVersion" is read as an unsigned
// 32-bit integer where it stands (and refused there, or as a second occurrence), every other
// member is kept unread, and "schemaVersion" must have been seen by the closing brace.
std::expected<DocumentEnvelope, json::Error> parse_document_envelope(std::string_view text);

template <class T>
struct DocumentBody {
  std::uint32_t schema_version = 0;
  T body;
};

// Parses a document text and reads its body with `read_body` (const json::Object& ->
// std::expected<T, json::Error>). Faults of the body are placed at the closing brace. No version
// rule is applied here.
template <class F>
auto read_document_text(std::string_view text, F&& read_body)
    -> std::expected<DocumentBody<typename std::invoke_result_t<F, const json::Object&>::value_type>,
                     json::Error> {
  using T = typename std::invoke_result_t<F, const json::Object&>::value_type;
  auto envelope = parse_document_envelope(text);
  if (!envelope) return std::unexpected(envelope.error());
  auto body = read_body(static_cast<const json::Object&>(envelope->body));
  if (!body) return std::unexpected(body.error().at(envelope->closing));
  if (envelope->trailing) return std::unexpected(*envelope->trailing);
  return DocumentBody<T>{envelope->schema_version, std::move(*body)};
}

// The version rule, the same for every document: 1 passes; 0 passes after the warning "reading a
// project written by an older version"; 2 and above are ProjectFileError::NewerFormat.
std::expected<void, ProjectFileError> check_schema_version(const std::filesystem::path& path,
                                                           std::uint32_t found);

// The whole file's bytes, or ProjectFileError::Read.
std::expected<std::string, ProjectFileError> read_document_file(const std::filesystem::path& path);

// Reads a document: the whole file, the envelope and body (ProjectFileError::Invalid with the
// reader's message), then the version rule.
template <class F>
auto read_document(const std::filesystem::path& path, F&& read_body)
    -> std::expected<typename std::invoke_result_t<F, const json::Object&>::value_type, ProjectFileError> {
  auto text = read_document_file(path);
  if (!text) return std::unexpected(text.error());
  auto doc = read_document_text(*text, std::forward<F>(read_body));
  if (!doc) return std::unexpected(ProjectFileError::invalid(path.string(), doc.error().to_string()));
  if (auto r = check_schema_version(path, doc->schema_version); !r) return std::unexpected(r.error());
  return std::move(doc->body);
}

// Writes the body's members into the document object.
using BodyWriter = std::function<void(json::Writer&)>;
// Stores a document's bytes in one step (the library store's atomic write).
using DocumentStore =
    std::function<std::expected<void, ProjectFileError>(const std::filesystem::path&, std::string_view)>;

// The whole document text: pretty, "schemaVersion" 1 first, then the body's members, one line
// feed after the closing brace.
std::string render_document(const BodyWriter& write_body);
// Renders the document in memory and hands it whole to `store`, whose error is the answer.
std::expected<void, ProjectFileError> write_document(const std::filesystem::path& path,
                                                     const BodyWriter& write_body,
                                                     const DocumentStore& store);

}  // namespace kiv_shared
