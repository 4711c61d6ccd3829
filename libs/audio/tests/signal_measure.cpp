/*
 * Measures sine tones in sample buffers for the audio tests. Amplitude and frequency both rest on
 * one windowed correlation against a rotating complex tone; the frequency search repeats it at
 * many candidates and keeps the strongest. Stride and offset pick one channel out of interleaved
 * samples, so rates and cycles count frames of that channel.
 */
#include "signal_measure.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace signal_measure {

namespace {

// The tone and the window's three cosines are stepped by complex rotation: exact enough over the
// lengths measured here, and far cheaper than a cosine per sample.
double windowed_amplitude(std::span<const float> x, double cycles, std::size_t stride, std::size_t offset) {
  const std::size_t n = (x.size() - offset) / stride;
  // A single sample would make n - 1 zero in the division below.
  if (n < 2) return 0;
  const double t = 2 * std::numbers::pi / static_cast<double>(n - 1);
  const std::complex<double> w1 = std::polar(1.0, t), w2 = std::polar(1.0, 2 * t),
                             w3 = std::polar(1.0, 3 * t);
  const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi * cycles);
  std::complex<double> c1 = 1, c2 = 1, c3 = 1, osc = 1, sum = 0;
  double wsum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.35875 - 0.48829 * c1.real() + 0.14128 * c2.real() - 0.01168 * c3.real();
    sum += osc * (static_cast<double>(x[offset + i * stride]) * w);
    wsum += w;
    c1 *= w1, c2 *= w2, c3 *= w3, osc *= step;
  }
  // A real sine puts half its amplitude at the positive frequency, hence the 2; dividing by wsum
  // removes the window's own gain.
  return 2 * std::abs(sum) / wsum;
}

}  // namespace

double amplitude_at(std::span<const float> x, double cycles_per_sample) {
  return windowed_amplitude(x, cycles_per_sample, 1, 0);
}

double dominant_frequency(std::span<const float> x, double rate, double lo, double hi, std::size_t stride,
                          std::size_t offset) {
  double best = lo, best_a = -1;
  for (double f = lo; f <= hi; f += 1.0) {
    const double a = windowed_amplitude(x, f / rate, stride, offset);
    if (a > best_a) best_a = a, best = f;
  }
  // Golden-section refinement around the best whole hertz.
  double a = best - 1, b = best + 1;
  const double g = (std::sqrt(5.0) - 1) / 2;
  // Each step keeps about 0.618 of the bracket, so 40 steps shrink 2 Hz to roughly 1e-8 Hz.
  for (int i = 0; i < 40; ++i) {
    const double c = b - g * (b - a), d = a + g * (b - a);
    if (windowed_amplitude(x, c / rate, stride, offset) > windowed_amplitude(x, d / rate, stride, offset))
      b = d;
    else
      a = c;
  }
  return (a + b) / 2;
}

double rms(std::span<const float> x) {
  if (x.empty()) return 0;
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

}  // namespace signal_measure
