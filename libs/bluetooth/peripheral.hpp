// A Bluetooth LE peripheral as the platform names it, and the link of a saved device.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kiv_bluetooth {

// The platform's identity of one peripheral (on Linux its 48-bit address as "XX:XX:XX:XX:XX:XX",
// formed only by the radio layer). Opaque everywhere else: never parsed, compared byte for byte,
// handed to the front end and back unchanged, and stored in the Bluetooth cache.
struct PeripheralId {
  std::string text;

  auto operator<=>(const PeripheralId&) const = default;
  bool operator==(const PeripheralId&) const = default;
};

// The link of a saved device, in this order. A device the service holds no link for is
// `Disconnected`.
enum class LinkView : std::uint8_t { Connecting, Connected, Reconnecting, Disconnected };

// "connecting", "connected", "reconnecting", "disconnected".
std::string_view link_view_key(LinkView link);
// "Connecting", "Connected", "Reconnecting", "Disconnected": the diagnostic form.
std::string_view link_view_name(LinkView link);

}  // namespace kiv_bluetooth

template <>
struct std::hash<kiv_bluetooth::PeripheralId> {
  std::size_t operator()(const kiv_bluetooth::PeripheralId& p) const noexcept {
    return std::hash<std::string>{}(p.text);
  }
};
