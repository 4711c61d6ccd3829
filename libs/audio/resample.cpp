#include "audio/resample.hpp"

#include "audio/simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kiv_audio {

namespace {

constexpr std::size_t kTaps = ResamplerKernel::kTaps;
constexpr std::size_t kPhases = ResamplerKernel::kPhases;
constexpr double kBeta = 9.0;
constexpr double kHalfLength = 24.0;

// The modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double z) {
  double sum = 1.0, term = 1.0;
  for (int n = 1; n <= 63; ++n) {
    const double q = z / (2.0 * n);
    term *= q * q;
    sum += term;
    if (term < 1e-16 * sum) break;
  }
  return sum;
}

// Rates are checked when files open; a ratio that is not a positive number would never let the
// feeding loop end, so it converts nothing.
double usable_ratio(double ratio) {
  return ratio > 0.0 && std::isfinite(ratio) ? ratio : 1.0;
}

std::size_t most_outputs_per_input(double step) {
  return static_cast<std::size_t>(std::ceil(1.0 / step)) + 1;
}

using simd::v8sf;
using simd::load;

// The interpolated kernel of one output: row i of the table moved towards row i + 1 by f.
struct Interpolated {
  v8sf k[6];
};

[[gnu::always_inline]] inline Interpolated interpolate(const float* t, const float* d, float f) {
  const v8sf fv = {f, f, f, f, f, f, f, f};
  Interpolated r;
  for (std::size_t j = 0; j < 6; ++j) r.k[j] = load(t + 8 * j) + load(d + 8 * j) * fv;
  return r;
}

// The kernel against 48 inputs, in three partial sums so the additions do not wait on each other.
[[gnu::always_inline]] inline float apply(const Interpolated& k, const float* w) {
  const v8sf a0 = k.k[0] * load(w) + k.k[3] * load(w + 24);
  const v8sf a1 = k.k[1] * load(w + 8) + k.k[4] * load(w + 32);
  const v8sf a2 = k.k[2] * load(w + 16) + k.k[5] * load(w + 40);
  const v8sf acc = (a0 + a1) + a2;
  return ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
}

// Where between the phase rows an output falls.
struct Row {
  std::size_t i;
  float f;
};

[[gnu::always_inline]] inline Row row_of(double phase) {
  const double q = std::max(phase, 0.0) * static_cast<double>(kPhases);
  const std::size_t i = std::min(static_cast<std::size_t>(q), kPhases - 1);
  return {i, static_cast<float>(q - static_cast<double>(i))};
}

}  // namespace

ResamplerKernel::ResamplerKernel(double ratio) {
  ratio = usable_ratio(ratio);
  const double a = std::min(1.0, 1.0 / std::max(ratio, 1.0));
  const double c = 0.455 * a + 0.455 * a;  // cut-off relative to the source's Nyquist frequency
  const double i0_beta = bessel_i0(kBeta);
  table.assign((kPhases + 1) * kTaps, 0.0f);
  std::array<double, kTaps> row{};
  for (std::size_t p = 0; p <= kPhases; ++p) {
    double sum = 0.0;
    for (std::size_t k = 0; k < kTaps; ++k) {
      const double x = (23.0 - static_cast<double>(k)) + static_cast<double>(p) * 0.00390625;
      const double t = x / kHalfLength;
      double h = 0.0;
      if (std::fabs(t) < 1.0) {
        const double window = bessel_i0(kBeta * std::sqrt(1.0 - t * t)) / i0_beta;
        const double cx = c * x;
        const double sinc =
            std::fabs(cx) < 1e-12 ? c : c * std::sin(std::numbers::pi * cx) / (std::numbers::pi * cx);
        h = window * sinc;
      }
      row[k] = h;
      sum += h;
    }
    // Every phase passes 0 Hz at a gain of 1.
    const double scale = std::fabs(sum) > 0x1p-52 ? 1.0 / sum : 1.0;
    for (std::size_t k = 0; k < kTaps; ++k) table[p * kTaps + k] = static_cast<float>(row[k] * scale);
  }
  delta.resize(kPhases * kTaps);
  for (std::size_t i = 0; i < kPhases * kTaps; ++i) delta[i] = table[i + kTaps] - table[i];
}

Resampler::Resampler(double ratio)
    : kernel_(ratio), step_(usable_ratio(ratio)), max_outputs_(most_outputs_per_input(step_)) {}

float Resampler::output_at(double phase) const {
  const Row r = row_of(phase);
  return apply(interpolate(&kernel_.table[r.i * kTaps], &kernel_.delta[r.i * kTaps], r.f),
               &history_[index_ + 1]);
}

// The block loops are built twice, for AVX2 and for the x86-64 baseline, and picked when the
// program loads. They compute exactly what `feed` does.
TESKA_AVX2_CLONES ResampleProgress Resampler::process(std::span<const float> in,
                                                                              std::span<float> out) {
  ResampleProgress p;
  std::size_t index = index_;
  double phase = phase_;
  const double step = step_;
  const float* table = kernel_.table.data();
  const float* delta = kernel_.delta.data();
  float* history = history_.data();
  while (p.consumed < in.size() && out.size() - p.produced >= max_outputs_) {
    const float sample = in[p.consumed++];
    index = index + 1 == kTaps ? 0 : index + 1;
    history[index] = sample;
    history[index + kTaps] = sample;
    if (phase >= 1.0) {
      phase -= 1.0;
      continue;
    }
    while (phase < 1.0) {
      const Row r = row_of(phase);
      out[p.produced++] =
          apply(interpolate(table + r.i * kTaps, delta + r.i * kTaps, r.f), history + index + 1);
      phase += step;
    }
    phase -= 1.0;
  }
  index_ = index;
  phase_ = phase;
  return p;
}

InterleavedResampler::InterleavedResampler(double ratio, std::size_t channels)
    : kernel_(ratio),
      channels_(std::max<std::size_t>(channels, 1)),
      history_(2 * kTaps * channels_, 0.0f),
      step_(usable_ratio(ratio)),
      max_outputs_(most_outputs_per_input(step_)) {}

TESKA_AVX2_CLONES ResampleProgress InterleavedResampler::process(
    std::span<const float> in, std::span<float> out) {
  ResampleProgress p;
  const std::size_t ch = channels_;
  const std::size_t in_frames = in.size() / ch, out_frames = out.size() / ch;
  std::size_t index = index_;
  double phase = phase_;
  const double step = step_;
  const float* table = kernel_.table.data();
  const float* delta = kernel_.delta.data();
  float* history = history_.data();
  while (p.consumed < in_frames && out_frames - p.produced >= max_outputs_) {
    const float* frame = &in[p.consumed++ * ch];
    index = index + 1 == kTaps ? 0 : index + 1;
    for (std::size_t c = 0; c < ch; ++c) {
      history[c * 2 * kTaps + index] = frame[c];
      history[c * 2 * kTaps + index + kTaps] = frame[c];
    }
    if (phase >= 1.0) {
      phase -= 1.0;
      continue;
    }
    while (phase < 1.0) {
      const Row r = row_of(phase);
      const Interpolated k = interpolate(table + r.i * kTaps, delta + r.i * kTaps, r.f);
      float* dst = &out[p.produced++ * ch];
      for (std::size_t c = 0; c < ch; ++c) dst[c] = apply(k, history + c * 2 * kTaps + index + 1);
      phase += step;
    }
    phase -= 1.0;
  }
  index_ = index;
  phase_ = phase;
  return p;
}

}  // namespace kiv_audio
