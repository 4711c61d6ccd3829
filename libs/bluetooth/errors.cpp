/*
 * Turns the error types into the sentences the musician reads, and platform failures into
 * `BluetoothError`. The texts are made on demand from the variant's alternative, so errors can be
 * stored and compared as values. A refusal may wrap another error, in which case the inner one
 * supplies the text.
 */
#include "bluetooth/errors.hpp"
#include "shared/overloaded.hpp"

#include <type_traits>

namespace kiv_bluetooth {

namespace {

using kiv_shared::Overloaded;

// What follows the first eight hex digits of a UUID in the Bluetooth base range.
constexpr std::string_view kBaseTail = "-0000-1000-8000-00805f9b34fb";

}  // namespace

std::string BluetoothError::text() const {
  // `std::visit` needs the same return type from every lambda, which is why the plain literals are
  // wrapped in `std::string`.
  return std::visit(
      Overloaded{
          [](const Other& e) { return e.text; },
          [](const NotNearby&) {
            return std::string("the device is not nearby; scan again with it switched on");
          },
          [](const NotConnected&) { return std::string("the device is not connected"); },
          [](const NoCharacteristic& e) { return "the device has no characteristic " + e.uuid.to_string(); },
          [](const Platform& e) { return "Bluetooth said: " + e.text; },
      },
      kind);
}

BluetoothError from_platform(const PlatformFailure& failure) {
  // The two recognised kinds become `Other`, so their sentences appear without the "Bluetooth
  // said: " that `Platform` puts in front. Their own platform text is dropped.
  switch (failure.kind) {
    case PlatformFailure::Kind::NotPermitted:
      return BluetoothError::other(std::string(kNotPermittedText));
    case PlatformFailure::Kind::NoAdapter:
      return BluetoothError::other(std::string(kNoAdapterText));
    case PlatformFailure::Kind::Other:
      break;
  }
  return BluetoothError::platform(failure.text);
}

std::string characteristic_label(const kiv_shared::Uuid& uuid) {
  const std::string text = uuid.to_string();
  // The leading "0000" matters: 0000fa02 with the base tail shortens to "fa02", but 0001fa02 with
  // the same tail doesn't fit in 16 bits and is shown in full. The match is case-sensitive and
  // relies on lower-case hex from `to_string`.
  if (text.size() >= 32 && text.starts_with("0000") && text.ends_with(kBaseTail)) return text.substr(4, 4);
  return text;
}

std::string_view signal_draft_error_text(SignalDraftError error) {
  switch (error) {
    case SignalDraftError::Unnamed:
      return "a signal needs a name";
    case SignalDraftError::NoPayload:
      return "a signal needs at least one byte to send";
    case SignalDraftError::EmptyReply:
      return "an expected reply needs at least one byte, or it would match anything";
  }
  // Reached only with a value outside the enumerators. Without a `default` in the switch, the
  // compiler can warn when a new enumerator isn't handled.
  return "a signal needs a name";
}

std::string SignalError::text() const {
  return std::visit(Overloaded{
                        [](const Missing&) { return std::string("that signal no longer exists"); },
                        [](const Invalid& e) { return std::string(signal_draft_error_text(e.error)); },
                    },
                    kind);
}

std::string DeviceError::text() const {
  return std::visit(Overloaded{
                        [](const NotSaved&) { return std::string("that device is no longer saved"); },
                        [](const NotHeard&) {
                          return std::string("that device was not heard in the last scan; scan again");
                        },
                        [](const AlreadySaved& e) {
                          return e.name + " is already saved; remove it first, or replace that one instead";
                        },
                        [](const NoName&) { return std::string("a device needs a name"); },
                        [](const BadSignal& e) { return e.error.text(); },
                    },
                    kind);
}

}  // namespace kiv_bluetooth
