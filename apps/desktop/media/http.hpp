// The HTTP side of the loopback media address: reading one request's head from what a connection
// has sent, deciding what it may have, and writing an answer's head. Pure functions over bytes, so
// that every hostile request can be tried on them without a socket (the fuzz target does).
//
// The media address is "http://127.0.0.1:<port>/<secret>/<asset id>". A request is served only
// when it is GET or HEAD, carries no body, names exactly that host (a page on another name that
// resolves to the loopback, as a DNS rebinding does, is refused) and starts its path with the
// run's secret; the rest of the path goes to the media answers, which accept an asset id only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv_desktop::media_http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Limits {
  std::size_t max_head = 16384;  // request line and headers, with their line ends
  std::size_t max_headers = 64;
};

struct Request {
  std::string method;
  std::string target;
  int minor_version = 1;  // HTTP/1.x
  Headers headers;
};

enum class HeadState : std::uint8_t {
  Incomplete,  // more bytes are needed
  Complete,
  TooLarge,   // longer than the limit, or too many headers: 431
  Malformed,  // not a request of HTTP/1.x: 400
};

struct Head {
  HeadState state = HeadState::Incomplete;
  Request request;
  std::size_t length = 0;  // Complete: the bytes the head took, its blank line included
};

// Reads the head at the start of `received` (empty lines before it are skipped). Strict: CR LF
// line ends, a token method, an origin-form or other target without spaces, "HTTP/1.0" or
// "HTTP/1.1", header names that are tokens, values without control characters but the tab, and no
// folded lines.
Head read_request_head(std::string_view received, const Limits& limits = {});

// What one complete request gets.
struct Route {
  bool serve = false;
  // Not served: the status to answer and its extra headers.
  int status = 0;
  Headers headers;
  // Served: the path after the secret, without the query ("" or "/..."), and the usable Range.
  std::string media_path;
  std::optional<std::string> range;
  bool head_only = false;  // HEAD: the answer's head without its body
  // Whether the connection may carry another request after this answer.
  bool keep_alive = false;
};

// `host` is the only Host the address answers ("127.0.0.1:<port>"), `secret` the run's secret.
Route route_request(const Request& request, std::string_view host, std::string_view secret);

// "HTTP/1.1 {status} {reason}", the headers, Content-Length when the headers lack one, and
// "Connection: keep-alive" or "close", then the blank line.
std::string response_head(int status, const Headers& headers, std::uint64_t body_length, bool keep_alive);

}  // namespace kiv_desktop::media_http
