// Signals and WAV files for the audio benchmarks, and the "multiple of real time" counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/hearing.hpp"

namespace teska_bench {

// Interleaved music-like test signal: a few partials and a little noise on every channel.
std::vector<float> music(std::uint32_t rate, std::uint16_t channels, std::size_t frames);

// 16-bit WAV files, as the tests write them.
using teska_testing::write_wav16;

// Sets the counter "x_realtime": seconds of audio handled per second of processor time.
void report_realtime(benchmark::State& state, double audio_seconds_per_iteration);

}  // namespace teska_bench
