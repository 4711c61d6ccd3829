/*
 * Checks a probed video against the stage screen and words the result for the musician.
 * video_advice tests size, frame rate and codec in that order and stores what it finds as variant
 * lines, with the frame rate and codec name already formatted. VideoAdvice::text later turns one
 * such line into a sentence.
 */
#include "core/model/video_advice.hpp"

#include <charconv>
#include <cmath>

namespace kiv_core {
namespace {

constexpr std::uint32_t kStageRate = 30;
// A rate within this of 30 frames a second is close enough that nobody sees it drift.
constexpr double kRateTolerance = 0.1;

// Two decimals, rounded to nearest, then without trailing zeros and a trailing point. Always a
// decimal point, whatever the process's locale says.
std::string format_fps(double fps) {
  // With two decimals 23.976 becomes "23.98", 25 goes from "25.00" to "25", and 24.5 from "24.50"
  // to "24.5". A number too long for the buffer gives an empty text.
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, fps, std::chars_format::fixed, 2);
  std::string text(buf, written.ec == std::errc{} ? written.ptr : buf);
  // Zeros may go only after a decimal point; "inf" and "nan" have none and stay whole.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

// A code not listed here comes back unchanged, so the advice still names something.
std::string codec_name(const std::string& code) {
  if (code == "hvc1" || code == "hev1") return "HEVC (H.265)";
  if (code == "av01") return "AV1";
  if (code == "vp09") return "VP9";
  if (code == "mp4v") return "MPEG-4 Part 2";
  return code;
}

}  // namespace

std::string VideoAdvice::text() const {
  struct Text {
    std::string operator()(const NotSquare& a) const {
      return std::to_string(a.width) + "\u00d7" + std::to_string(a.height) +
             " is not square, so the stage screen will show black bars beside it";
    }
    std::string operator()(const OffRate& a) const {
      return a.fps + " frames a second rather than " + std::to_string(a.target) +
             ", so motion may judder against the music";
    }
    std::string operator()(const Codec& a) const {
      return "encoded as " + a.codec + " rather than H.264, which not every computer can play";
    }
    std::string operator()(const Unreadable&) const {
      return "its size and frame rate could not be read, so it may not play";
    }
  };
  // A new alternative in the variant needs its own overload in Text, or this does not compile.
  return std::visit(Text{}, line);
}

std::vector<VideoAdvice> video_advice(const VideoShape& shape) {
  // Without both dimensions this is the only line given, and the dereferences below rely on both
  // being there.
  if (!shape.width || !shape.height) return {VideoAdvice{VideoAdvice::Unreadable{}}};
  std::vector<VideoAdvice> advice;
  if (*shape.width != *shape.height)
    advice.push_back(VideoAdvice{VideoAdvice::NotSquare{*shape.width, *shape.height}});
  if (shape.frame_rate) {
    const double fps = shape.frame_rate->per_second();
    // 29.97 is off by 0.03 and passes; 25 is off by 5 and is reported as "25".
    if (std::abs(fps - kStageRate) > kRateTolerance) {
      advice.push_back(VideoAdvice{VideoAdvice::OffRate{format_fps(fps), kStageRate}});
    }
  }
  // Both codes mean H.264; an unknown codec gives no advice.
  if (shape.codec && *shape.codec != "avc1" && *shape.codec != "avc3") {
    advice.push_back(VideoAdvice{VideoAdvice::Codec{codec_name(*shape.codec)}});
  }
  return advice;
}

}  // namespace kiv_core
