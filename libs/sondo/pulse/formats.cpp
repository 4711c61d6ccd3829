/*
 * Maps sample formats both ways, but the two switches are not inverses: reading folds byte order
 * and 24-bit packing together, while opening picks one native layout. A PA_SAMPLE_S24LE sink reads
 * as Int24, yet an Int24 stream opens as PA_SAMPLE_S24_32NE.
 */
#include "sondo/pulse/formats.hpp"

namespace sondo::pulse {

std::optional<SampleFormat> sample_format_of(pa_sample_format_t format) noexcept {
  switch (format) {
    case PA_SAMPLE_U8:
      return SampleFormat::Uint8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::Int16;
    // Packed 24-bit and 24-in-32 are both 24-bit integer audio to the callers.
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::Int24;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return SampleFormat::Int32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::Float32;
    default:
      return std::nullopt;
  }
}

std::optional<pa_sample_format_t> pulse_format_for(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::Uint8:
      return PA_SAMPLE_U8;
    case SampleFormat::Int16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::Int24:
      // Each sample takes four bytes here, with the value in the low 24 bits, so a stereo frame is
      // 8 bytes.
      return PA_SAMPLE_S24_32NE;
    case SampleFormat::Int32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::Float32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      return std::nullopt;
  }
}

}  // namespace sondo::pulse
