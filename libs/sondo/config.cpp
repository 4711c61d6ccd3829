/*
 * Answers what a sample format costs in memory, whether a stream may be asked for in it, and what
 * bytes make it silent. The functions share no state and allocate nothing, so they can be called
 * in any order. fill_silence picks a bit pattern per format and hands the multi-byte unsigned ones
 * to fill_with.
 */
#include "sondo/config.hpp"

#include <algorithm>
#include <cstring>

namespace sondo {

std::size_t sample_size(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::Int8:
    case SampleFormat::Uint8:
    case SampleFormat::Dsd8:
      return 1;
    case SampleFormat::Int16:
    case SampleFormat::Uint16:
    case SampleFormat::Dsd16:
      return 2;
    // The 24-bit formats count 4 bytes, not 3, because of their container: a stereo Int24 frame
    // takes 8 bytes.
    case SampleFormat::Int24:
    case SampleFormat::Int32:
    case SampleFormat::Uint24:
    case SampleFormat::Uint32:
    case SampleFormat::Float32:
    case SampleFormat::Dsd32:
      return 4;
    case SampleFormat::Int64:
    case SampleFormat::Uint64:
    case SampleFormat::Float64:
      return 8;
  }
  // The switch covers all fifteen enumerators, so this is reached only by a value outside them.
  return 1;
}

bool is_playable(SampleFormat format) noexcept {
  return std::find(kPlayableFormats.begin(), kPlayableFormats.end(), format) != kPlayableFormats.end();
}

namespace {

// Writes `value` into every sample of `bytes` in native byte order.
template <class T>
void fill_with(std::span<std::byte> bytes, T value) noexcept {
  const std::size_t count = bytes.size() / sizeof(T);
  // Copied with memcpy because the byte span need not be aligned for T. Bytes left over after the
  // last whole T stay untouched.
  for (std::size_t i = 0; i < count; ++i) std::memcpy(bytes.data() + i * sizeof(T), &value, sizeof(T));
}

}  // namespace

void fill_silence(SampleFormat format, std::span<std::byte> bytes) noexcept {
  switch (format) {
    case SampleFormat::Uint8:
      std::memset(bytes.data(), 0x80, bytes.size());
      return;
    case SampleFormat::Uint16:
      fill_with<std::uint16_t>(bytes, 0x8000);
      return;
    case SampleFormat::Uint24:
      // The middle of the 24-bit range, 2 to the power 23, with the container's top byte zero.
      fill_with<std::uint32_t>(bytes, 0x00800000);
      return;
    case SampleFormat::Uint32:
      fill_with<std::uint32_t>(bytes, 0x80000000u);
      return;
    case SampleFormat::Uint64:
      fill_with<std::uint64_t>(bytes, 0x8000000000000000ull);
      return;
    case SampleFormat::Dsd8:
    case SampleFormat::Dsd16:
    case SampleFormat::Dsd32:
      std::memset(bytes.data(), 0x69, bytes.size());
      return;
    default:
      std::memset(bytes.data(), 0, bytes.size());
      return;
  }
}

}  // namespace sondo
