/*
 * Handles the text side of HTTP/1.0 and 1.1 for the media address, without touching a socket or a
 * file. `read_request_head` looks for one complete head in the bytes received and parses it,
 * `route_request` turns the parsed request into a refusal or a media path to serve, and
 * `response_head` writes the status line and headers. No state is kept between calls: while a head
 * is incomplete, the next call needs all its bytes again from the start, and `Head::length` says
 * how many bytes a finished one took.
 */
#include "desktop/media/http.hpp"

#include "desktop/media/answers.hpp"

namespace kiv_desktop::media_http {

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// An empty string is no token, which makes a header line that starts with its colon malformed.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// A header value may hold the tab, the space, visible ASCII and bytes above it.
bool is_field_value(std::string_view s) {
  // Read as unsigned: as a signed `char`, a byte above 0x7f would be negative and fail the test
  // against 0x20.
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only and does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = static_cast<unsigned char>(a[i]), lb = static_cast<unsigned char>(b[i]);
    if (la >= 'A' && la <= 'Z') la = static_cast<unsigned char>(la - 'A' + 'a');
    if (lb >= 'A' && lb <= 'Z') lb = static_cast<unsigned char>(lb - 'A' + 'a');
    if (la != lb) return false;
  }
  return true;
}

// The views point into `headers`, which must outlive them unchanged.
std::vector<std::string_view> values_of(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) values.emplace_back(v);
  return values;
}

// Searches every header of that name as a comma-separated list. In "keep-alive, close" the first
// item ends at 10, the second starts at 11, and its leading space is trimmed before comparing.
bool has_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (auto value : values_of(headers, name)) {
    std::size_t at = 0;
    while (at <= value.size()) {
      auto comma = value.find(',', at);
      if (comma == std::string_view::npos) comma = value.size();
      if (iequals(trim_ows(value.substr(at, comma - at)), token)) return true;
      at = comma + 1;
    }
  }
  return false;
}

// A refusal closes the connection unless the caller asks otherwise.
Route refuse(int status, bool keep_alive = false, Headers headers = {}) {
  Route r;
  r.status = status;
  r.keep_alive = keep_alive;
  r.headers = std::move(headers);
  return r;
}

}  // namespace

Head read_request_head(std::string_view received, const Limits& limits) {
  Head head;
  // Empty lines before the request line are skipped and do not count towards the size limit.
  std::size_t skipped = 0;
  while (received.substr(skipped).starts_with("\r\n")) skipped += 2;
  const std::string_view rest = received.substr(skipped);
  const std::size_t end = rest.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    head.state = rest.size() > limits.max_head ? HeadState::TooLarge : HeadState::Incomplete;
    // A bare line feed ends nothing here, but a client using them will never finish: say so once
    // the head is as long as a head may be.
    return head;
  }
  if (end + 4 > limits.max_head) {
    head.state = HeadState::TooLarge;
    return head;
  }
  // Counts the skipped lines too, so that the next request starts exactly here. An empty line
  // followed by "GET / HTTP/1.1" and its blank line gives 2 + 14 + 4 = 20.
  head.length = skipped + end + 4;
  const std::string_view text = rest.substr(0, end + 2);  // every line with its CR LF

  std::size_t at = 0;
  // The search always finds a line end, because `text` ends with CR LF and this is called only
  // while `at` is before its end.
  auto next_line = [&]() -> std::string_view {
    const auto eol = text.find("\r\n", at);
    const auto line = text.substr(at, eol - at);
    at = eol + 2;
    return line;
  };

  // Set ahead of the parsing, so that each plain early return below reports a malformed head.
  head.state = HeadState::Malformed;
  const std::string_view line = next_line();
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return head;
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return head;
  const auto method = line.substr(0, sp1);
  const auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = line.substr(sp2 + 1);
  // Two spaces in a row after the method give an empty target and fail here; a third space further
  // on ends up in `version`, which then matches neither known text.
  if (!is_token(method) || target.empty()) return head;
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return head;
  if (version == "HTTP/1.1") {
    head.request.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    head.request.minor_version = 0;
  } else {
    return head;
  }
  head.request.method = std::string(method);
  head.request.target = std::string(target);

  while (at < text.size()) {
    const std::string_view field = next_line();
    if (field.empty() || field.front() == ' ' || field.front() == '\t') return head;  // no folded lines
    // Only the first colon splits, so a value may contain more, as "Host: name:80" does. A space
    // before the colon stays in the name and fails the token check.
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return head;
    const auto name = field.substr(0, colon);
    const auto value = trim_ows(field.substr(colon + 1));
    if (!is_token(name) || !is_field_value(value)) return head;
    // Tested before adding: exactly `max_headers` fields are accepted, and one more makes the head
    // too large.
    if (head.request.headers.size() == limits.max_headers) {
      head.state = HeadState::TooLarge;
      return head;
    }
    head.request.headers.emplace_back(std::string(name), std::string(value));
  }
  // Only now is `request` whole; the returns above can leave it partly filled.
  head.state = HeadState::Complete;
  return head;
}

Route route_request(const Request& request, std::string_view host, std::string_view secret) {
  // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 closes it unless told
  // "keep-alive".
  const bool keep_alive = request.minor_version == 1 ? !has_token(request.headers, "Connection", "close")
                                                     : has_token(request.headers, "Connection", "keep-alive");
  if (request.method != "GET" && request.method != "HEAD")
    return refuse(405, false, {{"Allow", "GET, HEAD"}});

  // No body is ever read: a request that announces one cannot be framed safely, so it is refused
  // and its connection closed.
  if (!values_of(request.headers, "Transfer-Encoding").empty()) return refuse(400);
  const auto lengths = values_of(request.headers, "Content-Length");
  // Only a single length written exactly "0" passes; "00" or a repeated header is refused.
  if (lengths.size() > 1 || (lengths.size() == 1 && lengths.front() != "0")) return refuse(400);

  const auto hosts = values_of(request.headers, "Host");
  if (hosts.size() != 1) return refuse(400);
  // Compared byte for byte, so letter case and any port must match `host` exactly.
  if (hosts.front() != host) return refuse(421);

  std::string_view path = request.target;
  if (!path.starts_with('/')) return refuse(400);
  path = path.substr(0, path.find_first_of("?#"));
  // Only the run's own secret opens the address; anything else is simply not there.
  const std::size_t prefix = 1 + secret.size();
  // With a secret of 3 characters `prefix` is 4: the path must end there or go on with a slash, so
  // one more letter after the secret is refused. An empty secret matches nothing. This refusal may
  // keep the connection, as the request was framed properly.
  if (secret.empty() || path.size() < prefix || path.substr(1, secret.size()) != secret ||
      (path.size() > prefix && path[prefix] != '/'))
    return refuse(404, keep_alive);

  Route r;
  r.serve = true;
  // Keeps the slash after the secret; `answer_media_request` drops leading slashes.
  r.media_path = std::string(path.substr(prefix));
  if (auto range = usable_range(request.headers)) r.range = std::string(*range);
  r.head_only = request.method == "HEAD";
  r.keep_alive = keep_alive;
  return r;
}

std::string response_head(int status, const Headers& headers, std::uint64_t body_length, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_reason(status)) + "\r\n";
  bool length_given = false;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "Content-Length")) length_given = true;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  // A length among the headers wins over `body_length`: a streamed answer's header counts the
  // whole range, while its body holds only the first piece.
  if (!length_given) out.append("Content-Length: ").append(std::to_string(body_length)).append("\r\n");
  out.append(keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
  return out;
}

}  // namespace kiv_desktop::media_http
