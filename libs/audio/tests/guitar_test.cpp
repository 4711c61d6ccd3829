/*
 * Checks guitar_fft against a directly summed Fourier transform and a plain radix-2 one, then
 * checks GuitarRemover by the audio it puts out. The removal tests interleave two channels, push
 * them through one remover in blocks as a stream would, and compare the output with the input 2048
 * frames earlier or measure a tone's amplitude after the start has passed. A remover carries state
 * from block to block, so samples go in in order and a new amount gets a new remover.
 */
#include "audio/guitar.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <numbers>

#include "audio_files.hpp"
#include "signal_measure.hpp"

using namespace kiv_audio;

namespace {

// The band test writes this rate out again as 48000.0, so the two must change together. Passed as
// a frame index, it means one second.
constexpr std::uint32_t kRate = 48000;

// Interleaves two channels.
std::vector<float> stereo(std::span<const float> l, std::span<const float> r) {
  // The length comes from l alone, so r must hold at least as many samples.
  std::vector<float> out(l.size() * 2);
  for (std::size_t i = 0; i < l.size(); ++i) out[2 * i] = l[i], out[2 * i + 1] = r[i];
  return out;
}

// The samples are taken by value because process works in place: the caller keeps its input to
// compare with. The remover is taken by reference, so its state lasts into a second run.
std::vector<float> run(GuitarRemover& g, std::vector<float> samples, std::size_t block = 256) {
  // Block counts frames, hence the factor of two. The last block is cut to what is left: 20000
  // frames in blocks of 300 end with one of 200.
  for (std::size_t at = 0; at < samples.size(); at += block * 2)
    g.process(std::span(samples).subspan(at, std::min(block * 2, samples.size() - at)), 2);
  return samples;
}

// From is a frame, not a sample. The frequency is handed on in cycles per sample: 1000 Hz becomes
// 1000 / 48000.
double channel_amplitude(std::span<const float> x, std::size_t channel, double hz, std::size_t from) {
  std::vector<float> one;
  for (std::size_t i = from * 2 + channel; i < x.size(); i += 2) one.push_back(x[i]);
  return signal_measure::amplitude_at(one, hz / kRate);
}

}  // namespace

TEST(GuitarFft, MatchesTheDiscreteFourierTransformAndInvertsWithoutScaling) {
  for (std::size_t n :
       {std::size_t{2}, std::size_t{8}, std::size_t{256}, std::size_t{2048}, std::size_t{4096}}) {
    std::vector<float> re(n), im(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Both parts are filled with unrelated signals, so swapped parts or a twiddle of the wrong
      // sign would show.
      re[i] = static_cast<float>(std::sin(0.37 * i) + 0.25 * std::cos(2.1 * i));
      im[i] = static_cast<float>(0.5 * std::sin(0.05 * i * i));
    }
    const auto in_re = re, in_im = im;
    guitar_fft(re, im, false);
    double worst = 0, scale = 0;
    for (std::size_t k = 0; k < n; ++k) {
      // Taking k * j modulo n drops whole turns, which leaves the twiddle the same and keeps the
      // angle small enough to be accurate: for n = 8, k = 3 and j = 5, 15 becomes 7.
      std::complex<double> sum = 0;
      for (std::size_t j = 0; j < n; ++j)
        sum += std::complex<double>(in_re[j], in_im[j]) *
               std::polar(1.0, -2 * std::numbers::pi * double(k * j % n) / double(n));
      worst = std::max(worst, std::abs(sum - std::complex<double>(re[k], im[k])));
      scale = std::max(scale, std::abs(sum));
    }
    // The error is held against the largest bin, since the sums grow with n.
    EXPECT_LT(worst, 2e-5 * scale) << n;
    // Forward and then inverse gives n times the input, so the division by n belongs to the
    // caller.
    guitar_fft(re, im, true);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_NEAR(re[i] / static_cast<float>(n), in_re[i], 1e-5f) << n << " at " << i;
      ASSERT_NEAR(im[i] / static_cast<float>(n), in_im[i], 1e-5f) << n << " at " << i;
    }
  }
  std::vector<float> one{3.0f}, zero{0.0f};
  guitar_fft(one, zero, false);
  EXPECT_EQ(one[0], 3.0f);
}

// The 2048-point transform the remover runs, with its table of twiddles and eight butterflies side
// by side, gives the very floats of the plain radix-2 transform that computes each twiddle afresh.
TEST(GuitarFft, The2048PointTransformGivesTheSameBitsAsThePlainOne) {
  constexpr std::size_t n = 2048;
  auto plain = [](std::vector<float>& re, std::vector<float>& im, bool inverse) {
    // Here j runs through the bit-reversed values of i: 0, 1024, 512, 1536 and so on.
    for (std::size_t i = 0, j = 0; i < n; ++i) {
      // Without this test a pair would be swapped twice and end up where it began.
      if (i < j) {
        std::swap(re[i], re[j]);
        std::swap(im[i], im[j]);
      }
      // This adds one to j from the top bit down: set bits are cleared until a clear one is found
      // and set.
      std::size_t bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j |= bit;
    }
    for (std::size_t c = 2; c <= n; c *= 2)
      for (std::size_t b = 0; b < n; b += c)
        for (std::size_t w = 0; w < c / 2; ++w) {
          // The angle is worked out in float and in this order, because another order could round
          // differently and break the comparison of bits.
          const float theta = (inverse ? 6.2831855f : -6.2831855f) / static_cast<float>(c);
          const float a = static_cast<float>(w) * theta;
          const float tr = std::cos(a), ti = std::sin(a);
          float &xr = re[b + w], &xi = im[b + w], &yr = re[b + w + c / 2], &yi = im[b + w + c / 2];
          const float ur = tr * yr - ti * yi;
          const float ui = tr * yi + ti * yr;
          // The y values are written first, as they still need the old x values.
          yr = xr - ur;
          yi = xi - ui;
          xr = xr + ur;
          xi = xi + ui;
        }
  };
  for (const bool inverse : {false, true}) {
    std::vector<float> re(n), im(n);
    for (std::size_t i = 0; i < n; ++i) {
      re[i] = static_cast<float>(std::sin(0.37 * i) + 0.25 * std::cos(2.1 * i));
      im[i] = static_cast<float>(0.5 * std::sin(0.05 * i * i));
    }
    auto want_re = re, want_im = im;
    plain(want_re, want_im, inverse);
    guitar_fft(re, im, inverse);
    for (std::size_t k = 0; k < n; ++k) {
      // Comparing bits also tells 0.0 from -0.0, which compare equal as floats.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(re[k]), std::bit_cast<std::uint32_t>(want_re[k]))
          << (inverse ? "inverse" : "forward") << " at " << k << ": " << re[k] << " " << want_re[k];
      ASSERT_EQ(std::bit_cast<std::uint32_t>(im[k]), std::bit_cast<std::uint32_t>(want_im[k]))
          << (inverse ? "inverse" : "forward") << " at " << k << ": " << im[k] << " " << want_im[k];
    }
  }
}

TEST(GuitarRemoval, TheBandRisesAbove150HzAndFallsTo6kHz) {
  GuitarRemover g(kRate, 1.0f);
  const auto band = g.band();
  ASSERT_EQ(band.size(), GuitarRemover::kBins);
  for (std::size_t k = 0; k < band.size(); ++k) {
    // Bins lie 23.4375 Hz apart: bin 6 (140.6 Hz) must be 0, bin 7 (164.1 Hz) is on the slope, bin
    // 10 (234.4 Hz) must be 1, and bin 256 falls exactly on 6000 Hz.
    const double f = k * 48000.0 / 2048.0;
    if (f <= 150.0 || f >= 6000.0)
      EXPECT_EQ(band[k], 0.0f) << f;
    else if (f >= 212.2 && f <= 4242.5)
      EXPECT_EQ(band[k], 1.0f) << f;
    else
      EXPECT_TRUE(band[k] > 0.0f && band[k] < 1.0f) << f;
  }
}

TEST(GuitarRemoval, CentredSoundPassesUnchangedTwoThousandFortyEightFramesLater) {
  const std::size_t frames = 20000;
  const auto mono = audio_testing::test_signal(kRate, 1, frames);
  for (float amount : {0.0f, 0.5f, 1.0f}) {
    GuitarRemover g(kRate, amount);
    // Blocks of 300 frames do not divide 2048, so the delay must hold wherever the block edges
    // fall.
    const auto out = run(g, stereo(mono, mono), 300);
    // Silent, up to the rounding of transforms that already hold some input (-100 dB).
    for (std::size_t i = 0; i < 2 * 2048; ++i) ASSERT_LT(std::fabs(out[i]), 1e-5f) << i;
    for (std::size_t i = 2048; i < frames; ++i) {
      ASSERT_NEAR(out[2 * i], mono[i - 2048], 1e-5f) << amount << " at " << i;
      ASSERT_NEAR(out[2 * i + 1], mono[i - 2048], 1e-5f) << amount << " at " << i;
    }
  }
}

TEST(GuitarRemoval, AmountZeroPassesAnyStereoUnchanged) {
  const auto in = audio_testing::test_signal(kRate, 2, 12000);
  GuitarRemover g(kRate, 0.0f);
  const auto out = run(g, in);
  // The index counts samples, so 2048 frames of delay are 2 * 2048 here, and left is still
  // compared with left.
  for (std::size_t i = 2 * 2048; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i - 2 * 2048], 1e-5f) << i;
}

TEST(GuitarRemoval, AToneOnOneSideInTheBandIsScaledByOneMinusAmountSquared) {
  const std::size_t frames = kRate * 2;
  const auto tone = audio_testing::sine(1000.0, kRate, 1, frames, 0.5f);
  const std::vector<float> silence(frames, 0.0f);
  for (float amount : {1.0f, 0.5f, 0.25f}) {
    GuitarRemover g(kRate, amount);
    const auto out = run(g, stereo(tone, silence));
    // Measured after the smoothed spectra have settled.
    const double left = channel_amplitude(out, 0, 1000.0, kRate);
    // At amount 0.5 the tone of 0.5 is left at 0.5 * 0.25 = 0.125, and at amount 1 nothing is
    // left.
    const double expect = 0.5 * (1.0 - amount) * (1.0 - amount);
    EXPECT_NEAR(left, expect, 0.01) << amount;
    EXPECT_LT(channel_amplitude(out, 1, 1000.0, kRate), 1e-4) << amount;
  }
}

TEST(GuitarRemoval, OneSidedTonesOutsideTheBandPass) {
  const std::size_t frames = kRate * 2;
  const std::vector<float> silence(frames, 0.0f);
  // One tone lies below the band's lower edge of 150 Hz and one above its upper edge of 6 kHz.
  for (double hz : {100.0, 8000.0}) {
    const auto tone = audio_testing::sine(hz, kRate, 1, frames, 0.5f);
    GuitarRemover g(kRate, 1.0f);
    const auto out = run(g, stereo(silence, tone));
    EXPECT_NEAR(channel_amplitude(out, 1, hz, kRate), 0.5, 0.01) << hz;
  }
}

TEST(GuitarRemoval, APannedPartGoesWhileTheCentreStays) {
  // A "guitar" (a 700 Hz tone) on the left only, over a centred bass line and voice.
  const std::size_t frames = kRate * 3;
  const auto guitar = audio_testing::sine(700.0, kRate, 1, frames, 0.3f);
  const auto centre = audio_testing::sine(440.0, kRate, 1, frames, 0.3f);
  std::vector<float> l(frames), r(frames);
  // Both tones lie where the band is fully 1, so just their place between the channels tells them
  // apart.
  for (std::size_t i = 0; i < frames; ++i) l[i] = guitar[i] + centre[i], r[i] = centre[i];
  GuitarRemover g(kRate, 1.0f);
  const auto out = run(g, stereo(l, r));
  const std::size_t from = 2 * kRate;
  EXPECT_LT(channel_amplitude(out, 0, 700.0, from), 0.3 * 0.1);
  EXPECT_NEAR(channel_amplitude(out, 0, 440.0, from), 0.3, 0.03);
  EXPECT_NEAR(channel_amplitude(out, 1, 440.0, from), 0.3, 0.03);
}

TEST(GuitarRemoval, AfterAResetItStartsOverSilentlyAsWhenMade) {
  const auto in = audio_testing::test_signal(kRate, 2, 10000);
  for (float amount : {0.0f, 0.7f}) {
    GuitarRemover g(kRate, amount);
    // The output is dropped: this run is there to fill the remover with sound for the reset to
    // clear.
    run(g, in);
    g.reset();
    const auto out = run(g, in, 100);
    // Nothing comes out before the first transform.
    for (std::size_t i = 0; i < 2 * 512; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    // Passing through, the rest of the first frame length is silent up to the transforms' rounding.
    // (Removing, per-bin gains spread some of the first input back over the frame: that is the
    // nature of short-time processing, not something held from before the reset.)
    if (amount == 0.0f) {
      for (std::size_t i = 2 * 512; i < 2 * 2048; ++i) ASSERT_LT(std::fabs(out[i]), 1e-6f) << i;
    }
    GuitarRemover fresh(kRate, amount);
    // Exact equality holds because both runs use blocks of 100 and the same arithmetic, so the
    // smallest leftover from before the reset would show.
    EXPECT_EQ(out, run(fresh, in, 100)) << amount;
  }
}

TEST(GuitarRemoval, OnlyStereoIsProcessed) {
  auto in = audio_testing::test_signal(kRate, 3, 5000);
  const auto before = in;
  GuitarRemover g(kRate, 1.0f);
  // The samples must stay at their places too: a buffer that is not stereo gets neither the
  // removal nor the delay.
  g.process(in, 3);
  g.process(std::span(in).first(1000), 1);
  EXPECT_EQ(in, before);
}
