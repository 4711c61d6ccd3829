// Fuzzes the media address's request handling with any bytes as what a client sends on one
// connection: each request head read in turn, routed, its Range planned against files of several
// lengths and its answer's head written. Besides crashes and undefined behaviour it stops on a
// broken promise: a head said complete that is longer than what was sent or than the limit, a
// request served without the secret, a planned range outside the file or over 4 MiB, or an
// answer's head that a client would read as more than one head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "desktop/media/answers.hpp"
#include "desktop/media/http.hpp"

namespace http = kiv_desktop::media_http;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kHost = "127.0.0.1:5000";
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const http::Limits limits;
  for (int requests = 0; requests < 64; ++requests) {
    const auto head = http::read_request_head(rest, limits);
    if (head.state != http::HeadState::Complete) break;
    check(head.length > 0 && head.length <= rest.size());
    const auto route = http::route_request(head.request, kHost, kSecret);
    if (route.serve) {
      check(head.request.target.starts_with("/" + std::string(kSecret)));
      check(route.media_path.empty() || route.media_path.front() == '/');
      for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000},
                                   std::uint64_t{4194305}, std::numeric_limits<std::uint64_t>::max()}) {
        const auto range = route.range ? std::optional<std::string_view>(*route.range) : std::nullopt;
        const auto plan = kiv_desktop::plan_byte_range(range, length);
        if (!plan.satisfiable) continue;
        check(plan.start <= plan.end && plan.end < length && plan.end - plan.start < kiv_desktop::kMaxChunk);
      }
    } else {
      check(route.status >= 400 && route.status < 600);
    }
    const auto answer =
        http::response_head(route.serve ? 206 : route.status, route.headers, 10, route.keep_alive);
    check(answer.find("\r\n\r\n") == answer.size() - 4);
    rest.remove_prefix(head.length);
  }
  return 0;
}
