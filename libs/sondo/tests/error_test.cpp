// The error record: kinds and their texts, display, context, and the server's codes.
#include "sondo/error.hpp"

#include <gtest/gtest.h>
#include <pulse/def.h>

#include <cerrno>

#include "sondo/pulse/errors.hpp"

using namespace sondo;

// The rows stand in the order of the enum's values, from DeviceBusy at 0 to Generic at 13. A new
// kind needs a row at its own position and a matching kOutputErrorKindCount.
TEST(HostError, EachKindHasItsOwnTextInOrder) {
  const std::pair<OutputErrorKind, std::string_view> table[] = {
      {OutputErrorKind::DeviceBusy,
       "The requested device is temporarily busy. Another application or stream may be using it."},
      {OutputErrorKind::RouteChanged,
       "The audio route changed. The stream was automatically rerouted to a different device."},
      {OutputErrorKind::DeviceNotAvailable,
       "The requested audio device is not available. It may have been disconnected."},
      {OutputErrorKind::HostNotAvailable,
       "The requested audio host is not available. The subsystem or daemon may not be installed or running."},
      {OutputErrorKind::InvalidArgument, "Invalid input or argument."},
      {OutputErrorKind::PermissionDenied, "Permission denied. Grant the required access and retry."},
      {OutputErrorKind::RealtimeRefused,
       "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
       "glitches under load."},
      {OutputErrorKind::ResourceLimit,
       "An OS resource limit was reached. Freeing resources and retrying may succeed."},
      {OutputErrorKind::ConfigInvalidated,
       "The stream configuration is no longer valid and must be rebuilt."},
      {OutputErrorKind::ConfigNotSupported,
       "The requested stream configuration is not supported by the device."},
      {OutputErrorKind::OperationNotSupported, "The requested operation is not supported."},
      {OutputErrorKind::UnderrunOverrun, "A buffer underrun or overrun occurred."},
      {OutputErrorKind::Unclassified, "The audio backend returned an unclassified error."},
      {OutputErrorKind::Generic, "An error occurred."},
  };
  // Catches a kind that was counted but given no row, or the reverse, before the rows are compared
  // one by one.
  ASSERT_EQ(std::size(table), kOutputErrorKindCount);
  for (std::size_t i = 0; i < std::size(table); ++i) {
    // Keeps the values free of gaps from 0 up. Code that walks all kinds by casting an index, as
    // the stream tests do, depends on this.
    EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
    EXPECT_EQ(kind_text(table[i].first), table[i].second);
    // An error without a message shows its kind's text.
    EXPECT_EQ(HostError::of_kind(table[i].first).display(), table[i].second);
  }
}

// A message replaces the kind's text and is not added to it. The kind has to be read through
// kind(), since the displayed text need not reveal it.
TEST(HostError, ShowsItsMessageAloneNeverTheKind) {
  auto route = HostError::fixed(OutputErrorKind::RouteChanged, "Default audio device changed");
  EXPECT_EQ(route.display(), "Default audio device changed");
  EXPECT_TRUE(route.has_message());
  auto owned = HostError::owned(OutputErrorKind::Unclassified, "Connection refused (pulse error 6)");
  EXPECT_EQ(owned.display(), "Connection refused (pulse error 6)");
  // display() gives text in either case, so has_message() is the way to tell an error with its own
  // words from one that borrows its kind's text.
  EXPECT_FALSE(HostError::of_kind(OutputErrorKind::Generic).has_message());
}

// Each with_context puts its text and a colon in front of what was shown before, so the outermost
// step reads first and the original cause last.
TEST(HostError, ContextGoesInFrontAndTheKindStays) {
  auto inner = HostError::owned(OutputErrorKind::ConfigNotSupported, "Not supported (pulse error 19)");
  auto outer = inner.with_context("Failed to initialize audio client");
  EXPECT_EQ(outer.display(), "Failed to initialize audio client: Not supported (pulse error 19)");
  // Callers decide by kind, so it has to survive the wrapping; otherwise a config error would look
  // different depending on how many steps passed it on.
  EXPECT_EQ(outer.kind(), OutputErrorKind::ConfigNotSupported);
  auto twice = outer.with_context("Failed to build audio client");
  EXPECT_EQ(
      twice.display(),
      "Failed to build audio client: Failed to initialize audio client: Not supported (pulse error 19)");
}

TEST(HostError, SystemCallFailureShowsTextAndSignedCode) {
  // The expected number is Linux's value for EAGAIN and the wording is the C library's, so this
  // check is tied to the platform. On macOS, for example, the number is 35.
  EXPECT_EQ(os_error_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

// The kinds group the codes by what a caller can do. Refused, timed out, terminated and invalid
// server all mean HostNotAvailable; a missing or killed entity means DeviceNotAvailable. Access,
// invalid argument and I/O errors stay Unclassified, and only the text tells them apart.
TEST(PulseErrors, EachServerCodeMapsToTheKindThatStandsForIt) {
  struct Case {
    // The positive PA_ERR value, as pa_context_errno returns it. Many libpulse calls return the
    // same code negated, which is not the form tested here.
    int code;
    OutputErrorKind kind;
    // The library's own text followed by the code, so the number survives even where several codes
    // share a kind.
    std::string_view text;
  } cases[] = {
      {PA_ERR_ACCESS, OutputErrorKind::Unclassified, "Access denied (pulse error 1)"},
      {PA_ERR_INVALID, OutputErrorKind::Unclassified, "Invalid argument (pulse error 3)"},
      {PA_ERR_NOENTITY, OutputErrorKind::DeviceNotAvailable, "No such entity (pulse error 5)"},
      {PA_ERR_CONNECTIONREFUSED, OutputErrorKind::HostNotAvailable, "Connection refused (pulse error 6)"},
      {PA_ERR_TIMEOUT, OutputErrorKind::HostNotAvailable, "Timeout (pulse error 8)"},
      {PA_ERR_CONNECTIONTERMINATED, OutputErrorKind::HostNotAvailable,
       "Connection terminated (pulse error 11)"},
      {PA_ERR_KILLED, OutputErrorKind::DeviceNotAvailable, "Entity killed (pulse error 12)"},
      {PA_ERR_INVALIDSERVER, OutputErrorKind::HostNotAvailable, "Invalid server (pulse error 13)"},
      {PA_ERR_BADSTATE, OutputErrorKind::OperationNotSupported, "Bad state (pulse error 15)"},
      {PA_ERR_NOTSUPPORTED, OutputErrorKind::ConfigNotSupported, "Not supported (pulse error 19)"},
      {PA_ERR_BUSY, OutputErrorKind::DeviceBusy, "Device or resource busy (pulse error 26)"},
      {PA_ERR_IO, OutputErrorKind::Unclassified, "Input/Output error (pulse error 25)"},
      {PA_ERR_MAX, OutputErrorKind::Unclassified, "Unknown error code (pulse error 27)"},
  };
  // The last row, PA_ERR_MAX, is the end marker of the enum and no real error. It shows that a
  // number outside the known codes still becomes a usable Unclassified error.
  for (const auto& c : cases) {
    auto error = pulse::pulse_error(c.code);
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_EQ(error.display(), c.text) << c.code;
  }
}
