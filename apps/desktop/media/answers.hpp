// What the media address and the "video" scheme answer: a library's media file (the show's idle
// video, the show's idle sound, a song's video) found by its asset id, in byte ranges read at most
// 4 MiB at a time, with the status and headers a video element needs to stream and seek. The web
// views never learn where the library is: a request names an asset id, never a path.
//
// Also the served-media counters, which the stage view's periodic report takes and empties.
//
// Everything here runs on whatever thread serves the request; the project lock is held only while
// an asset's path is looked up, never while its file is opened or read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/project.hpp"
#include "shared/ids.hpp"

namespace kiv_desktop {

class AppState;

// The log target of the stage video, its media and its commands.
inline constexpr std::string_view kVideoTarget = "kiv_desktop::video";

// The largest body of one answer.
inline constexpr std::uint64_t kMaxChunk = 4194304;

// The bytes of a streamed answer that follow its first piece: `length` more bytes from `offset`,
// read by `read` a piece of at most 4 MiB at a time (a piece shorter than asked: the file shrank,
// and the answer cannot be finished).
struct MediaRest {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::function<std::expected<std::string, std::string>(std::uint64_t offset, std::size_t count)> read;

  bool operator==(const MediaRest& other) const { return offset == other.offset && length == other.length; }
};

struct MediaAnswer {
  int status = 200;
  // In the order they are sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A streamed answer's bytes after `body` (its headers count them).
  MediaRest rest;

  bool operator==(const MediaAnswer&) const = default;
};

// "OK", "Partial Content", "Range Not Satisfiable", "Bad Request", "Not Found", ...
std::string_view status_reason(int status);

// By the file name's extension in ASCII lower case: "audio/flac", "audio/aiff", "audio/mpeg",
// "audio/mp4", "audio/wav", else "video/mp4".
std::string_view media_content_type(const std::filesystem::path& path);

// Which bytes of a file of `length` bytes one request gets.
struct RangePlan {
  bool satisfiable = false;  // false: 416
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive, already cut to at most `most` bytes from `start`
  bool partial = false;   // answered 206: a Range header was given, or not the whole file fits
};

// The plan for the "Range" header's value (none when there was no usable one): a single
// "bytes=first-last", "bytes=first-" or "bytes=-suffix"; anything else that is there but cannot be
// read asks for the whole file (and is still answered as a part). A range starting at or past the
// end, ending before its start, a suffix of 0 and any range of an empty file cannot be satisfied.
// `most`: the largest answer (a streamed answer is cut to nothing but the file).
RangePlan plan_byte_range(std::optional<std::string_view> range, std::uint64_t length,
                          std::uint64_t most = kMaxChunk);

// The file's answer for the range: 200 or 206 with its bytes (at most 4 MiB, Content-Range from the
// bytes really read, so a file that shrank meanwhile is answered as it is), or 416. A file that
// yields no byte at all is answered 404. Fails with the system's text when the file cannot be
// opened, measured or read (a folder, a pipe or a device are not read at all).
//
// `streamed`: the whole range is answered (the media address, whose media players take the end of
// an answer for the end of the file), its first 4 MiB in the body and the rest read piece by piece
// as the client takes them (`MediaAnswer::rest`); the head says the whole range.
std::expected<MediaAnswer, std::string> serve_byte_range(const std::filesystem::path& path,
                                                         std::optional<std::string_view> range,
                                                         std::string_view content_type,
                                                         bool streamed = false);

// The file behind an asset id: the show's idle video, else its idle sound, else the first song (in
// the library's sorted order) whose video it is; none when nothing has that id. Only a stored path
// of the form "assets/<name>" is answered: any other (from an imported set or a hand edit, which
// could name a song's documents) is logged as a warning and answered as none. Touches no file.
std::optional<std::filesystem::path> resolve_media_asset(const kiv_core::Project& project,
                                                         const std::filesystem::path& library,
                                                         const kiv_shared::AssetId& id);

// The "Range" header's value to use: the first one, when it is all visible ASCII and tabs.
std::optional<std::string_view> usable_range(std::span<const std::pair<std::string, std::string>> headers);

// The whole answer to one media request: `path` is the request's path without its query (leading
// slashes are dropped, the rest must be an asset id in any of the usual UUID forms, nothing
// percent-decoded). 400 for a path that is no id; 404 with no library, no such asset, or a file
// that cannot be read (logged "a video could not be read").
MediaAnswer answer_media_request(AppState& state, std::string_view path,
                                 std::optional<std::string_view> range, bool streamed = false);

// `answer_media_request` for a request that arrived at `arrival`, counted in the served-media
// counters (a HEAD request's body is not sent, so it counts no bytes): what the media address and
// the "video" scheme both do with each request, on a worker.
// A streamed answer's later pieces count their bytes as they are read.
MediaAnswer serve_counted(AppState& state, std::string_view path, std::optional<std::string_view> range,
                          bool head_only, std::chrono::steady_clock::time_point arrival,
                          bool streamed = false);

// ---- The served-media counters ----------------------------------------------------------------
// Process-wide, lock-free: serving never waits for a report, and a report never waits for a read.

struct ServedMedia {
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  std::uint64_t longest_wait_micros = 0;
  std::uint64_t longest_request_micros = 0;
};

// One answered request: its body's length, how long it waited before its work began and how long
// it took from its arrival to its answer (both saturating in whole microseconds).
void count_served_request(std::uint64_t body_bytes, std::chrono::steady_clock::duration waited,
                          std::chrono::steady_clock::duration took);

// More bytes of an answer already counted (a streamed answer's later pieces).
void count_served_bytes(std::uint64_t body_bytes);

// Each counter exchanged with zero, one after the other.
ServedMedia take_served_media();

}  // namespace kiv_desktop
