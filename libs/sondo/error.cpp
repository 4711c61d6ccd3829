/*
 * Builds the host's error records and renders them as text. A HostError keeps its message in one
 * of two places, a view of a program-long text or a string of its own, and source_ tells which one
 * counts. message and display read through that tag, and with_context turns what display shows
 * into a new owned error. Kinds and errno values have their own texts here too.
 */
#include "sondo/error.hpp"

#include <array>
#include <cstring>

namespace sondo {

namespace {

// Indexed by the numeric value of OutputErrorKind, so the texts must stand in the enumerators'
// order. A missing text would still compile and leave the last entry empty.
constexpr std::array<std::string_view, kOutputErrorKindCount> kKindTexts{
    "The requested device is temporarily busy. Another application or stream may be using it.",
    "The audio route changed. The stream was automatically rerouted to a different device.",
    "The requested audio device is not available. It may have been disconnected.",
    "The requested audio host is not available. The subsystem or daemon may not be installed or running.",
    "Invalid input or argument.",
    "Permission denied. Grant the required access and retry.",
    "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
    "glitches under load.",
    "An OS resource limit was reached. Freeing resources and retrying may succeed.",
    "The stream configuration is no longer valid and must be rebuilt.",
    "The requested stream configuration is not supported by the device.",
    "The requested operation is not supported.",
    "A buffer underrun or overrun occurred.",
    "The audio backend returned an unclassified error.",
    "An error occurred.",
};

}  // namespace

std::string_view kind_text(OutputErrorKind kind) noexcept {
  auto index = static_cast<std::size_t>(kind);
  // A value beyond the last kind gets the last, most general text instead of reading outside the
  // table.
  return index < kKindTexts.size() ? kKindTexts[index] : kKindTexts.back();
}

HostError HostError::fixed(OutputErrorKind kind, std::string_view text) noexcept {
  return HostError(kind, Source::Fixed, text, std::string());
}

HostError HostError::owned(OutputErrorKind kind, std::string text) {
  return HostError(kind, Source::Owned, {}, std::move(text));
}

HostError HostError::of_kind(OutputErrorKind kind) noexcept {
  return HostError(kind, Source::None, {}, std::string());
}

std::string_view HostError::message() const noexcept {
  switch (source_) {
    case Source::Fixed:
      return fixed_;
    case Source::Owned:
      return owned_;
    case Source::None:
      break;
  }
  return {};
}

std::string_view HostError::display() const noexcept {
  // What counts is the tag, not the length: an error built by fixed or owned with an empty text
  // shows that empty text, not its kind's.
  return has_message() ? message() : kind_text(kind_);
}

// Uses display, so an error without a message contributes its kind's text. Contexts nest with the
// outermost first, as in "open: probe: busy". The result owns its text and so allocates, unlike
// fixed.
HostError HostError::with_context(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + display().size());
  text.append(context).append(": ").append(display());
  return owned(kind_, std::move(text));
}

std::string os_error_text(int errno_value) {
  std::array<char, 256> buffer{};
  // The GNU strerror_r answers a pointer that may or may not be the buffer.
  const char* text = ::strerror_r(errno_value, buffer.data(), buffer.size());
  // On Linux, ENOENT reads "No such file or directory (os error 2)".
  return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

}  // namespace sondo
