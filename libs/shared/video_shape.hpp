// What a video file's header says about its picture, as the MP4 probe reads it and a video asset
// keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv_shared {

// An exact ratio: 30000 frames per 1001 seconds is 29.97 frames a second.
struct FrameRate {
  std::uint64_t frames = 0;
  std::uint64_t seconds = 0;

  // frames / seconds in double precision; 0 when `seconds` is 0.
  double per_second() const;

  bool operator==(const FrameRate&) const = default;
};

// What a video file's header says; each part is absent when the header does not say it.
struct VideoShape {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<FrameRate> frame_rate;
  // The four-character code of the video sample format, such as "avc1".
  std::optional<std::string> codec;

  bool operator==(const VideoShape&) const = default;
};

}  // namespace kiv_shared
