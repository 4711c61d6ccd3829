// The time stretch at speeds 0.75 and 1.25, stereo 48 kHz, beside SoundTouch and Rubber Band (real
// time mode, its default engine) on the same input. Each iteration stretches one second of input,
// fed in blocks of 256 frames as a track set feeds it.
#include <rubberband/RubberBandStretcher.h>
#include <soundtouch/SoundTouch.h>

#include <array>

#include "audio/stretch.hpp"
#include "bench/audio/bench_audio.hpp"
#include "bench/audio/ratios.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 256;

const std::vector<float>& input() {
  static const auto signal = teska_bench::music(kRate, 2, kRate);
  return signal;
}

// Benchmark arguments are integers, so the speed travels as a percentage: 75 gives 0.75.
double speed_of(const benchmark::State& state) {
  return static_cast<double>(state.range(0)) / 100.0;
}

void BM_Stretch_Ours(benchmark::State& state) {
  const auto& in = input();
  kiv_audio::TimeStretcher s(2, kRate, speed_of(state));
  // Called once, before the timed loop; later iterations carry on from the same stretcher state.
  s.start_at(0);
  std::vector<float> out(kBlock * 2);
  for (auto _ : state) {
    std::size_t at = 0;
    const std::size_t frames = in.size() / 2;
    // Output is drained before more input goes in: `at` moves only when render has nothing to
    // give. Whatever the last push makes possible is rendered at the start of the next iteration.
    while (at < frames) {
      if (s.render(out) > 0) {
        benchmark::DoNotOptimize(out.data());
        continue;
      }
      const std::size_t need = static_cast<std::size_t>(s.input_need() - s.input_end());
      // At least one frame, so that the loop always moves on, and at most a block or what is left
      // of the input. With 600 needed and 100 left, 100 are pushed.
      const std::size_t n = std::min({std::max<std::size_t>(need, 1), kBlock, frames - at});
      s.push(std::span(in).subspan(at * 2, n * 2));
      at += n;
    }
  }
  teska_bench::report_realtime(state, 1.0);
}
// The argument becomes part of the name, as in "BM_Stretch_Ours/75", which the pairs at the end of
// the file rely on.
BENCHMARK(BM_Stretch_Ours)->Arg(75)->Arg(125);

void BM_Stretch_SoundTouch(benchmark::State& state) {
  const auto& in = input();
  soundtouch::SoundTouch st;
  st.setSampleRate(kRate);
  st.setChannels(2);
  st.setTempo(speed_of(state));
  std::vector<float> out(4096 * 2);
  for (auto _ : state) {
    for (std::size_t at = 0; at + kBlock <= in.size() / 2; at += kBlock) {
      // Counts are in stereo frames. SoundTouch buffers its input, so one block may yield nothing
      // or several batches; receiving until it returns 0 keeps output from piling up.
      st.putSamples(&in[at * 2], kBlock);
      while (st.receiveSamples(out.data(), 4096) > 0) benchmark::DoNotOptimize(out.data());
    }
  }
  teska_bench::report_realtime(state, 1.0);
}
BENCHMARK(BM_Stretch_SoundTouch)->Arg(75)->Arg(125);

void BM_Stretch_RubberBand(benchmark::State& state) {
  const auto& in = input();
  // Rubber Band takes output length over input length, the inverse of the speed: 0.75 gives about
  // 1.33 and 1.25 gives 0.8.
  RubberBand::RubberBandStretcher rb(kRate, 2, RubberBand::RubberBandStretcher::OptionProcessRealTime,
                                     1.0 / speed_of(state));
  std::array<std::vector<float>, 2> split{std::vector<float>(kBlock), std::vector<float>(kBlock)};
  std::array<std::vector<float>, 2> out{std::vector<float>(8192), std::vector<float>(8192)};
  // These pointers stay valid because the vectors are never resized after this.
  float* ins[2] = {split[0].data(), split[1].data()};
  float* outs[2] = {out[0].data(), out[1].data()};
  for (auto _ : state) {
    for (std::size_t at = 0; at + kBlock <= in.size() / 2; at += kBlock) {
      // Rubber Band wants one array per channel, so the split is part of its measured time.
      for (std::size_t i = 0; i < kBlock; ++i) {
        split[0][i] = in[(at + i) * 2];
        split[1][i] = in[(at + i) * 2 + 1];
      }
      rb.process(ins, kBlock, false);
      // Each retrieve is capped at the 8192 frames that `out` holds per channel; if 10000 were
      // ready, a second pass would take the other 1808.
      for (int avail; (avail = rb.available()) > 0;)
        rb.retrieve(outs, std::min<std::size_t>(static_cast<std::size_t>(avail), 8192));
      benchmark::DoNotOptimize(out[0].data());
    }
  }
  teska_bench::report_realtime(state, 1.0);
}
BENCHMARK(BM_Stretch_RubberBand)->Arg(75)->Arg(125);

const bool registered = [] {
  // These strings must equal the values given to Arg above, since they complete the benchmark
  // names; a speed added there needs an entry here and its own label to get a ratio.
  for (const char* speed : {"75", "125"}) {
    const std::string s = speed;
    teska_bench::compare((s == "75" ? "stretch speed 0.75" : "stretch speed 1.25") +
                             std::string(" stereo 48k: SoundTouch / ours (goal >= 1)"),
                         "BM_Stretch_Ours/" + s, "BM_Stretch_SoundTouch/" + s);
    teska_bench::compare((s == "75" ? "stretch speed 0.75" : "stretch speed 1.25") +
                             std::string(" stereo 48k: Rubber Band / ours (goal >= 10)"),
                         "BM_Stretch_Ours/" + s, "BM_Stretch_RubberBand/" + s);
  }
  return true;
}();

}  // namespace
