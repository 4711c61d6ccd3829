// The program's own summary of the GATT characteristics of a connected peripheral, shared by the
// radio layer (which builds the list when a link comes up and checks a signal against it before a
// write), the hub's connection table and the devices view (where the musician picks a signal's
// characteristic).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "bluetooth/errors.hpp"
#include "shared/ids.hpp"

namespace kiv_bluetooth {

// The characteristic properties bits of the Bluetooth Core Specification that are kept.
inline constexpr std::uint8_t kPropertyWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kPropertyWrite = 0x08;
inline constexpr std::uint8_t kPropertyNotify = 0x10;
inline constexpr std::uint8_t kPropertyIndicate = 0x20;

struct CharacteristicInfo {
  kiv_shared::Uuid uuid;
  kiv_shared::Uuid service;  // the GATT service that holds it
  bool can_write = false;
  bool can_write_without_response = false;
  bool can_notify = false;  // Notify or Indicate

  // From the properties byte; Broadcast, Read, Authenticated Signed Writes and Extended
  // Properties are not kept.
  static CharacteristicInfo from_properties(kiv_shared::Uuid uuid, kiv_shared::Uuid service,
                                            std::uint8_t properties);
  bool operator==(const CharacteristicInfo&) const = default;
};

// A link that is up: its ATT MTU as the platform reported it when the list was built, and the
// characteristics of every discovered service.
struct Connection {
  std::uint16_t mtu = 0;
  std::vector<CharacteristicInfo> characteristics;
  bool operator==(const Connection&) const = default;
};

// Puts a connection's list in its order: ascending by characteristic UUID, then by service UUID
// (each compared as 16 bytes, most significant first). A UUID held by several services stays
// listed once for each.
void order_characteristics(std::vector<CharacteristicInfo>& list);

// Whether a signal can be written to `uuid` on this connection: an entry with that UUID that can be
// written with or without response (either suffices, whatever the signal's write mode). None:
// `NoCharacteristic` carrying the UUID.
std::expected<const CharacteristicInfo*, BluetoothError> writable_characteristic(
    std::span<const CharacteristicInfo> list, const kiv_shared::Uuid& uuid);

// The index of the first entry, in the list's order, whose UUID is `uuid` (so with one UUID under
// several services, the one under the lowest service UUID); else `NoCharacteristic` carrying it.
// The radio layer keeps its platform objects in the same order and takes the one at this index.
std::expected<std::size_t, BluetoothError> find_characteristic(std::span<const CharacteristicInfo> list,
                                                               const kiv_shared::Uuid& uuid);

}  // namespace kiv_bluetooth
