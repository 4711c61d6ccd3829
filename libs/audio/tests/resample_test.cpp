#include "audio/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "signal_measure.hpp"

using namespace kiv_audio;

namespace {

std::vector<float> run(Resampler& r, std::span<const float> in) {
  std::vector<float> out;
  out.reserve(in.size() * 4 + 16);
  for (float s : in) r.feed(s, [&](float v) { out.push_back(v); });
  return out;
}

std::vector<float> tone(double hz, double rate, std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  return s;
}

struct Conversion {
  double from, to;
};

}  // namespace

TEST(Resampler, AConstantComesOutUnchangedAtEveryPhase) {
  for (Conversion c :
       {Conversion{44100, 48000}, {48000, 44100}, {22050, 48000}, {96000, 48000}, {8000, 44100}}) {
    Resampler r(c.from / c.to);
    const auto out = run(r, std::vector<float>(4000, 1.0f));
    const std::size_t settled = static_cast<std::size_t>(std::ceil(48 * c.to / c.from)) + 2;
    ASSERT_GT(out.size(), settled);
    for (std::size_t i = settled; i < out.size(); ++i)
      ASSERT_NEAR(out[i], 1.0f, 2e-6f) << c.from << "->" << c.to << " at " << i;
  }
}

TEST(Resampler, TheOutputCountFollowsTheRatio) {
  for (Conversion c : {Conversion{44100, 48000}, {48000, 44100}, {32000, 48000}, {48000, 8000}}) {
    Resampler r(c.from / c.to);
    const auto out = run(r, std::vector<float>(static_cast<std::size_t>(c.from), 0.0f));
    EXPECT_NEAR(static_cast<double>(out.size()), c.to, 1.0) << c.from << "->" << c.to;
  }
}

TEST(Resampler, RightAfterCreationTheOutputFadesInOverFortyEightInputs) {
  Resampler r(44100.0 / 48000.0);
  std::vector<float> out;
  std::vector<std::size_t> produced_after;
  for (int i = 0; i < 60; ++i) {
    r.feed(1.0f, [&](float v) { out.push_back(v); });
    produced_after.push_back(out.size());
  }
  EXPECT_EQ(out.front(), 0.0f);  // only the newest tap sees the first sample, and it is 0
  // The kernel's front edge is nearly silent: the step shows only once it reaches the centre
  // (24 inputs in), and the output is whole once the kernel is full of input.
  for (std::size_t i = 0; i < produced_after[19]; ++i) EXPECT_LT(std::fabs(out[i]), 0.05f) << i;
  for (std::size_t i = produced_after[47]; i < out.size(); ++i) EXPECT_NEAR(out[i], 1.0f, 2e-6f) << i;
  EXPECT_GT(out[produced_after[24] - 1], 0.5f);
}

TEST(Resampler, TheOutputLagsTheInputByTheKernelCentre) {
  // Output m stands at m × step source samples; its value is the input 24 samples earlier.
  for (Conversion c : {Conversion{44100, 48000}, {48000, 44100}, {24000, 48000}}) {
    const double step = c.from / c.to;
    const double hz = 200.0;
    Resampler r(step);
    const auto in = tone(hz, c.from, 20000);
    const auto out = run(r, in);
    double worst = 0;
    for (std::size_t m = 200; m < out.size(); ++m) {
      const double t = static_cast<double>(m) * step - 24.0;
      worst = std::max(worst, std::fabs(out[m] - std::sin(2 * std::numbers::pi * hz * t / c.from)));
    }
    EXPECT_LT(worst, 1e-4) << c.from << "->" << c.to;
  }
}

TEST(Resampler, ProcessNeverDropsAnOutputWhenTheBlockIsFull) {
  const auto in = tone(440, 22050, 5000);
  Resampler whole(22050.0 / 48000.0);
  const auto expect = run(whole, in);

  Resampler r(22050.0 / 48000.0);
  std::vector<float> got;
  std::size_t used = 0;
  for (std::size_t room : {1u, 2u, 3u, 7u, 64u, 5u}) {
    for (int rep = 0; rep < 200 && used < in.size(); ++rep) {
      std::vector<float> out(room);
      const auto p = r.process(std::span(in).subspan(used), out);
      used += p.consumed;
      got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p.produced));
    }
  }
  while (used < in.size()) {
    std::vector<float> out(256);
    const auto p = r.process(std::span(in).subspan(used), out);
    used += p.consumed;
    got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p.produced));
  }
  EXPECT_EQ(got, expect);
}

// Pass-band ripple and stop-band rejection measured through the resampler with sine tones, against
// the design: a Kaiser window of β = 9 over 48 taps sits about 90 dB down, and its transition band
// spans about ±0.063 of the source rate around the cut-off.
TEST(Resampler, MeasuredPassBandAndStopBandMatchTheKaiserDesign) {
  struct Case {
    Conversion c;
    double pass_top;                 // highest pass-band tone measured
    std::vector<double> stop_tones;  // source tones whose images or aliases lie in the stop band
  } cases[] = {
      // Up: images of a tone f appear at from − f and from + f, folded into the output band.
      {{44100, 48000}, 16000, {2000, 9000, 17000, 19000}},
      // Down: tones above the cut-off alias into the output band.
      {{48000, 44100}, 15000, {23500, 24000 - 300, 22000 + 2000}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.c.from) + " -> " + std::to_string(k.c.to));
    const double step = k.c.from / k.c.to;
    double ripple_db = 0;
    for (double f = 20; f <= k.pass_top; f = f < 1000 ? f * 2 : f + 1000) {
      Resampler r(step);
      const auto out = run(r, tone(f, k.c.from, 30000));
      const double a = signal_measure::amplitude_at(std::span(out).subspan(200), f / k.c.to);
      ripple_db = std::max(ripple_db, std::fabs(20 * std::log10(a)));
    }
    double rejection_db = 1e9;
    for (double f : k.stop_tones) {
      Resampler r(step);
      const auto out = run(r, tone(f, k.c.from, 60000));
      const auto settled = std::span(out).subspan(200);
      // Every place the tone can land in the output band: the tone itself (when it is below the
      // output's Nyquist frequency it is pass band, so only images are measured) and its images.
      std::vector<double> spots;
      for (double image : {k.c.from - f, k.c.from + f, 2 * k.c.from - f, f}) {
        if (image == f && f < k.c.to / 2) continue;
        double folded = std::fmod(image, k.c.to);
        if (folded > k.c.to / 2) folded = k.c.to - folded;
        spots.push_back(folded);
      }
      for (double spot : spots) {
        const double a = signal_measure::amplitude_at(settled, spot / k.c.to);
        rejection_db = std::min(rejection_db, -20 * std::log10(std::max(a, 1e-12)));
      }
    }
    std::printf(
        "resampler %.0f -> %.0f: pass-band ripple %.5f dB up to %.0f Hz, stop-band rejection %.1f dB\n",
        k.c.from, k.c.to, ripple_db, k.pass_top, rejection_db);
    ::testing::Test::RecordProperty("ripple_db_" + std::to_string(static_cast<int>(k.c.from)),
                                    std::to_string(ripple_db));
    ::testing::Test::RecordProperty("rejection_db_" + std::to_string(static_cast<int>(k.c.from)),
                                    std::to_string(rejection_db));
    EXPECT_LT(ripple_db, 0.01);
    EXPECT_GT(rejection_db, 80.0);
  }
}

TEST(Resampler, TheCutOffFallsOnlyWhenDownsampling) {
  // Rows are scaled to a 0 Hz gain of 1, which leaves the centre tap of phase 0 at the cut-off c.
  Resampler up(44100.0 / 48000.0), down(48000.0 / 44100.0), same(1.0);
  EXPECT_NEAR(up.table()[23], 0.91, 0.002);
  EXPECT_NEAR(same.table()[23], 0.91, 0.002);
  EXPECT_NEAR(down.table()[23], 0.91 * 44100.0 / 48000.0, 0.002);
}

TEST(Resampler, InterleavedChannelsGiveExactlyWhatOneResamplerPerChannelGives) {
  for (std::size_t channels : {1u, 2u, 3u}) {
    for (Conversion c : {Conversion{44100, 48000}, {48000, 44100}, {16000, 48000}}) {
      std::vector<float> in(channels * 9000);
      for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = std::sin(0.013f * static_cast<float>(i * (i % 7 + 1)));
      std::vector<std::vector<float>> each(channels);
      for (std::size_t ch = 0; ch < channels; ++ch) {
        Resampler r(c.from / c.to);
        for (std::size_t i = ch; i < in.size(); i += channels)
          r.feed(in[i], [&](float v) { each[ch].push_back(v); });
      }
      InterleavedResampler together(c.from / c.to, channels);
      std::vector<float> out(in.size() * 4);
      std::size_t used = 0, made = 0;
      while (used < in.size() / channels) {
        // Uneven blocks, so the state carries across calls.
        const std::size_t take = std::min<std::size_t>(in.size() / channels - used, 1 + used % 311);
        const auto p = together.process(std::span(in).subspan(used * channels, take * channels),
                                        std::span(out).subspan(made * channels));
        used += p.consumed;
        made += p.produced;
      }
      ASSERT_EQ(made, each[0].size());
      for (std::size_t i = 0; i < made; ++i)
        for (std::size_t ch = 0; ch < channels; ++ch)
          ASSERT_EQ(out[i * channels + ch], each[ch][i]) << i << " " << ch;
    }
  }
}
