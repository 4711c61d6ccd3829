// Between the host's sample formats and the sound server's own sample formats.
#pragma once

#include <pulse/sample.h>

#include <optional>

#include "sondo/config.hpp"

namespace sondo::pulse {

// The SampleFormat of a server format in either byte order (the server converts between them);
// nothing for the companded formats.
std::optional<SampleFormat> sample_format_of(pa_sample_format_t format) noexcept;

// The server format a stream of `format` is opened with, in native byte order; nothing for the
// formats the server cannot take.
std::optional<pa_sample_format_t> pulse_format_for(SampleFormat format) noexcept;

}  // namespace sondo::pulse
