/*
 * Parses and renders the JSON object around each library document, and words the errors met on the
 * way. Parsing converts the version where it stands and keeps the other members for a body reader
 * that runs later, so the closing position and a fault after the object are stored for that later
 * step. The version rule is a separate call, made once the body has been read. System errors
 * travel as text from which the code can be recovered.
 */
#include "shared/document.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "shared/json_parser.hpp"
#include "shared/json_read.hpp"
#include "shared/log.hpp"
#include "shared/whole_file.hpp"

namespace kiv_shared {
namespace {

// The library's document warnings are filed under the project's document module, whichever
// library reads the document.
constexpr std::string_view kTarget = "kiv_project::document";

// A value the reader refuses without taking it in whole: the reader stands just after a scalar,
// and before an array or object. Answers a stand-in that describes what was found.
std::expected<json::Value, json::Error> unexpected_value(json::Parser& p, unsigned char c) {
  // The character has only been peeked: for null the n is stepped over first, then "ull" must
  // follow.
  switch (c) {
    case 'n':
      p.advance();
      if (auto r = p.parse_ident("ull"); !r) return std::unexpected(r.error());
      return json::Value::null();
    case 't':
      p.advance();
      if (auto r = p.parse_ident("rue"); !r) return std::unexpected(r.error());
      return json::Value::boolean(true);
    case 'f':
      p.advance();
      if (auto r = p.parse_ident("alse"); !r) return std::unexpected(r.error());
      return json::Value::boolean(false);
    case '-':
      p.advance();
      return p.parse_number(false);
    case '"': {
      p.advance();
      auto s = p.parse_string();
      if (!s) return std::unexpected(s.error());
      return json::Value::string(std::move(*s));
    }
    case '[':
      return json::Value::array({});
    case '{':
      return json::Value::object({});
    default:
      // Unlike the minus sign, a digit belongs to the number itself, so it is left for
      // parse_number to take.
      if (c >= '0' && c <= '9') return p.parse_number(true);
      return std::unexpected(p.peek_error("expected value"));
  }
}

// Good values take the same road as bad ones: unexpected_value reads whatever stands there, then
// read_unsigned holds it to 0 to 4294967295.
std::expected<std::uint32_t, json::Error> read_schema_version(json::Parser& p) {
  auto c = p.skip_whitespace();
  if (!c) return std::unexpected(p.peek_error("EOF while parsing a value"));
  auto v = unexpected_value(p, *c);
  if (!v) return std::unexpected(v.error());
  auto n = json::read_unsigned(*v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(n.error().at(p.here()));
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

ProjectFileError ProjectFileError::no_parent(std::string path) {
  return ProjectFileError{Kind::NoParent, std::move(path), {}, 0, 0};
}
ProjectFileError ProjectFileError::write(std::string path, std::string source) {
  return ProjectFileError{Kind::Write, std::move(path), std::move(source), 0, 0};
}
ProjectFileError ProjectFileError::read(std::string path, std::string source) {
  return ProjectFileError{Kind::Read, std::move(path), std::move(source), 0, 0};
}
ProjectFileError ProjectFileError::invalid(std::string path, std::string source) {
  return ProjectFileError{Kind::Invalid, std::move(path), std::move(source), 0, 0};
}
// Carries no path, so the message speaks of the project and not of one document.
ProjectFileError ProjectFileError::newer_format(std::uint32_t found, std::uint32_t supported) {
  return ProjectFileError{Kind::NewerFormat, {}, {}, found, supported};
}

std::string ProjectFileError::message() const {
  switch (kind) {
    case Kind::NoParent:
      return path + " has no parent directory";
    case Kind::Write:
      return "could not write " + path + ": " + source;
    case Kind::Read:
      return "could not read " + path + ": " + source;
    case Kind::Invalid:
      return path + " is not valid project data: " + source;
    case Kind::NewerFormat:
      return "this project was saved by a newer version of the application (format " + std::to_string(found) +
             ", this build understands " + std::to_string(supported) + ")";
  }
  // Reached only when kind holds a value outside the enum, as each named kind returns above.
  return source;
}

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Searches backwards, because text before the code, such as a path, may hold the same words.
// "could not read a: gone (os error 2)" gives 2.
std::optional<int> os_error_code(std::string_view text) {
  constexpr std::string_view kOpen = "(os error ";
  for (auto at = text.rfind(kOpen); at != std::string_view::npos;) {
    const char* first = text.data() + at + kOpen.size();
    const char* last = text.data() + text.size();
    int code = 0;
    const auto [end, ec] = std::from_chars(first, last, code);
    // At least one digit and then the closing bracket are required; "(os error x)" is passed over
    // and the search goes on to its left.
    if (ec == std::errc() && end != first && end != last && *end == ')') return code;
    // At 0, at - 1 would wrap round to npos, and rfind would find the same match again without
    // end.
    if (at == 0) break;
    at = text.rfind(kOpen, at - 1);
  }
  return std::nullopt;
}

std::expected<DocumentEnvelope, json::Error> parse_document_envelope(std::string_view text) {
  json::Parser p(text);
  auto c = p.skip_whitespace();
  if (!c) return std::unexpected(p.peek_error("EOF while parsing a value"));
  if (*c != '{') {
    auto v = unexpected_value(p, *c);
    if (!v) return std::unexpected(v.error());
    return std::unexpected(json::invalid_type(*v, "struct Document").at(p.here()));
  }
  // Paired with leave_container after the loop; the error returns in between skip it, which is
  // harmless because the parser is local to this call.
  if (auto r = p.enter_container(); !r) return std::unexpected(r.error());
  p.advance();

  DocumentEnvelope envelope;
  bool first = true;
  bool seen_version = false;
  for (;;) {
    auto member = p.next_member(first);
    if (!member) return std::unexpected(member.error());
    if (!*member) break;
    json::Member& m = **member;
    if (m.key == "schemaVersion") {
      // A second version is refused before its value is read, even when both are equal. Other keys
      // are not checked for repeats here.
      if (seen_version) {
        // The reader has taken the key and looks on for the end of the object.
        if (auto next = p.skip_whitespace(); next && *next == '}') p.advance();
        return std::unexpected(json::duplicate_field("schemaVersion").at(p.here()));
      }
      if (auto r = p.parse_colon(); !r) return std::unexpected(r.error());
      auto version = read_schema_version(p);
      if (!version) return std::unexpected(version.error());
      envelope.schema_version = *version;
      seen_version = true;
      // The version is not added to the body, so a body reader does not meet the key.
      continue;
    }
    if (auto r = p.parse_colon(); !r) return std::unexpected(r.error());
    auto value = p.parse_value();
    if (!value) return std::unexpected(value.error());
    m.value = std::move(*value);
    envelope.body.push_back(std::move(m));
  }
  p.leave_container();
  envelope.closing = p.here();
  if (!seen_version) return std::unexpected(json::missing_field("schemaVersion").at(envelope.closing));
  // Stored, not returned, so that a fault of the body can be reported first; whoever calls this
  // directly must look at trailing too.
  if (auto r = p.finish(); !r) envelope.trailing = r.error();
  return envelope;
}

std::expected<void, ProjectFileError> check_schema_version(const std::filesystem::path& path,
                                                           std::uint32_t found) {
  if (found == kSchemaVersion) return {};
  // Nothing is converted: a version 0 body goes through the same reader as version 1, so body
  // readers must go on accepting both.
  if (found == 0) {
    log::warn(kTarget, "reading a project written by an older version",
              {{"path", path.string()}, {"found", found}, {"current", kSchemaVersion}});
    return {};
  }
  // With kSchemaVersion at 1, only 2 and above get here. If the constant is raised, the versions
  // in between need a branch of their own.
  return std::unexpected(ProjectFileError::newer_format(found));
}

std::expected<std::string, ProjectFileError> read_document_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(ProjectFileError::read(path.string(), os_error_text(text.error())));
  return std::move(*text);
}

std::string render_document(const BodyWriter& write_body) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("schemaVersion").unsigned_integer(kSchemaVersion);
  // An empty function gives a document with the version alone. The body writer must close whatever
  // it opens, since end_object below is meant for the outer object.
  if (write_body) write_body(w);
  w.end_object();
  std::string text = w.take();
  text.push_back('\n');
  return text;
}

std::expected<void, ProjectFileError> write_document(const std::filesystem::path& path,
                                                     const BodyWriter& write_body,
                                                     const DocumentStore& store) {
  // Rendered in full before the store is called: if write_body throws, the store has not been
  // touched.
  const std::string text = render_document(write_body);
  return store(path, text);
}

}  // namespace kiv_shared
