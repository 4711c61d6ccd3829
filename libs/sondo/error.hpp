// The one error record of the audio device host: a message and one of fourteen kinds.
//
// The kind tells the audio engine what to do with a failure (its stream error callback keys on
// it); the message tells the log and the musician what happened. A HostError shows as its message
// alone; the kind's own text shows only where a kind is displayed by itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sondo {

// In this order; the engine and the logs rely on it.
enum class OutputErrorKind : std::uint8_t {
  DeviceBusy,
  RouteChanged,
  DeviceNotAvailable,
  HostNotAvailable,
  InvalidArgument,
  PermissionDenied,
  RealtimeRefused,
  ResourceLimit,
  ConfigInvalidated,
  ConfigNotSupported,
  OperationNotSupported,
  UnderrunOverrun,
  Unclassified,
  Generic,
};

inline constexpr std::size_t kOutputErrorKindCount = 14;

// The kind's own text, a capitalised sentence: "The requested audio device is not available. It
// may have been disconnected."
std::string_view kind_text(OutputErrorKind kind) noexcept;

class HostError {
 public:
  // A fixed message. `text` must live as long as the program (a string literal): building such an
  // error allocates nothing, so the render thread can report with it.
  static HostError fixed(OutputErrorKind kind, std::string_view text) noexcept;
  // An owned message, formed at run time.
  static HostError owned(OutputErrorKind kind, std::string text);
  // An error that carries no message and so shows its kind's text. The host itself never makes one.
  static HostError of_kind(OutputErrorKind kind) noexcept;

  OutputErrorKind kind() const noexcept { return kind_; }
  bool has_message() const noexcept { return source_ != Source::None; }
  // The message, or "" when there is none.
  std::string_view message() const noexcept;
  // What the error shows: its message, or its kind's text when it has none.
  std::string_view display() const noexcept;

  // "{context}: {message}", keeping the kind.
  HostError with_context(std::string_view context) const;

  friend bool operator==(const HostError& a, const HostError& b) noexcept {
    return a.kind_ == b.kind_ && a.has_message() == b.has_message() && a.message() == b.message();
  }

 private:
  enum class Source : std::uint8_t { None, Fixed, Owned };
  HostError(OutputErrorKind kind, Source source, std::string_view fixed, std::string owned)
      : kind_(kind), source_(source), fixed_(fixed), owned_(std::move(owned)) {}

  OutputErrorKind kind_;
  Source source_;
  std::string_view fixed_;  // a text that lives for the whole program
  std::string owned_;
};

// The standard rendering of a system call's failure: "{strerror text} (os error {errno})".
std::string os_error_text(int errno_value);

}  // namespace sondo
