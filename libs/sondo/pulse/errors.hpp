// PulseAudio's error codes as the host's errors, in one place.
#pragma once

#include <string>

#include "sondo/error.hpp"

namespace sondo::pulse {

// The kind a server error code stands for; Unclassified for every code not listed.
OutputErrorKind kind_for_pulse_code(int code) noexcept;

// "{pa_strerror text} (pulse error {code})".
std::string pulse_error_text(int code);

// The error of a server code, its kind from kind_for_pulse_code.
HostError pulse_error(int code);

}  // namespace sondo::pulse
