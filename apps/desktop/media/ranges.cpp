// The parts of the media answers that touch no file and no library: statuses, content types, and
// which bytes a Range header asks for. Kept apart so that the fuzz target of the request handling
// builds them alone.
#include <algorithm>
#include <limits>
#include <tuple>

#include "desktop/media/answers.hpp"
#include "shared/relative_path.hpp"

namespace kiv_desktop {

namespace {

namespace fs = std::filesystem;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A side of "first-last": digits after at most one '+', within 64 bits.
std::optional<std::uint64_t> range_number(std::string_view side) {
  if (!side.empty() && side.front() == '+') side.remove_prefix(1);
  if (side.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : side) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

// The first and last byte the range text asks for, or none when it must be read as the whole file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> wanted_range(std::string_view text,
                                                                    std::uint64_t length) {
  text = trim_blanks(text);
  constexpr std::string_view unit = "bytes=";
  if (!text.starts_with(unit)) return std::nullopt;
  text.remove_prefix(unit.size());
  if (text.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = trim_blanks(text.substr(0, dash));
  const auto last = trim_blanks(text.substr(dash + 1));
  std::optional<std::uint64_t> a, b;
  if (!first.empty() && !(a = range_number(first))) return std::nullopt;
  if (!last.empty() && !(b = range_number(last))) return std::nullopt;
  if (a) return std::pair{*a, b ? *b : length - 1};
  if (!b) return std::nullopt;
  return std::pair{*b <= length ? length - *b : 0, length - 1};
}

}  // namespace

std::string_view status_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 416:
      return "Range Not Satisfiable";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string_view media_content_type(const fs::path& path) {
  const auto extension = kiv_shared::path_extension_lower(path.filename().string());
  if (!extension) return "video/mp4";
  if (*extension == "flac") return "audio/flac";
  if (*extension == "aiff" || *extension == "aif") return "audio/aiff";
  if (*extension == "mp3") return "audio/mpeg";
  if (*extension == "m4a" || *extension == "aac") return "audio/mp4";
  if (*extension == "wav") return "audio/wav";
  return "video/mp4";
}

RangePlan plan_byte_range(std::optional<std::string_view> range, std::uint64_t length, std::uint64_t most) {
  RangePlan plan;
  if (length == 0) return plan;
  std::uint64_t start = 0;
  std::uint64_t end = length - 1;
  if (range) {
    if (auto wanted = wanted_range(*range, length)) std::tie(start, end) = *wanted;
  }
  if (start >= length || end < start) return plan;
  // At most `most` from the start, without running past what 64 bits count.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - start;
  end = std::min({end, length - 1, start + std::min(std::max<std::uint64_t>(most, 1) - 1, room)});
  plan.satisfiable = true;
  plan.start = start;
  plan.end = end;
  plan.partial = range.has_value() || end - start + 1 != length;
  return plan;
}

std::optional<std::string_view> usable_range(std::span<const std::pair<std::string, std::string>> headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() != 5) continue;
    std::string lower = name;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower != "range") continue;
    for (unsigned char c : value)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace kiv_desktop
