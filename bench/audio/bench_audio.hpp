// Signals and WAV files for the audio benchmarks, and the "multiple of real time" counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace teska_bench {

// Interleaved music-like test signal: a few partials and a little noise on every channel.
std::vector<float> music(std::uint32_t rate, std::uint16_t channels, std::size_t frames);

// A 16-bit PCM WAV written a second at a time, so that a long song never sits in memory whole:
// `make` fills each chunk of interleaved samples (zeroed, `first` its first frame). Samples are
// clamped to the 16-bit range and rounded to the nearest step.
void write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                 std::size_t frames,
                 const std::function<void(std::size_t first, std::vector<float>& chunk)>& make);
// The same for interleaved samples held whole.
void write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                 std::span<const float> samples);

// Sets the counter "x_realtime": seconds of audio handled per second of processor time.
void report_realtime(benchmark::State& state, double audio_seconds_per_iteration);

}  // namespace teska_bench
