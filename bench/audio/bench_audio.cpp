/*
 * Makes a repeatable test signal and turns iteration counts into a speed relative to real time.
 */
#include "bench_audio.hpp"

#include <cmath>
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
      // Unsigned arithmetic wraps, and the fixed seed gives the same samples on every call.
      noise = noise * 1664525u + 1013904223u;
      // The top 24 bits become a value from -0.01 up to 0.01, so a sample stays within about 0.36.
      const double n = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.02;
      out[i * channels + c] = static_cast<float>(base * (c % 2 ? 0.8 : 1.0) + n);
    }
  }
  return out;
}

void report_realtime(benchmark::State& state, double audio_seconds_per_iteration) {
  // Call after the loop: 10 iterations of 20 s in 4 s give 50.
  state.counters["x_realtime"] = benchmark::Counter(
      audio_seconds_per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace teska_bench
