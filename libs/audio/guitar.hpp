// Guitar removal: takes content panned to one side out of a stereo backing track, so the musician
// can play the part.
//
// Works on both channels together in the short-time Fourier domain (2048-sample frames, hop 512,
// square-root Hann window for analysis and synthesis). Between 150 Hz and 6 kHz each channel is
// moved towards the part of it the other channel predicts (what both share stays), and bins whose
// level differs between the channels are damped, both in proportion to the amount. Every sample
// comes out exactly 2048 frames later.
//
// Lives on the audio worker, one per track set while the removal is on. Everything is allocated when
// it is made; processing allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kiv_audio {

// The transform used here: in place on separate real and imaginary arrays of a power-of-two length,
// radix 2 after a bit-reversed reordering, unscaled in both directions, with each twiddle computed
// afresh as cos(w·θ) + i·sin(w·θ), θ = ∓2π ÷ span (2π as the float 6.2831855). The 2048-point
// transform the remover runs takes those twiddles from a table made once with the same expressions.
void guitar_fft(std::span<float> re, std::span<float> im, bool inverse);

class GuitarRemover {
 public:
  static constexpr std::size_t kFrame = 2048;
  static constexpr std::size_t kHop = 512;
  static constexpr std::size_t kBins = kFrame / 2 + 1;
  // The delay of every sample through the remover.
  static constexpr std::size_t kLatency = kFrame;

  GuitarRemover(std::uint32_t sample_rate, float amount);

  // Silences everything held, as after a seek: the next 2048 output frames are silent.
  void reset();
  // Processes interleaved samples in place; does nothing unless there are exactly 2 channels.
  void process(std::span<float> samples, std::size_t channels);

  // Takes effect at the next transform; not limited to 0..1.
  void set_amount(float amount) { amount_ = amount; }
  float amount() const { return amount_; }
  // The per-bin weight of the removal: 0 up to 150 Hz and from 6 kHz, 1 between 212 and 4243 Hz.
  std::span<const float> band() const { return band_; }

 private:
  struct Channel {
    std::array<float, kFrame> history{};  // the last 2048 inputs, a ring whose oldest is at `write`
    std::size_t write = 0;
    std::array<float, kFrame> re{}, im{};  // transform work buffers
    std::array<float, kFrame> overlap{};
    std::array<float, kHop> ready{};
    std::array<float, kBins> power{};
    std::size_t ready_index = kHop;
  };

  void transform();
  void analyse(Channel& c);
  void synthesise(Channel& c);

  std::array<float, kFrame> window_{};
  std::array<float, kBins> band_{};
  float norm_ = 1.0f;
  float amount_ = 0.0f;
  std::array<Channel, 2> ch_;
  std::array<float, kBins> cross_re_{}, cross_im_{};
  std::size_t hop_count_ = 0;
};

}  // namespace kiv_audio
