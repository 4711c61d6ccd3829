// Sample-rate conversion with a polyphase windowed-sinc filter (48 taps, 256 phases interpolated
// linearly, Kaiser window β = 9).
//
// Used on the audio worker for the idle sound when its file's rate is not the output's. The table is
// built once per resampler; feeding allocates nothing. The output lags the input by 24 − phase
// source samples, the centre of the kernel.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace kiv_audio {

// The filter table shared by both resamplers below.
struct ResamplerKernel {
  static constexpr std::size_t kTaps = 48;
  static constexpr std::size_t kPhases = 256;

  // ratio = source rate ÷ output rate; the cut-off falls below the source's Nyquist frequency only
  // when downsampling.
  explicit ResamplerKernel(double ratio);

  std::vector<float> table;  // (kPhases + 1) rows of kTaps: row p, tap k at [p × kTaps + k]
  // Row p + 1 minus row p of the stored table, so each output is one pass over rows of 48.
  std::vector<float> delta;
};

struct ResampleProgress {
  std::size_t consumed = 0;  // input frames used
  std::size_t produced = 0;  // output frames written
};

// Converts one channel.
class Resampler {
 public:
  static constexpr std::size_t kTaps = ResamplerKernel::kTaps;
  static constexpr std::size_t kPhases = ResamplerKernel::kPhases;

  // ratio = source rate ÷ output rate.
  explicit Resampler(double ratio);

  // Feeds one input sample and hands each output it yields (none, one or more) to `emit`.
  template <class Emit>
  void feed(float sample, Emit&& emit) {
    index_ = index_ + 1 == kTaps ? 0 : index_ + 1;
    history_[index_] = sample;
    history_[index_ + kTaps] = sample;
    if (phase_ >= 1.0) {
      phase_ -= 1.0;
      return;
    }
    while (phase_ < 1.0) {
      emit(output_at(phase_));
      phase_ += step_;
    }
    phase_ -= 1.0;
  }

  // Feeds the samples of `in` in order for as long as `out` has room for every output of the next
  // sample, so that no output is ever dropped; the caller gives the rest again with more room.
  ResampleProgress process(std::span<const float> in, std::span<float> out);

  // The most outputs a single input sample can yield.
  std::size_t max_outputs_per_input() const { return max_outputs_; }
  double ratio() const { return step_; }
  std::span<const float> table() const { return kernel_.table; }

 private:
  float output_at(double phase) const;

  ResamplerKernel kernel_;
  // The last 48 inputs, each written twice, so that any 48 consecutive ones are contiguous.
  std::array<float, 2 * kTaps> history_{};
  std::size_t index_ = 0;
  double phase_ = 0.0;
  double step_ = 1.0;
  std::size_t max_outputs_ = 1;
};

// Converts interleaved frames of several channels in step. Gives exactly what one `Resampler` per
// channel gives, computed together: each output's interpolated kernel is built once for all the
// channels, and the phase bookkeeping is done once.
class InterleavedResampler {
 public:
  InterleavedResampler(double ratio, std::size_t channels);

  // As `Resampler::process`, in whole frames of `channels()` samples.
  ResampleProgress process(std::span<const float> in, std::span<float> out);

  std::size_t channels() const { return channels_; }
  std::size_t max_outputs_per_input() const { return max_outputs_; }

 private:
  ResamplerKernel kernel_;
  std::size_t channels_;
  std::vector<float> history_;  // 2 × kTaps per channel, as in `Resampler`
  std::size_t index_ = 0;
  double phase_ = 0.0;
  double step_ = 1.0;
  std::size_t max_outputs_ = 1;
};

}  // namespace kiv_audio
