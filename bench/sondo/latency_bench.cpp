// Latency and underruns of a playback stream on a null sink, measured on a private PulseAudio
// server that the benchmark starts (and stops) itself: reported, never asserted.
//
// Each case plays a tone at a requested buffer (in frames at 48 kHz) for SONDO_BENCH_SECONDS
// (30 by default) after a warm-up, sampling the latency the server reports; "loaded" cases keep
// every other core busy meanwhile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "sondo/device.hpp"
#include "sondo/pulse/pulse_host.hpp"
#include "sondo/stream.hpp"
#include "tests/support/pulse_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A PulseAudio server of the benchmark's own with one null sink "bench".
struct Server {
  teska_testing::PrivatePulseServer pulse;
  bool ready = pulse.start({"bench"});
};

Server& server() {
  static Server s;
  return s;
}

void BM_PlaybackOnNullSink(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  const bool loaded = state.range(1) != 0;
  if (!server().ready) {
    state.SkipWithError("could not start a private PulseAudio server");
    return;
  }
  auto host = sondo::make_pulse_host({.server = server().pulse.address()});

  std::mutex mutex;
  std::condition_variable progressed;
  std::uint64_t rendered = 0;
  std::atomic<int> errors{0};
  double phase = 0;
  auto stream = sondo::build_output_stream(
      sondo::Device::endpoint(host, "bench", sondo::DataFlow::Render), {2, 48000, sondo::FixedFrames{frames}},
      sondo::SampleFormat::Float32,
      [&](sondo::RenderBuffer& buffer, const sondo::RenderTimes&) {
        auto samples = buffer.as<float>();
        for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
          samples[i] = samples[i + 1] = 0.25f * static_cast<float>(std::sin(phase));
          phase = std::fmod(phase + 2 * std::numbers::pi * 440.0 / 48000.0, 2 * std::numbers::pi);
        }
        std::lock_guard lock(mutex);
        rendered += samples.size() / 2;
        progressed.notify_all();
      },
      [&](const sondo::HostError&) { ++errors; });
  if (!stream || !stream->play()) {
    state.SkipWithError("could not open the stream");
    return;
  }
  {
    // Warm-up: a new stream on an idle null sink is asked for little during its first seconds.
    std::unique_lock lock(mutex);
    progressed.wait_for(lock, 20s, [&] { return rendered >= 3 * 48000; });
  }
  std::unique_ptr<teska_bench::Load> load;
  if (loaded) load = std::make_unique<teska_bench::Load>(teska_bench::other_cores());

  const double seconds = teska_bench::env_seconds("SONDO_BENCH_SECONDS", 30.0);
  std::vector<double> latencies_ms;
  std::uint64_t underruns = 0, callbacks = 0;
  double elapsed = 0;
  for (auto _ : state) {
    const auto underruns_before = stream->underruns();
    const auto callbacks_before = stream->periods();
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
      std::this_thread::sleep_for(50ms);
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(stream->latency()).count());
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    underruns = stream->underruns() - underruns_before;
    callbacks = stream->periods() - callbacks_before;
    state.SetIterationTime(elapsed);
  }
  load.reset();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  double sum = 0;
  for (double l : latencies_ms) sum += l;
  state.counters["requested_ms"] = frames * 1000.0 / 48000.0;
  state.counters["buffer_frames"] = stream->buffer_frames();
  state.counters["latency_ms_mean"] = latencies_ms.empty() ? 0 : sum / latencies_ms.size();
  state.counters["latency_ms_p50"] = latencies_ms.empty() ? 0 : latencies_ms[latencies_ms.size() / 2];
  state.counters["latency_ms_max"] = latencies_ms.empty() ? 0 : latencies_ms.back();
  state.counters["underruns"] = static_cast<double>(underruns);
  state.counters["underruns_per_min"] = elapsed > 0 ? underruns * 60.0 / elapsed : 0;
  state.counters["callbacks_per_s"] = elapsed > 0 ? callbacks / elapsed : 0;
  state.counters["errors"] = errors.load();
}

// Arguments: requested buffer in frames at 48 kHz (480 = 10 ms, 960 = 20 ms, what the host asks
// for when the caller leaves the buffer to the system), and whether the other cores are loaded.
BENCHMARK(BM_PlaybackOnNullSink)
    ->ArgNames({"frames", "loaded"})
    ->Args({480, 0})
    ->Args({480, 1})
    ->Args({960, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
