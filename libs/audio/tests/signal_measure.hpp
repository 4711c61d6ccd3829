// Measurements of test signals: the amplitude of one frequency, the dominant frequency, levels.
#pragma once

#include <cstddef>
#include <span>

namespace signal_measure {

// The amplitude of a sine at `cycles_per_sample` in `x` (a 4-term Blackman-Harris window, whose
// leakage stays 92 dB down away from the tone), so a unit sine measures 1.
double amplitude_at(std::span<const float> x, double cycles_per_sample);

// The frequency in Hz of the strongest tone between lo and hi Hz, refined to a small fraction of a
// hertz. `stride` picks one channel of interleaved samples.
double dominant_frequency(std::span<const float> x, double rate, double lo, double hi, std::size_t stride = 1,
                          std::size_t offset = 0);

// Root mean square of the samples.
double rms(std::span<const float> x);

}  // namespace signal_measure
