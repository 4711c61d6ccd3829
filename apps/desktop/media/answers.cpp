/*
 * Turns a request path and an optional byte range into a status, headers and body for one media
 * file. The path is parsed to an asset id, the id is looked up in the open project under its lock,
 * and the file is opened and read only after that lock is released. A streamed answer carries its
 * first piece as the body and a callback that keeps the descriptor open for the rest. Around this,
 * `serve_counted` adds each request to process-wide atomic counters, the later pieces add their
 * own bytes, and `take_served_media` empties them.
 */
#include "desktop/media/answers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <tuple>

#include "desktop/state.hpp"
#include "project/media_files.hpp"
#include "project/project_paths.hpp"
#include "shared/document.hpp"
#include "shared/fd.hpp"
#include "shared/json_read.hpp"
#include "shared/log.hpp"
#include "shared/relative_path.hpp"

namespace kiv_desktop {

namespace {

namespace fs = std::filesystem;
namespace log = kiv_shared::log;

// Relaxed order is enough for these four: each is a number on its own, and no thread uses one to
// learn that other data is ready.
std::atomic<std::uint64_t> served_requests{0};
std::atomic<std::uint64_t> served_bytes{0};
std::atomic<std::uint64_t> longest_wait_micros{0};
std::atomic<std::uint64_t> longest_request_micros{0};

// A zero or negative duration counts as 0; cast to unsigned, a negative one would become a huge
// number and stay the maximum until the next take. Fractions are dropped: 1999 ns gives 1.
std::uint64_t whole_micros(std::chrono::steady_clock::duration d) {
  if (d.count() <= 0) return 0;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<std::uint64_t>(micros);
}

// A failed exchange loads the current value into `seen`, so the loop ends as soon as another
// thread has stored a value at least as large.
void raise_to(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  while (value > seen && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

MediaAnswer status_only(int status) {
  return MediaAnswer{status, {}, {}, {}};
}

MediaAnswer unsatisfiable(std::uint64_t length) {
  return MediaAnswer{416, {{"Content-Range", "bytes */" + std::to_string(length)}}, {}, {}};
}

using kiv_shared::Fd;

// `resolve` runs only after the stored path has passed the check, so a refused path is never
// joined to the library folder.
std::optional<fs::path> asset_file(std::string_view what, const kiv_shared::RelativePath& path,
                                   const std::function<fs::path()>& resolve) {
  if (kiv_project::is_assets_file(path)) return resolve();
  log::warn(kVideoTarget, "a stored media path outside the assets folder was not served",
            {{"asset", what}, {"file", path.as_str()}});
  return std::nullopt;
}

}  // namespace

// Reads up to `count` bytes from `offset`, fewer only at the file's end.
std::expected<std::string, std::string> read_piece(int fd, std::uint64_t offset, std::size_t count) {
  // Read straight into the piece: filling 4 MiB with zeros first would cost as much as the read.
  std::string body;
  // Carries the error number out of the callback below, which can only return a length.
  int failure = 0;
  body.resize_and_overwrite(count, [&](char* into, std::size_t wanted) {
    std::size_t got = 0;
    while (got < wanted) {
      // `pread` takes its own offset and leaves the descriptor's position alone, so pieces read
      // later through the same descriptor do not depend on the order of calls.
      const ssize_t n = ::pread(fd, into + got, wanted - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        // An error drops whatever was read before it: the caller gets either the error or the
        // bytes, never both.
        return std::size_t{0};
      }
      if (n == 0) break;  // the file is shorter now than when it was measured
      got += static_cast<std::size_t>(n);
    }
    // The returned count becomes the string's length, so a short read leaves no unwritten bytes at
    // its end.
    return got;
  });
  if (failure != 0) return std::unexpected(kiv_shared::os_error_text(failure));
  return body;
}

// A video element asks for the next piece as soon as it has this one: the system starts reading
// it from the disk now, so that it is in memory when asked for.
void read_ahead(int fd, std::uint64_t next, std::uint64_t length) {
  // This test also keeps `length - next` from wrapping below zero. With 10 MiB in the file and
  // `next` at 4 MiB, the remaining 6 MiB are announced; with more left, at most 8 MiB.
  if (next < length)
    (void)::posix_fadvise(fd, static_cast<off_t>(next),
                          static_cast<off_t>(std::min(2 * kMaxChunk, length - next)), POSIX_FADV_WILLNEED);
}

std::expected<MediaAnswer, std::string> serve_byte_range(const fs::path& path,
                                                         std::optional<std::string_view> range,
                                                         std::string_view content_type, bool streamed) {
  // Non-blocking and checked to be a regular file: a pipe or device where a video belongs is never
  // waited on or read without end.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::unexpected(kiv_shared::os_error_text(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(kiv_shared::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(kiv_shared::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(kiv_shared::os_error_text(EINVAL));
  // Measured once: the plan, the headers and the later pieces all use this length, even if the
  // file changes while it is being sent.
  const auto length = static_cast<std::uint64_t>(st.st_size);

  // Passing the file's own length as the limit leaves a streamed range uncut.
  const RangePlan plan = plan_byte_range(range, length, streamed ? length : kMaxChunk);
  if (!plan.satisfiable) return unsatisfiable(length);
  // `end` is inclusive, hence the 1: bytes 0 to 99 are 100 bytes. A streamed request for all of a
  // 10 MiB file has `whole` at 10 MiB and `first` at 4 MiB, leaving 6 MiB for `rest`.
  const std::uint64_t whole = plan.end - plan.start + 1;
  const std::uint64_t first = std::min(whole, kMaxChunk);

  auto read = read_piece(file.get(), plan.start, static_cast<std::size_t>(first));
  if (!read) return std::unexpected(read.error());
  std::string body = std::move(*read);
  const std::size_t got = body.size();
  // The answer describes the bytes really read: nothing read is nothing to answer.
  if (got == 0) return status_only(404);
  read_ahead(file.get(), plan.start + got, length);

  MediaAnswer answer;
  // A streamed answer whose first piece came whole promises the whole range; one the file ended
  // in describes what was read.
  const std::uint64_t answered = got == first ? whole : got;
  answer.headers = {{"Content-Type", std::string(content_type)},
                    {"Accept-Ranges", "bytes"},
                    {"Content-Length", std::to_string(answered)}};
  // An answer shorter than the file must be a 206 even when no range was asked for. Unstreamed, a
  // 10485760-byte file without a range gives "bytes 0-4194303/10485760". A range that covers the
  // whole file is a 206 too.
  if (range.has_value() || answered != length) {
    answer.status = 206;
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(plan.start) + "-" +
                                                     std::to_string(plan.start + answered - 1) + "/" +
                                                     std::to_string(length));
  }
  // The descriptor passes from `file` to a shared owner, because it must outlive this call: it
  // stays open as long as some copy of the callback exists.
  if (answered > got) {
    auto shared = std::make_shared<Fd>(file.release());
    answer.rest.offset = plan.start + got;
    answer.rest.length = answered - got;
    // Captures by value, as this function's locals are gone when it runs. It counts only its own
    // piece; the first one is counted from the body's size by `serve_counted`.
    answer.rest.read = [shared, length](std::uint64_t offset, std::size_t count) {
      auto piece = read_piece(shared->get(), offset, count);
      if (piece) {
        read_ahead(shared->get(), offset + piece->size(), length);
        count_served_bytes(piece->size());
      }
      return piece;
    };
  }
  answer.body = std::move(body);
  return answer;
}

std::optional<fs::path> resolve_media_asset(const kiv_core::Project& project, const fs::path& library,
                                            const kiv_shared::AssetId& id) {
  // The first entry with the id decides: if its stored path is refused, the search ends with none
  // and does not go on to later entries.
  const kiv_project::ProjectPaths paths(library);
  const auto& show = project.show;
  if (show.idle_video && show.idle_video->id == id)
    return asset_file("idle video", show.idle_video->path,
                      [&] { return paths.resolve(show.idle_video->path); });
  if (show.idle_audio && show.idle_audio->id == id)
    return asset_file("idle audio", show.idle_audio->path,
                      [&] { return paths.resolve(show.idle_audio->path); });
  for (const kiv_core::SongEntry& entry : project.songs_sorted()) {
    const auto& video = entry.song.video;
    if (video && video->id == id)
      return asset_file("song video", video->path,
                        [&] { return paths.song_file(entry.folder, video->path); });
  }
  return std::nullopt;
}

MediaAnswer answer_media_request(AppState& state, std::string_view path,
                                 std::optional<std::string_view> range, bool streamed) {
  while (path.starts_with('/')) path.remove_prefix(1);
  const auto uuid = kiv_shared::json::parse_uuid(path);
  if (!uuid) return status_only(400);
  const auto root = require_library(state);
  if (!root) return status_only(404);

  // Declared outside the block so that the path, held by value, is all that is left once the lock
  // is released; nothing of the open project is used after it.
  std::optional<fs::path> file;
  {
    auto access = state.project->lock();
    const auto* open = access.get();
    if (!open) return status_only(404);
    file = resolve_media_asset(open->project, *root, kiv_shared::AssetId{*uuid});
  }
  if (!file) return status_only(404);

  auto answer = serve_byte_range(*file, range, media_content_type(*file), streamed);
  if (!answer) {
    // The system's error text goes to the log only; the client sees the same 404 as for an unknown
    // asset.
    log::warn(kVideoTarget, "a video could not be read", {{"error", answer.error()}});
    return status_only(404);
  }
  // Moves the answer out, since a copy would duplicate a body of up to 4 MiB.
  return std::move(*answer);
}

MediaAnswer serve_counted(AppState& state, std::string_view path, std::optional<std::string_view> range,
                          bool head_only, std::chrono::steady_clock::time_point arrival, bool streamed) {
  const auto started = std::chrono::steady_clock::now();
  auto answer = answer_media_request(state, path, range, streamed);
  // For a HEAD request the first piece has still been read, because the headers are made from what
  // was read; it only counts as 0 bytes here. Both durations start at `arrival`, so the second
  // includes the wait.
  count_served_request(head_only ? 0 : answer.body.size(), started - arrival,
                       std::chrono::steady_clock::now() - arrival);
  return answer;
}

void count_served_request(std::uint64_t body_bytes, std::chrono::steady_clock::duration waited,
                          std::chrono::steady_clock::duration took) {
  served_requests.fetch_add(1, std::memory_order_relaxed);
  served_bytes.fetch_add(body_bytes, std::memory_order_relaxed);
  raise_to(longest_wait_micros, whole_micros(waited));
  raise_to(longest_request_micros, whole_micros(took));
}

// Leaves the request counter alone, so a streamed answer stays one request however many pieces
// follow.
void count_served_bytes(std::uint64_t body_bytes) {
  served_bytes.fetch_add(body_bytes, std::memory_order_relaxed);
}

// A request counted between two of these exchanges may have its number in this report and its
// bytes in the next; nothing is lost or counted twice.
ServedMedia take_served_media() {
  ServedMedia taken;
  taken.requests = served_requests.exchange(0, std::memory_order_relaxed);
  taken.bytes = served_bytes.exchange(0, std::memory_order_relaxed);
  taken.longest_wait_micros = longest_wait_micros.exchange(0, std::memory_order_relaxed);
  taken.longest_request_micros = longest_request_micros.exchange(0, std::memory_order_relaxed);
  return taken;
}

}  // namespace kiv_desktop
