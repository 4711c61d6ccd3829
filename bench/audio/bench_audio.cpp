#include "bench_audio.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

namespace teska_bench {

std::vector<float> music(std::uint32_t rate, std::uint16_t channels, std::size_t frames) {
  std::vector<float> out(frames * channels);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double base = 0.2 * std::sin(2 * std::numbers::pi * 110 * t) +
                        0.1 * std::sin(2 * std::numbers::pi * 440 * t) +
                        0.05 * std::sin(2 * std::numbers::pi * 1760 * t * (1 + 0.01 * std::sin(t)));
    for (std::uint16_t c = 0; c < channels; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const double n = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.02;
      out[i * channels + c] = static_cast<float>(base * (c % 2 ? 0.8 : 1.0) + n);
    }
  }
  return out;
}

void write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                 std::size_t frames,
                 const std::function<void(std::size_t first, std::vector<float>& chunk)>& make) {
  std::ofstream f(path, std::ios::binary);
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto data = static_cast<std::uint32_t>(frames * channels * 2);
  f.write("RIFF", 4);
  put(36 + data, 4);
  f.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * 2u, 4);
  put(channels * 2u, 2);
  put(16, 2);
  f.write("data", 4);
  put(data, 4);
  std::vector<float> chunk;
  for (std::size_t first = 0; first < frames; first += rate) {
    const std::size_t n = std::min<std::size_t>(rate, frames - first);
    chunk.assign(n * channels, 0.0f);
    make(first, chunk);
    for (float s : chunk)
      put(static_cast<std::uint16_t>(std::lround(std::clamp(s, -1.0f, 0.99996f) * 32768.0)), 2);
  }
}

void write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                 std::span<const float> samples) {
  write_wav16(path, rate, channels, samples.size() / channels,
              [&](std::size_t first, std::vector<float>& chunk) {
                std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first * channels), chunk.size(),
                            chunk.begin());
              });
}

void report_realtime(benchmark::State& state, double audio_seconds_per_iteration) {
  state.counters["x_realtime"] = benchmark::Counter(
      audio_seconds_per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace teska_bench
