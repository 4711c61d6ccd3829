// Plain-language advice about a video that will not look right on the stage screen, which is
// square and timed against the music at 30 frames a second. Advice never refuses a video: it is
// attached and plays either way, and no advice is the answer hoped for.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/model/media.hpp"

namespace kiv_core {

struct VideoAdvice {
  struct NotSquare {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const NotSquare&) const = default;
  };
  struct OffRate {
    std::string fps;  // two decimals at most, trailing zeros dropped: "25", "23.98", "24.5"
    std::uint32_t target = 30;
    bool operator==(const OffRate&) const = default;
  };
  struct Codec {
    std::string codec;  // the codec's name, or its four-character code when it has none here
    bool operator==(const Codec&) const = default;
  };
  struct Unreadable {
    bool operator==(const Unreadable&) const = default;
  };

  std::variant<NotSquare, OffRate, Codec, Unreadable> line;

  std::string text() const;
  bool operator==(const VideoAdvice&) const = default;
};

// The advice for a probed shape, at most: not square, off rate, codec; or only "unreadable" when
// the header gave no picture size.
std::vector<VideoAdvice> video_advice(const VideoShape& shape);

}  // namespace kiv_core
