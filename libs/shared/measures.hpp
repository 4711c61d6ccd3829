// Measures of time, rate and amount.
//
// Positions and durations in the core, the transport, the events and the library documents are
// always Frames at the song's own sample rate, never seconds. Conversions that speak seconds or
// milliseconds are made at the edge that needs them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace kiv_shared {

// An unsigned count of audio frames (one frame holds one sample per channel) at the song's own
// sample rate. A type of its own so that frames are never mixed up with seconds or sample counts.
struct Frames {
  std::uint64_t value = 0;

  constexpr Frames() = default;
  constexpr explicit Frames(std::uint64_t v) : value(v) {}

  constexpr auto operator<=>(const Frames&) const = default;
  constexpr bool operator==(const Frames&) const = default;

  constexpr Frames operator+(Frames o) const { return Frames{value + o.value}; }
  // Saturates at 0: a length is never negative.
  constexpr Frames operator-(Frames o) const { return Frames{value > o.value ? value - o.value : 0}; }
  constexpr Frames& operator+=(Frames o) {
    value += o.value;
    return *this;
  }
  constexpr Frames& operator-=(Frames o) {
    value = value > o.value ? value - o.value : 0;
    return *this;
  }
};

// Frames per second.
using SampleRate = std::uint32_t;
// The rate the transport reports until a song is loaded.
inline constexpr SampleRate kDefaultSampleRate = 48000;

// Whole milliseconds since 1970-01-01 UTC.
using Timestamp = std::uint64_t;
// The system's precise clock, truncated to the millisecond; a clock before 1970 gives 0.
Timestamp timestamp_now();

// Seconds to frames at a rate: negative, NaN and non-finite inputs saturate (NaN and negatives to
// 0, +inf and values past the range to the largest count), never undefined behaviour.
Frames seconds_to_frames(double seconds, SampleRate rate);
double frames_to_seconds(Frames frames, SampleRate rate);
// Milliseconds to frames, rounding down, with the same saturation.
Frames millis_to_frames(double millis, SampleRate rate);
// A place in a song as the musician reads it off a clock: "m:ss", "h:mm:ss" from an hour on, in
// whole seconds rounded down; "0:00" at a rate of 0.
std::string clock_text(Frames frames, SampleRate rate);

// Converts a double to an integer type, saturating at its range; NaN answers `nan_value`.
std::uint64_t saturating_u64(double v, std::uint64_t nan_value = 0);
std::int64_t saturating_i64(double v, std::int64_t nan_value = 0);
std::uint32_t saturating_u32(double v, std::uint32_t nan_value = 0);

// A playback speed factor.
struct PlaybackRate {
  float value = 1.0f;
  // 1.0 when the value is not a number or lies within 0.005 of 1.0, otherwise the value clamped to
  // 0.5..1.5.
  float effective() const;
};

// The strength of the guitar removal on the backing track, 0..1 in use.
struct GuitarRemoval {
  float value = 0.0f;
  // An amount below 0.005 counts as off.
  bool is_on() const { return value >= 0.005f; }
};

// Clamps a level to 0..1; NaN becomes 0.
float clamp_level(float level);

}  // namespace kiv_shared
