/*
 * Converts between seconds, milliseconds and frame counts, writes clock text and limits rates and
 * levels. Conversions to frames compute in double and end in a saturating cast, because casting an
 * out-of-range double to an integer is undefined behaviour in C++. No state is kept between calls.
 */
#include "shared/measures.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace kiv_shared {

Timestamp timestamp_now() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<Timestamp>(ms);
}

std::uint64_t saturating_u64(double v, std::uint64_t nan_value) {
  if (std::isnan(v)) return nan_value;
  if (v <= 0.0) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::int64_t saturating_i64(double v, std::int64_t nan_value) {
  if (std::isnan(v)) return nan_value;
  // 2^63 is exact as a double but the largest int64 is not, hence the test against 2^63 itself.
  // -2^63 fits and goes through the cast.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::uint32_t saturating_u32(double v, std::uint32_t nan_value) {
  if (std::isnan(v)) return nan_value;
  if (v <= 0.0) return 0;
  if (v >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

Frames seconds_to_frames(double seconds, SampleRate rate) {
  return Frames{saturating_u64(seconds * static_cast<double>(rate))};
}

double frames_to_seconds(Frames frames, SampleRate rate) {
  if (rate == 0) return 0.0;
  return static_cast<double>(frames.value) / static_cast<double>(rate);
}

Frames millis_to_frames(double millis, SampleRate rate) {
  // The cast drops the fraction: 10 ms at 44100 gives 441 frames.
  return Frames{saturating_u64(millis * static_cast<double>(rate) / 1000.0)};
}

std::string clock_text(Frames frames, SampleRate rate) {
  const std::uint64_t total = rate == 0 ? 0 : frames.value / rate;
  // 3725 seconds give 1 hour, 62 % 60 = 2 minutes and 5 seconds, written "1:02:05".
  const std::uint64_t hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  auto two = [](std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (hours > 0) return std::to_string(hours) + ":" + two(minutes) + ":" + two(seconds);
  return std::to_string(minutes) + ":" + two(seconds);
}

float PlaybackRate::effective() const {
  // NaN fails every comparison below and would be returned unchanged, so it is caught first.
  if (std::isnan(value) || std::fabs(value - 1.0f) < 0.005f) return 1.0f;
  if (value < 0.5f) return 0.5f;
  if (value > 1.5f) return 1.5f;
  return value;
}

float clamp_level(float level) {
  if (std::isnan(level)) return 0.0f;
  if (level < 0.0f) return 0.0f;
  if (level > 1.0f) return 1.0f;
  return level;
}

}  // namespace kiv_shared
