// The radio layer beneath the hub: one shared handle, `BleBackend`, over the platform's Bluetooth
// LE stack (ble_platform.hpp), with the operations the hub and the tasks it starts need: the
// adapter (set up once, with the watch that reports peripherals whose link went down), the look-up
// of a peripheral by its id through a cache, the look-up of a connected one, a peripheral's
// disconnection, a scan, and the link task's steps (connect, find the services, forward the
// notifications, list the characteristics, read the MTU, subscribe).
//
// Nothing here logs or retries: every failure comes back as a `BluetoothError`. Every operation
// blocks its calling thread (never the hub's) for at most the platform's bounds; a scan also for
// its duration. Any thread may call any operation; the three tables (the adapter, the peripheral
// cache, the notification watches) each have a lock of their own, held for one look-up or change
// and never across a platform call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bluetooth/ble_platform.hpp"
#include "bluetooth/characteristics.hpp"
#include "bluetooth/errors.hpp"
#include "bluetooth/hub.hpp"
#include "bluetooth/peripheral.hpp"

namespace kiv_bluetooth {

// What the backend tells the hub, in this order: a notification (or indication) of a linked
// peripheral, and the report that a peripheral's link went down.
struct BackendEvent {
  struct Notification {
    PeripheralId peripheral;
    kiv_shared::Uuid characteristic;
    kiv_core::Bytes value;  // outside input: any bytes, at most `kLongestAttributeValue`
    bool operator==(const Notification&) const = default;
  };
  struct Disconnected {
    PeripheralId peripheral;
    bool operator==(const Disconnected&) const = default;
  };
  std::variant<Notification, Disconnected> kind;
  bool operator==(const BackendEvent&) const = default;
};

// Where the backend's events go; answers false once nobody listens. Called on the platform's event
// thread: it must never wait.
using BackendSink = std::function<bool(BackendEvent)>;

// A peripheral's id from its 48-bit address: six upper-case hex pairs, most significant first,
// joined by ":" ("XX:XX:XX:XX:XX:XX"). The only place an id is ever made.
PeripheralId peripheral_id(std::uint64_t address);

// The characteristics of a peripheral in the program's order (characteristics.hpp), those equal in
// everything the platform reports listed once; `handles[i]` is the platform's object of `infos[i]`.
struct CharacteristicList {
  std::vector<CharacteristicInfo> infos;
  std::vector<CharacteristicHandle> handles;
};
CharacteristicList characteristic_list(std::vector<CharacteristicHandle> found);

class BleBackend {
 public:
  BleBackend(std::shared_ptr<BlePlatform> platform, BackendSink events);
  ~BleBackend();
  BleBackend(const BleBackend&) = delete;
  BleBackend& operator=(const BleBackend&) = delete;

  // --- The adapter and peripherals --------------------------------------------------------------

  // The first adapter of the system, set up on first use together with the watch of its links.
  // Once set up it is kept while the platform still has it; one that went away (unplugged, or the
  // stack restarted without it) is set up afresh on the next call. Without one: "No Bluetooth
  // adapter was found.".
  std::expected<AdapterHandle, BluetoothError> bluetooth_adapter();
  // A cached peripheral at once; else the first of the adapter's peripherals with that exact id,
  // then cached. None: `NotNearby`.
  std::expected<PeripheralHandle, BluetoothError> find_peripheral(const PeripheralId& id);
  // `find_peripheral`, answered only while the peripheral is connected; else `NotConnected`.
  std::expected<PeripheralHandle, BluetoothError> peripheral_op(const PeripheralId& id);
  // Stops forwarding its notifications, then disconnects it if the platform knows it and it is
  // connected. A peripheral nobody knows is disconnected already: success.
  std::expected<void, BluetoothError> detached_peripheral_op(const PeripheralId& id);
  // Scans for `duration` (unless the adapter is powered off: "Bluetooth is turned off."), then
  // answers every peripheral the adapter knows whose properties can be read, in the platform's
  // order, and makes them the whole cache.
  std::expected<std::vector<ScanHit>, BluetoothError> scan_peripherals(std::chrono::milliseconds duration);

  // --- A link attempt ---------------------------------------------------------------------------

  // Connects the peripheral (unless it is connected), waits for its services, starts forwarding
  // its notifications (in place of an earlier forwarding for the same id), and answers its
  // characteristics with the link's MTU.
  std::expected<Connection, BluetoothError> connect_peripheral(const PeripheralId& id);
  // Forwards the peripheral's notifications to the hub, in place of any earlier forwarding.
  std::expected<void, BluetoothError> start_notifications(const PeripheralId& id,
                                                          const PeripheralHandle& peripheral);
  // Switches on the notifications of the first characteristic with that UUID (in the program's
  // order) of the connected peripheral.
  std::expected<void, BluetoothError> subscribe_characteristic(const PeripheralId& id,
                                                               const kiv_shared::Uuid& uuid);
  // `connect_peripheral`, then a subscription to each listed characteristic that can notify, in
  // list order; the first failure is the answer.
  std::expected<Connection, BluetoothError> link_peripheral(const PeripheralId& id);

  // --- A write ----------------------------------------------------------------------------------

  // One chunk of a signal: the connected peripheral, its first characteristic with that UUID, and
  // the write.
  std::expected<void, BluetoothError> write_chunk(const PeripheralId& id,
                                                  const kiv_shared::Uuid& characteristic,
                                                  std::span<const std::uint8_t> bytes,
                                                  kiv_core::WriteView mode);

  // --- Ending -----------------------------------------------------------------------------------

  // Scans stop waiting, every watch goes, and the platform fails every later call.
  void close();

 private:
  std::expected<CharacteristicHandle, BluetoothError> characteristic_of(const PeripheralHandle& peripheral,
                                                                        const kiv_shared::Uuid& uuid);
  void forget_adapter(const AdapterHandle& adapter);

  const std::shared_ptr<BlePlatform> platform_;
  const BackendSink events_;

  // The adapter and the watch of its links; `setup_` is the one permit to set it up.
  struct AdapterCell {
    AdapterHandle handle;
    std::unique_ptr<Watch> watch;
  };
  std::mutex setup_;
  std::mutex adapter_mutex_;
  std::optional<AdapterCell> adapter_;

  std::mutex cache_mutex_;
  std::unordered_map<PeripheralId, PeripheralHandle> peripheral_cache_;

  std::mutex notifications_mutex_;
  std::unordered_map<PeripheralId, std::unique_ptr<Watch>> notification_watches_;

  std::mutex closed_mutex_;
  std::condition_variable closed_changed_;
  bool closed_ = false;
};

}  // namespace kiv_bluetooth
