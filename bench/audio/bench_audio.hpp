// Signals for the audio benchmarks, and the "multiple of real time" counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace teska_bench {

// Interleaved music-like test signal: a few partials and a little noise on every channel.
std::vector<float> music(std::uint32_t rate, std::uint16_t channels, std::size_t frames);

// Sets the counter "x_realtime": seconds of audio handled per second of processor time.
void report_realtime(benchmark::State& state, double audio_seconds_per_iteration);

}  // namespace teska_bench
