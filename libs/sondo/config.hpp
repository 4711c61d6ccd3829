// Stream configurations: sample formats, what a device plays by default and what it offers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sondo {

// In this order. Only Uint8, Int16, Int24, Int32, Int64, Float32 and Float64 can be offered or
// asked for on this host; the others exist for the callers' vocabulary.
enum class SampleFormat : std::uint8_t {
  Int8,
  Int16,
  Int24,  // 24 bits in a 32-bit container
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint24,  // 24 bits in a 32-bit container
  Uint32,
  Uint64,
  Float32,
  Float64,
  Dsd8,
  Dsd16,
  Dsd32,
};

// Bytes of one sample in memory (its container).
std::size_t sample_size(SampleFormat format) noexcept;

// The formats a stream can be asked for, in offer order.
inline constexpr std::array<SampleFormat, 7> kPlayableFormats{
    SampleFormat::Uint8, SampleFormat::Int16,   SampleFormat::Int24,  SampleFormat::Int32,
    SampleFormat::Int64, SampleFormat::Float32, SampleFormat::Float64};
bool is_playable(SampleFormat format) noexcept;

// Writes the format's silence over the whole of `bytes` (a whole number of samples): 0x80 per
// Uint8 byte, the mid value of the other unsigned formats, 0x69 in every byte of the DSD formats,
// zero bytes for the rest. Allocates nothing: the render thread calls it on every period.
void fill_silence(SampleFormat format, std::span<std::byte> bytes) noexcept;

// Buffer sizes in frames a device accepts.
struct BufferBounds {
  std::uint32_t min_frames = 0;
  std::uint32_t max_frames = 0;
  friend bool operator==(const BufferBounds&, const BufferBounds&) = default;
};
// Absent: the device does not say.
using BufferLimits = std::optional<BufferBounds>;

// What a device plays by default: its shared mix format.
struct DeviceFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  BufferLimits buffer_limits;
  SampleFormat format = SampleFormat::Float32;
  friend bool operator==(const DeviceFormat&, const DeviceFormat&) = default;
};

// One configuration a device offers. This host always offers one rate per offer.
struct FormatOffer {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  BufferLimits buffer_limits;
  SampleFormat format = SampleFormat::Float32;
  friend bool operator==(const FormatOffer&, const FormatOffer&) = default;
};

// The sample rates a device is offered at, in this order. Output devices are offered the rates
// from 8000 to 384000 Hz; input devices all of them.
inline constexpr std::array<std::uint32_t, 29> kSampleRates{
    5512,    8000,    11025,   12000,   16000,   22050,    24000,    32000,    44100,   48000,
    64000,   88200,   96000,   176400,  192000,  352800,   384000,   705600,   768000,  1411200,
    1536000, 2822400, 3072000, 5644800, 6144000, 11289600, 12288000, 22579200, 24576000};

}  // namespace sondo
