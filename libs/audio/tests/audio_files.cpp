/*
 * Makes the audio that tests feed to a decoder. A signal is computed as interleaved floats, packed
 * into a 16-bit WAV in memory and written to disk; encode then turns that WAV file into another
 * format by running a command-line encoder through the shell. So the source WAV must be on disk
 * before encode is called. The switches over Encoding have to agree with one another, because some
 * sox commands take the output type from the extension of the destination. Nothing here keeps
 * state between calls.
 */
#include "audio_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>

namespace audio_testing {

std::vector<float> test_signal(std::uint32_t rate, std::uint16_t channels, std::size_t frames) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (std::uint16_t c = 0; c < channels; ++c) {
      // Channel 0 gets 237 and 1375 Hz, channel 1 gets 457 and 1686 Hz, so swapped or merged
      // channels show up in a comparison. The two amplitudes add up to at most 0.45.
      const double f1 = 220.0 * (c + 1) + 17.0, f2 = 1375.0 + 311.0 * c;
      out[i * channels + c] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * f1 * t) +
                                                 0.15 * std::sin(2 * std::numbers::pi * f2 * t + c));
    }
  }
  return out;
}

std::vector<float> sine(double hz, std::uint32_t rate, std::uint16_t channels, std::size_t frames,
                        float amplitude) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    for (std::uint16_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

namespace {
// Low byte first, as WAV wants it, whatever the byte order of the host: 0x1234 is stored as 34 12.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}
}  // namespace

std::vector<std::uint8_t> wav16_bytes(std::uint32_t rate, std::uint16_t channels,
                                      std::span<const float> samples) {
  std::vector<std::uint8_t> b;
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8-byte tag and length: the header is 44 bytes, so 36 of them
  // count, plus the samples.
  put32(b, 36 + data_bytes);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  // The format chunk is 16 bytes long, and the 1 after it means plain PCM.
  put32(b, 16);
  put16(b, 1);
  put16(b, channels);
  put32(b, rate);
  // Bytes per second: 48000 Hz in stereo gives 48000 × 2 × 2 = 192000.
  put32(b, rate * channels * 2u);
  put16(b, static_cast<std::uint16_t>(channels * 2));
  put16(b, 16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put32(b, data_bytes);
  for (float s : samples) {
    // Full scale is 32768, which a 16-bit sample cannot hold, so 1.0 is held at 32767 while -1.0
    // still reaches -32768. Without the clamp, a louder sample would wrap round to the opposite
    // sign.
    const long v = std::lround(std::clamp(static_cast<double>(s), -1.0, 32767.0 / 32768.0) * 32768.0);
    put16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  return b;
}

void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                 std::span<const float> samples) {
  write_bytes(path, wav16_bytes(rate, channels, samples));
}

// With no default case, a compiler's switch warning can point out an enumerator that was added
// without a name.
const char* encoding_name(Encoding e) {
  switch (e) {
    case Encoding::Wav16:
      return "wav16";
    case Encoding::ImaAdpcm:
      return "ima-adpcm";
    case Encoding::MsAdpcm:
      return "ms-adpcm";
    case Encoding::Aiff:
      return "aiff";
    case Encoding::Aiff24:
      return "aiff-24";
    case Encoding::Flac:
      return "flac";
    case Encoding::Flac24:
      return "flac-24";
    case Encoding::OggVorbis:
      return "ogg-vorbis";
    case Encoding::Mp3:
      return "mp3";
    case Encoding::Mp3Tagged:
      return "mp3-vbr-tagged";
    case Encoding::WavFloat:
      return "wav-float";
    case Encoding::WavExtensible:
      return "wav-extensible";
  }
  return "?";
}

// An encoding not listed counts as lossy, so a new lossless one has to be added here.
bool is_lossless(Encoding e) {
  switch (e) {
    case Encoding::Wav16:
    case Encoding::Aiff:
    case Encoding::Aiff24:
    case Encoding::Flac:
    case Encoding::Flac24:
    case Encoding::WavFloat:
    case Encoding::WavExtensible:
      return true;
    default:
      return false;
  }
}

const char* encoding_extension(Encoding e) {
  switch (e) {
    case Encoding::Wav16:
    case Encoding::ImaAdpcm:
    case Encoding::MsAdpcm:
    case Encoding::WavFloat:
    case Encoding::WavExtensible:
      return "wav";
    case Encoding::Aiff:
    case Encoding::Aiff24:
      return "aiff";
    case Encoding::Flac:
    case Encoding::Flac24:
      return "flac";
    case Encoding::OggVorbis:
      return "ogg";
    case Encoding::Mp3:
    case Encoding::Mp3Tagged:
      return "mp3";
  }
  return "";
}

// Returns std::system's own value, which on Linux is a wait status: exit code 1 arrives as 256.
// Compare it with 0 rather than with a particular exit code.
int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

void encode(const std::filesystem::path& source, const std::filesystem::path& dest, Encoding e) {
  // The quotes let a path contain spaces; the path itself must hold no single quote.
  const std::string in = "'" + source.string() + "'", out = "'" + dest.string() + "'";
  std::string cmd;
  switch (e) {
    case Encoding::Wav16:
      cmd = "cp " + in + " " + out;
      break;
    // -R keeps sox's random numbers, such as those for dither, the same on every run.
    case Encoding::ImaAdpcm:
      cmd = "sox -R " + in + " -t wav -e ima-adpcm " + out;
      break;
    case Encoding::MsAdpcm:
      cmd = "sox -R " + in + " -t wav -e ms-adpcm " + out;
      break;
    case Encoding::Aiff:
      cmd = "sox -R " + in + " -t aiff " + out;
      break;
    case Encoding::Aiff24:
      cmd = "sox -R " + in + " -t aiff -b 24 " + out;
      break;
    case Encoding::Flac:
      cmd = "flac -s -f " + in + " -o " + out;
      break;
    case Encoding::Flac24:
      cmd = "sox -R " + in + " -b 24 -t flac " + out;
      break;
    // The serial is hashed from the file name without its directory, so files to be chained need
    // different names. The mask keeps it within 31 bits.
    case Encoding::OggVorbis:
      // A serial of the file's own, the same every run: two files chained into one stay two
      // logical streams.
      cmd = "oggenc -Q --serial " +
            std::to_string(std::hash<std::string>{}(dest.filename().string()) & 0x7fffffff) + " " + in + " -o " +
            out;
      break;
    case Encoding::Mp3:
      cmd = "lame --quiet " + in + " " + out;
      break;
    case Encoding::Mp3Tagged: {
      // A cover picture of some size in front of the audio, as music shops deliver them.
      const std::string cover = "'" + dest.string() + ".cover.jpg'";
      // The fixed seed makes the same picture each time. The steps are joined by && so that a
      // failing one fails the whole command.
      cmd = "convert -seed 7 -size 200x200 plasma:fractal " + cover +
            " && lame --quiet -V 2 --add-id3v2 "
            "--tt 'A Song' --ta 'The Band' --tl 'The Album' --ty 2024 --tn 3 --ti " +
            cover + " " + in + " " + out + " && rm " + cover;
      break;
    }
    case Encoding::WavFloat:
      // There is no -t here, so dest must end in .wav for sox to choose the format.
      cmd = "sox -R " + in + " -e floating-point -b 32 " + out;
      break;
    case Encoding::WavExtensible:
      // sox writes the extensible format for more than 16 bits.
      cmd = "sox -R " + in + " -b 24 " + out;
      break;
  }
  // A failed ASSERT returns from this function alone; the calling test runs on unless it checks
  // for a fatal failure itself.
  ASSERT_EQ(run(cmd), 0) << cmd;
}

}  // namespace audio_testing

// libvorbis 1.3.7 leaks the setup it read from a damaged stream's later headers (its bisection of
// the stream's links returns on the error without clearing them): a few kilobytes per damaged file,
// the library's own. The sanitizer's leak checker reads this list when the tests run under it.
extern "C" [[gnu::used]] const char* __lsan_default_suppressions() {
  return "leak:vorbis_info_init\n";
}
