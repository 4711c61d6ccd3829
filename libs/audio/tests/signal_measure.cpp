#include "signal_measure.hpp"

#include <cmath>
#include <numbers>
#include <vector>

namespace signal_measure {

namespace {

double blackman_harris(std::size_t i, std::size_t n) {
  const double t = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
  return 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
}

double windowed_amplitude(std::span<const float> x, double cycles, std::size_t stride, std::size_t offset) {
  const std::size_t n = (x.size() - offset) / stride;
  double re = 0, im = 0, wsum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = blackman_harris(i, n);
    const double v = x[offset + i * stride] * w;
    const double a = 2 * std::numbers::pi * cycles * static_cast<double>(i);
    re += v * std::cos(a);
    im -= v * std::sin(a);
    wsum += w;
  }
  return 2 * std::hypot(re, im) / wsum;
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
  for (int i = 0; i < 40; ++i) {
    const double c = b - g * (b - a), d = a + g * (b - a);
    if (windowed_amplitude(x, c / rate, stride, offset) > windowed_amplitude(x, d / rate, stride, offset)) b = d;
    else a = c;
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
