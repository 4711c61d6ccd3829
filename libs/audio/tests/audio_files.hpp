// Test audio made at test time: signals, WAV files written here, and the other formats made from
// them with the Debian encoders (sox, flac, oggenc, lame).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace audio_testing {

// A deterministic interleaved signal in which every frame and channel differs: two sines per
// channel at unrelated frequencies, at a level that lossy encoders keep away from clipping.
std::vector<float> test_signal(std::uint32_t rate, std::uint16_t channels, std::size_t frames);

// A sine on every channel.
std::vector<float> sine(double hz, std::uint32_t rate, std::uint16_t channels, std::size_t frames,
                        float amplitude = 0.5f);

// A 16-bit PCM WAV of the samples (rounded to the nearest step, so decoding gives them back to
// within 1/32768).
void write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                 std::span<const float> samples);

// The raw bytes of such a WAV, for tests that damage a header.
std::vector<std::uint8_t> wav16_bytes(std::uint32_t rate, std::uint16_t channels,
                                      std::span<const float> samples);
void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

// The formats the decoder plays, as made by the encoders: 16-bit PCM WAV, IMA and MS ADPCM WAV,
// 16-bit AIFF, 24-bit AIFF, FLAC, 24-bit FLAC, Ogg Vorbis, constant-rate MP3 (lame), variable-rate
// MP3 with ID3v2 tags and a cover picture (lame), 32-bit float WAV, and 24-bit WAV in the extensible
// format (sox).
enum class Encoding {
  Wav16,
  ImaAdpcm,
  MsAdpcm,
  Aiff,
  Aiff24,
  Flac,
  Flac24,
  OggVorbis,
  Mp3,
  Mp3Tagged,
  WavFloat,
  WavExtensible
};
const char* encoding_name(Encoding e);
const char* encoding_extension(Encoding e);
// Whether the encoding keeps every sample of a 16-bit source as it was.
bool is_lossless(Encoding e);
inline constexpr Encoding kAllEncodings[] = {
    Encoding::Wav16,  Encoding::ImaAdpcm,  Encoding::MsAdpcm,  Encoding::Aiff,
    Encoding::Aiff24, Encoding::Flac,      Encoding::Flac24,   Encoding::OggVorbis,
    Encoding::Mp3,    Encoding::Mp3Tagged, Encoding::WavFloat, Encoding::WavExtensible};

// Encodes the 16-bit WAV `source` into `dest`; fails the test when the tool fails.
void encode(const std::filesystem::path& source, const std::filesystem::path& dest, Encoding e);

// Runs a shell command; answers its exit status.
int run(const std::string& command);

}  // namespace audio_testing
