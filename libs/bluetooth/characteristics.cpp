/*
 * Turns a properties byte into the flags the program keeps, puts a connection's list in a fixed
 * order and looks entries up by UUID. Both lookups take the first match, so when several services
 * hold the same UUID, the order set by `order_characteristics` decides which of them is found.
 */
#include "bluetooth/characteristics.hpp"

#include <algorithm>
#include <tuple>

namespace kiv_bluetooth {

CharacteristicInfo CharacteristicInfo::from_properties(kiv_shared::Uuid uuid, kiv_shared::Uuid service,
                                                       std::uint8_t properties) {
  CharacteristicInfo info;
  info.uuid = uuid;
  info.service = service;
  info.can_write = (properties & kPropertyWrite) != 0;
  info.can_write_without_response = (properties & kPropertyWriteWithoutResponse) != 0;
  // Either bit is enough: 0x28 (Indicate and Write) sets `can_notify` and `can_write`, but not
  // `can_write_without_response`.
  info.can_notify = (properties & (kPropertyNotify | kPropertyIndicate)) != 0;
  return info;
}

void order_characteristics(std::vector<CharacteristicInfo>& list) {
  std::ranges::stable_sort(list, [](const CharacteristicInfo& a, const CharacteristicInfo& b) {
    return std::tie(a.uuid, a.service) < std::tie(b.uuid, b.service);
  });
}

std::expected<const CharacteristicInfo*, BluetoothError> writable_characteristic(
    std::span<const CharacteristicInfo> list, const kiv_shared::Uuid& uuid) {
  for (const auto& c : list) {
    // An entry with the right UUID that can't be written is passed over, so this may settle on a
    // later entry than `find_characteristic` does. The pointer leads into the caller's storage and
    // is valid only as long as that is.
    if (c.uuid == uuid && (c.can_write || c.can_write_without_response)) return &c;
  }
  return std::unexpected(BluetoothError::no_characteristic(uuid));
}

std::expected<std::size_t, BluetoothError> find_characteristic(std::span<const CharacteristicInfo> list,
                                                               const kiv_shared::Uuid& uuid) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].uuid == uuid) return i;
  }
  return std::unexpected(BluetoothError::no_characteristic(uuid));
}

}  // namespace kiv_bluetooth
