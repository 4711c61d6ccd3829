// The resampler, 44.1 kHz to 48 kHz stereo, beside libsoxr (HQ) and libsamplerate (medium and best
// sinc). Each iteration converts one second of input in blocks of 1024 frames.
#include <samplerate.h>
#include <soxr.h>

#include <array>

#include "audio/resample.hpp"
#include "bench/audio/bench_audio.hpp"
#include "bench/audio/ratios.hpp"

namespace {

constexpr std::uint32_t kFrom = 44100, kTo = 48000;
constexpr std::size_t kBlock = 1024;

// Interleaved stereo, so frame f is at samples 2f and 2f + 1. It is made once and shared, and each
// benchmark asks for it before its timed loop, which keeps the making out of the figures.
const std::vector<float>& input() {
  static const auto signal = teska_bench::music(kFrom, 2, kFrom);
  return signal;
}

// Stereo as the idle sound converts it: both channels in step.
void BM_Resample_Ours(benchmark::State& state) {
  const auto& in = input();
  // The ratio here is input over output, 44100 / 48000 = 0.91875, the inverse of what
  // libsamplerate takes. The resampler lives across blocks and iterations, so the input is one
  // continuous stream to it.
  kiv_audio::InterleavedResampler r(double(kFrom) / kTo, 2);
  // 4112 samples, or 2056 stereo frames, well above the 1115 or so that a block of 1024 becomes at
  // 48 kHz.
  std::vector<float> out(kBlock * 4 + 16);
  for (auto _ : state) {
    // Only whole blocks are converted: of 44100 frames, 43 blocks take 44032 and the last 68 are
    // left out. The other resamplers here step the same way, so they all do equal work.
    for (std::size_t at = 0; at + kBlock <= in.size() / 2; at += kBlock) {
      std::size_t used = 0;
      // A call may take less than it is offered, so the rest of the block is offered again until
      // all of it is used. `used` counts frames, hence the factor 2 in the span; each call writes
      // over the last output.
      while (used < kBlock)
        used += r.process(std::span(in).subspan((at + used) * 2, (kBlock - used) * 2), out).consumed;
      benchmark::DoNotOptimize(out.data());
    }
  }
  teska_bench::report_realtime(state, 1.0);
}
BENCHMARK(BM_Resample_Ours);

void BM_Resample_SoxrHQ(benchmark::State& state) {
  const auto& in = input();
  soxr_error_t err = nullptr;
  const auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const auto q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t s = soxr_create(kFrom, kTo, 2, &err, &io, &q, nullptr);
  std::vector<float> out(kBlock * 4 + 16);
  for (auto _ : state) {
    for (std::size_t at = 0; at + kBlock <= in.size() / 2; at += kBlock) {
      std::size_t idone = 0, odone = 0;
      // The lengths are in frames per channel, not samples, which is why the size of `out` is
      // halved.
      soxr_process(s, &in[at * 2], kBlock, &idone, out.data(), out.size() / 2, &odone);
      benchmark::DoNotOptimize(out.data());
    }
  }
  soxr_delete(s);
  teska_bench::report_realtime(state, 1.0);
}
BENCHMARK(BM_Resample_SoxrHQ);

void libsamplerate(benchmark::State& state, int type) {
  const auto& in = input();
  int err = 0;
  SRC_STATE* s = src_new(type, 2, &err);
  std::vector<float> out(kBlock * 4 + 16);
  for (auto _ : state) {
    for (std::size_t at = 0; at + kBlock <= in.size() / 2; at += kBlock) {
      // Zeroed, so `end_of_input` stays 0 and the converter treats each block as the middle of a
      // stream.
      SRC_DATA d{};
      d.data_in = &in[at * 2];
      d.input_frames = kBlock;
      d.data_out = out.data();
      d.output_frames = static_cast<long>(out.size() / 2);
      d.src_ratio = double(kTo) / kFrom;
      src_process(s, &d);
      benchmark::DoNotOptimize(out.data());
    }
  }
  src_delete(s);
  teska_bench::report_realtime(state, 1.0);
}
void BM_Resample_LibsamplerateMedium(benchmark::State& state) {
  libsamplerate(state, SRC_SINC_MEDIUM_QUALITY);
}
void BM_Resample_LibsamplerateBest(benchmark::State& state) {
  libsamplerate(state, SRC_SINC_BEST_QUALITY);
}
BENCHMARK(BM_Resample_LibsamplerateMedium);
BENCHMARK(BM_Resample_LibsamplerateBest);

// One single-channel resampler per channel.
void BM_Resample_OursPerChannel(benchmark::State& state) {
  const auto& in = input();
  std::array<kiv_audio::Resampler, 2> r{kiv_audio::Resampler(double(kFrom) / kTo),
                                        kiv_audio::Resampler(double(kFrom) / kTo)};
  std::array<std::vector<float>, 2> split{std::vector<float>(kBlock), std::vector<float>(kBlock)};
  std::array<std::vector<float>, 2> conv{std::vector<float>(kBlock * 2 + 8),
                                         std::vector<float>(kBlock * 2 + 8)};
  for (auto _ : state) {
    for (std::size_t at = 0; at + kBlock <= in.size() / 2; at += kBlock) {
      for (std::size_t c = 0; c < 2; ++c) {
        // Picks one channel out of the interleaved input: for block start 1024, channel 1, the
        // first sample read is in[2049]. This is inside the timed loop, so the cost of splitting
        // counts.
        for (std::size_t i = 0; i < kBlock; ++i) split[c][i] = in[(at + i) * 2 + c];
        r[c].process(split[c], conv[c]);
      }
      benchmark::DoNotOptimize(conv[1].data());
    }
  }
  teska_bench::report_realtime(state, 1.0);
}
BENCHMARK(BM_Resample_OursPerChannel);

// Initialising this constant is what runs the calls before main. The names must match the
// registered benchmarks exactly, or the line is silently missing; the goals are only text in the
// label and nothing checks them.
const bool registered = [] {
  teska_bench::compare("resample 44.1->48k stereo: libsoxr HQ / ours (goal >= 0.67)", "BM_Resample_Ours",
                       "BM_Resample_SoxrHQ");
  teska_bench::compare("resample 44.1->48k stereo: libsamplerate medium / ours (goal > 1)",
                       "BM_Resample_Ours", "BM_Resample_LibsamplerateMedium");
  teska_bench::compare("resample 44.1->48k stereo: libsamplerate best / ours", "BM_Resample_Ours",
                       "BM_Resample_LibsamplerateBest");
  return true;
}();

}  // namespace
