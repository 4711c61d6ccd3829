// Reading the header of an MP4 (ISO base media file format) video far enough to tell what the
// stage screen will be given: the picture's size, its frame rate and the code of its sample
// format. No picture is decoded and nothing is written.
//
// The probe is strict about the file's outline and lenient inside it: the first box must be
// "ftyp" and the top-level boxes must fit the file exactly up to "moov", but inside "moov" a
// malformed child box only ends the search there, and a missing frame rate or codec only leaves
// that part absent. Every length is compared with what remains before anything is read, so the
// content of a file never decides how much is read or held: only box headers are read until
// "moov", the media data is skipped by seeking, and "moov" itself is read only up to 64 MiB.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "shared/video_shape.hpp"

namespace kiv_shared {

struct Mp4ProbeError {
  // The file could not be opened, sought or read; `error` is the system's text for it.
  struct Io {
    std::string error;
    bool operator==(const Io&) const = default;
  };
  struct NotMp4 {
    bool operator==(const NotMp4&) const = default;
  };
  struct NoVideo {
    bool operator==(const NoVideo&) const = default;
  };
  struct Damaged {
    bool operator==(const Damaged&) const = default;
  };

  std::variant<Io, NotMp4, NoVideo, Damaged> kind;

  // "the file could not be read: {error}", "this is not an MP4 video", "this MP4 file has no video
  // in it", "this MP4 file's header is damaged".
  std::string text() const;
  bool operator==(const Mp4ProbeError&) const = default;
};

// The largest "moov" payload read into memory.
inline constexpr std::uint64_t kMaxMoovBytes = 64ull * 1024 * 1024;

// Something the top-level walk reads from: a file, or bytes in memory (the fuzz target's). Reads
// at an absolute offset; answers the bytes read (fewer only at the end) or the system's error text.
class Mp4Source {
 public:
  virtual ~Mp4Source() = default;
  virtual std::expected<std::uint64_t, std::string> length() = 0;
  virtual std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                          std::span<std::uint8_t> into) = 0;
};

// The file's shape, or why it has none. The file is opened for reading only and closed on every
// path; other programs may read, write or delete it meanwhile.
std::expected<VideoShape, Mp4ProbeError> probe_mp4_video(const std::filesystem::path& path);
// The same walk over any source.
std::expected<VideoShape, Mp4ProbeError> probe_mp4(Mp4Source& source);

// One box found by `list_boxes`: its four type bytes and its payload, a view into the parent's
// bytes.
struct Mp4Box {
  std::array<char, 4> box_type;
  std::span<const std::uint8_t> payload;

  bool is(const char (&type)[5]) const {
    return box_type[0] == type[0] && box_type[1] == type[1] && box_type[2] == type[2] &&
           box_type[3] == type[3];
  }
};

// The child boxes of a payload in file order, stopping (and keeping what was found) at the first
// box that does not fit. Never fails.
std::vector<Mp4Box> list_boxes(std::span<const std::uint8_t> payload);

// The shape read from an already-read "moov" payload.
std::expected<VideoShape, Mp4ProbeError> parse_moov(std::span<const std::uint8_t> moov);

// The track's mean frame rate from its "stts" payload and "mdhd" timescale, as a reduced fraction;
// none when the table is short, empty, zero or too large to add up in 64 bits.
std::optional<FrameRate> frame_rate_from_stts(std::span<const std::uint8_t> stts, std::uint32_t timescale);

}  // namespace kiv_shared
