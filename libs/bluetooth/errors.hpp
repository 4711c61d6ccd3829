// The errors of the Bluetooth side, each with the text the musician reads: `BluetoothError`, the one
// error of everything that talks to the radio (shown in the scan list, as a device's error and in
// the reasons of failed signals), and `DeviceError`, the refusal of a device service operation,
// answered unchanged by the device commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "bluetooth/peripheral.hpp"
#include "shared/ids.hpp"

namespace kiv_bluetooth {

// The three finished sentences of the radio layer, shown as they are (capitalised, with a full
// stop, unlike the program's other texts).
inline constexpr std::string_view kNoAdapterText = "No Bluetooth adapter was found.";
inline constexpr std::string_view kNotPermittedText =
    "TESKA isn't allowed to use Bluetooth. Allow this user to use BlueZ (on most systems: the \"bluetooth\" "
    "group), then start TESKA again.";
inline constexpr std::string_view kTurnedOffText = "Bluetooth is turned off.";

struct BluetoothError {
  // A finished sentence, shown as it is.
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };
  struct NotNearby {
    bool operator==(const NotNearby&) const = default;
  };
  // The peripheral is not shown.
  struct NotConnected {
    PeripheralId peripheral;
    bool operator==(const NotConnected&) const = default;
  };
  struct NoCharacteristic {
    kiv_shared::Uuid uuid;
    bool operator==(const NoCharacteristic&) const = default;
  };
  // The platform's own text of an error.
  struct Platform {
    std::string text;
    bool operator==(const Platform&) const = default;
  };

  std::variant<Other, NotNearby, NotConnected, NoCharacteristic, Platform> kind;

  static BluetoothError other(std::string text) { return {Other{std::move(text)}}; }
  static BluetoothError not_nearby() { return {NotNearby{}}; }
  static BluetoothError not_connected(PeripheralId peripheral) {
    return {NotConnected{std::move(peripheral)}};
  }
  static BluetoothError no_characteristic(kiv_shared::Uuid uuid) { return {NoCharacteristic{uuid}}; }
  static BluetoothError platform(std::string text) { return {Platform{std::move(text)}}; }

  // The text itself; "the device is not nearby; scan again with it switched on"; "the device is not
  // connected"; "the device has no characteristic {uuid}" (the full lower-case UUID); "Bluetooth
  // said: {text}".
  std::string text() const;
  bool operator==(const BluetoothError&) const = default;
};

// A failure of the platform's Bluetooth layer as the radio code classifies it, before it becomes a
// `BluetoothError`: the one adapter from the platform's errors to ours.
struct PlatformFailure {
  enum class Kind : std::uint8_t { NotPermitted, NoAdapter, Other };
  Kind kind = Kind::Other;
  std::string text;  // the platform's own text; shown for `Other` only
};

// Not permitted: `Other` with the permission sentence; no adapter: `Other` with "No Bluetooth
// adapter was found."; anything else: `Platform` with the platform's text.
BluetoothError from_platform(const PlatformFailure& failure);

// A characteristic as the musician reads it in a reason: the lower-case UUID, or only its 16-bit
// short form (0000fa02-0000-1000-8000-00805f9b34fb shows as "fa02") when it lies in the Bluetooth
// base range.
std::string characteristic_label(const kiv_shared::Uuid& uuid);

// Why a signal is incomplete, in this order.
enum class SignalDraftError : std::uint8_t { Unnamed, NoPayload, EmptyReply };

// "a signal needs a name", "a signal needs at least one byte to send", "an expected reply needs at
// least one byte, or it would match anything".
std::string_view signal_draft_error_text(SignalDraftError error);

struct SignalError {
  struct Missing {
    kiv_shared::SignalId signal;
    bool operator==(const Missing&) const = default;
  };
  struct Invalid {
    SignalDraftError error;
    bool operator==(const Invalid&) const = default;
  };
  std::variant<Missing, Invalid> kind;

  // "that signal no longer exists", or the draft error's text.
  std::string text() const;
  bool operator==(const SignalError&) const = default;
};

struct DeviceError {
  struct NotSaved {
    kiv_shared::DeviceId device;
    bool operator==(const NotSaved&) const = default;
  };
  struct NotHeard {
    PeripheralId peripheral;
    bool operator==(const NotHeard&) const = default;
  };
  struct AlreadySaved {
    std::string name;
    bool operator==(const AlreadySaved&) const = default;
  };
  struct NoName {
    bool operator==(const NoName&) const = default;
  };
  struct BadSignal {
    SignalError error;
    bool operator==(const BadSignal&) const = default;
  };
  std::variant<NotSaved, NotHeard, AlreadySaved, NoName, BadSignal> kind;

  // "that device is no longer saved"; "that device was not heard in the last scan; scan again";
  // "{name} is already saved; remove it first, or replace that one instead"; "a device needs a
  // name"; the signal error's text.
  std::string text() const;
  bool operator==(const DeviceError&) const = default;
};

}  // namespace kiv_bluetooth
