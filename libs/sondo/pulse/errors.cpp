#include "sondo/pulse/errors.hpp"

#include <pulse/def.h>
#include <pulse/error.h>

#include <string>

namespace sondo::pulse {

OutputErrorKind kind_for_pulse_code(int code) noexcept {
  switch (code) {
    // An operation on a stream or connection in the wrong state.
    case PA_ERR_BADSTATE:
      return OutputErrorKind::OperationNotSupported;
    // The sink or source is not there (gone between listing and opening), or a stream on a
    // fixed sink was killed because its sink went away.
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return OutputErrorKind::DeviceNotAvailable;
    case PA_ERR_BUSY:
      return OutputErrorKind::DeviceBusy;
    // No server, a server that went away, or one that does not answer within the bound.
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_TIMEOUT:
      return OutputErrorKind::HostNotAvailable;
    // The server does not take the stream's format.
    case PA_ERR_NOTSUPPORTED:
      return OutputErrorKind::ConfigNotSupported;
    default:
      return OutputErrorKind::Unclassified;
  }
}

std::string pulse_error_text(int code) {
  const char* text = ::pa_strerror(code);
  return std::string(text ? text : "Unknown error code") + " (pulse error " + std::to_string(code) + ")";
}

HostError pulse_error(int code) {
  return HostError::owned(kind_for_pulse_code(code), pulse_error_text(code));
}

}  // namespace sondo::pulse
