/*
 * Turns Bluetooth platform calls into operations on peripherals named by address text, and sends
 * disconnections and notifications to the event sink it was given. An operation first gets a
 * handle for the id, from the cache or from the adapter's listing, and the adapter itself is set
 * up on first need. Writing and subscribing also need a live link and look the characteristic up
 * by its UUID on each call. The adapter, the notification watches, the peripheral cache and the
 * closed flag each have a mutex of their own, held just to read or swap that state and never
 * across a platform call. Platform failures come back converted to BluetoothError.
 */
#include "bluetooth/ble_backend.hpp"

#include <algorithm>
#include <array>

namespace kiv_bluetooth {

namespace {

BluetoothError converted(const PlatformFailure& failure) {
  return from_platform(failure);
}

}  // namespace

// Writes the low 48 bits of the address as six hex pairs, highest byte first, so 0x0123456789AB
// becomes "01:23:45:67:89:AB". Higher bits are dropped. The text is the key of the cache and of
// the notification watches, so a change of case or separator here would stop ids kept elsewhere
// from matching.
PeripheralId peripheral_id(std::uint64_t address) {
  static constexpr std::array<char, 16> kDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string text;
  // Twelve digits and five colons.
  text.reserve(17);
  for (int byte = 5; byte >= 0; --byte) {
    const auto value = static_cast<unsigned>((address >> (8 * byte)) & 0xFF);
    text += kDigits[value >> 4];
    text += kDigits[value & 0xF];
    if (byte > 0) text += ':';
  }
  return PeripheralId{std::move(text)};
}

// Orders the characteristics by UUID, then service, and drops repeats. The infos and handles are
// pushed in pairs, so one index names the same characteristic in both; characteristic_of relies on
// that.
CharacteristicList characteristic_list(std::vector<CharacteristicHandle> found) {
  std::ranges::stable_sort(found, [](const CharacteristicHandle& a, const CharacteristicHandle& b) {
    return std::tie(a.uuid, a.service) < std::tie(b.uuid, b.service);
  });
  CharacteristicList list;
  for (auto& handle : found) {
    // The sort leaves properties out, so equal entries need not be neighbours: with properties 2,
    // 16, 2 under one UUID and service, the third has to be compared with the first. Entries that
    // differ in properties alone are both kept.
    const bool same_as_one_listed = std::ranges::any_of(list.handles, [&](const CharacteristicHandle& h) {
      return h.uuid == handle.uuid && h.service == handle.service && h.properties == handle.properties;
    });
    if (same_as_one_listed) continue;
    list.infos.push_back(CharacteristicInfo::from_properties(handle.uuid, handle.service, handle.properties));
    list.handles.push_back(std::move(handle));
  }
  return list;
}

BleBackend::BleBackend(std::shared_ptr<BlePlatform> platform, BackendSink events)
    : platform_(std::move(platform)), events_(std::move(events)) {}

BleBackend::~BleBackend() {
  close();
}

// Answers the adapter in use while the platform still reports it present; otherwise takes the
// first one listed and watches its disconnections. Nothing is stored until the watch stands, so a
// failed setup is tried again from the start by the next call.
std::expected<AdapterHandle, BluetoothError> BleBackend::bluetooth_adapter() {
  const auto held = [this]() -> std::optional<AdapterHandle> {
    std::lock_guard lock(adapter_mutex_);
    if (adapter_) return adapter_->handle;
    return std::nullopt;
  };
  if (auto handle = held()) {
    if (platform_->adapter_present(*handle)) return *handle;
    forget_adapter(*handle);
  }
  // Held through the whole setup, so that callers arriving together don't each register a watch.
  std::lock_guard permit(setup_);
  // Set up by another caller while this one waited.
  if (auto handle = held()) return *handle;
  auto adapters = platform_->adapters();
  if (!adapters) return std::unexpected(converted(adapters.error()));
  if (adapters->empty()) return std::unexpected(BluetoothError::other(std::string(kNoAdapterText)));
  AdapterHandle first = adapters->front();
  // The callback holds its own copy of the sink and not `this`, so it touches no member of the
  // backend.
  auto watch = platform_->watch_disconnections(first, [events = events_](std::uint64_t address) {
    (void)events(BackendEvent{BackendEvent::Disconnected{peripheral_id(address)}});
  });
  if (!watch) return std::unexpected(converted(watch.error()));
  std::lock_guard lock(adapter_mutex_);
  adapter_ = AdapterCell{first, std::move(*watch)};
  return first;
}

void BleBackend::forget_adapter(const AdapterHandle& adapter) {
  // Declared ahead of both locks, so the watch is destroyed after they are released.
  std::unique_ptr<Watch> watch;
  {
    std::lock_guard lock(adapter_mutex_);
    // Another caller may have replaced the adapter meanwhile; the newer one and its cache are then
    // left alone.
    if (!adapter_ || adapter_->handle != adapter) return;
    watch = std::move(adapter_->watch);
    adapter_.reset();
  }
  // Its peripherals went with it.
  std::lock_guard lock(cache_mutex_);
  peripheral_cache_.clear();
}

// A cached handle is answered without asking the platform. Otherwise the adapter's listing is
// searched by id and a match is remembered; an id not listed gives not_nearby.
std::expected<PeripheralHandle, BluetoothError> BleBackend::find_peripheral(const PeripheralId& id) {
  {
    std::lock_guard lock(cache_mutex_);
    if (const auto at = peripheral_cache_.find(id); at != peripheral_cache_.end()) return at->second;
  }
  auto adapter = bluetooth_adapter();
  if (!adapter) return std::unexpected(adapter.error());
  auto listed = platform_->peripherals(*adapter);
  if (!listed) return std::unexpected(converted(listed.error()));
  for (auto& peripheral : *listed) {
    if (peripheral_id(peripheral.address) != id) continue;
    std::lock_guard lock(cache_mutex_);
    peripheral_cache_.insert_or_assign(id, peripheral);
    return peripheral;
  }
  return std::unexpected(BluetoothError::not_nearby());
}

// The gate for operations that need a live link: a known peripheral that is not connected gives
// not_connected.
std::expected<PeripheralHandle, BluetoothError> BleBackend::peripheral_op(const PeripheralId& id) {
  auto peripheral = find_peripheral(id);
  if (!peripheral) return peripheral;
  auto connected = platform_->is_connected(*peripheral);
  if (!connected) return std::unexpected(converted(connected.error()));
  if (!*connected) return std::unexpected(BluetoothError::not_connected(id));
  return peripheral;
}

// Stops forwarding the peripheral's notifications, then disconnects it. One that can't be found or
// is not connected counts as done, so repeating the call does no harm.
std::expected<void, BluetoothError> BleBackend::detached_peripheral_op(const PeripheralId& id) {
  std::unique_ptr<Watch> forwarding;
  {
    std::lock_guard lock(notifications_mutex_);
    if (const auto at = notification_watches_.find(id); at != notification_watches_.end()) {
      forwarding = std::move(at->second);
      notification_watches_.erase(at);
    }
  }
  // Dropped outside the mutex and before the disconnect.
  forwarding.reset();
  auto peripheral = find_peripheral(id);
  if (!peripheral) return {};
  auto connected = platform_->is_connected(*peripheral);
  if (!connected) return std::unexpected(converted(connected.error()));
  if (!*connected) return {};
  if (auto done = platform_->disconnect(*peripheral); !done) return std::unexpected(converted(done.error()));
  return {};
}

std::expected<std::vector<ScanHit>, BluetoothError> BleBackend::scan_peripherals(
    std::chrono::milliseconds duration) {
  auto adapter = bluetooth_adapter();
  if (!adapter) return std::unexpected(adapter.error());
  auto state = platform_->adapter_state(*adapter);
  if (!state) return std::unexpected(converted(state.error()));
  if (*state == AdapterState::PoweredOff)
    return std::unexpected(BluetoothError::other(std::string(kTurnedOffText)));
  if (auto started = platform_->start_scan(*adapter); !started)
    return std::unexpected(converted(started.error()));
  {
    std::unique_lock lock(closed_mutex_);
    // Waits out the scan time, but close() ends it early. The predicate also covers a close that
    // came before the wait, which then returns at once, and wake-ups without cause.
    closed_changed_.wait_for(lock, duration, [&] { return closed_; });
  }
  if (auto stopped = platform_->stop_scan(*adapter); !stopped)
    return std::unexpected(converted(stopped.error()));
  auto listed = platform_->peripherals(*adapter);
  if (!listed) return std::unexpected(converted(listed.error()));
  std::vector<ScanHit> hits;
  std::unordered_map<PeripheralId, PeripheralHandle> heard;
  for (auto& peripheral : *listed) {
    auto properties = platform_->properties(peripheral);
    // A peripheral whose properties fail or are absent is left out, and the scan goes on.
    if (!properties || !*properties) continue;
    auto id = peripheral_id(peripheral.address);
    hits.push_back(ScanHit{id, std::move((*properties)->name), (*properties)->rssi});
    heard.insert_or_assign(std::move(id), std::move(peripheral));
  }
  std::lock_guard lock(cache_mutex_);
  // The listing replaces the cache whole, so a peripheral not heard this time is looked up afresh
  // when next asked for.
  peripheral_cache_ = std::move(heard);
  return hits;
}

// Connects unless already linked, then discovers services before reading the characteristics.
std::expected<Connection, BluetoothError> BleBackend::connect_peripheral(const PeripheralId& id) {
  auto peripheral = find_peripheral(id);
  if (!peripheral) return std::unexpected(peripheral.error());
  auto connected = platform_->is_connected(*peripheral);
  if (!connected) return std::unexpected(converted(connected.error()));
  if (!*connected) {
    if (auto done = platform_->connect(*peripheral); !done) return std::unexpected(converted(done.error()));
  }
  if (auto found = platform_->discover_services(*peripheral); !found)
    return std::unexpected(converted(found.error()));
  // Forwarding stands before link_peripheral subscribes to anything, so the first notifications
  // have somewhere to go.
  if (auto forwarding = start_notifications(id, *peripheral); !forwarding)
    return std::unexpected(forwarding.error());
  auto characteristics = platform_->characteristics(*peripheral);
  if (!characteristics) return std::unexpected(converted(characteristics.error()));
  auto list = characteristic_list(std::move(*characteristics));
  auto mtu = platform_->mtu(*peripheral);
  if (!mtu) return std::unexpected(converted(mtu.error()));
  return Connection{*mtu, std::move(list.infos)};
}

std::expected<void, BluetoothError> BleBackend::start_notifications(const PeripheralId& id,
                                                                    const PeripheralHandle& peripheral) {
  auto watch = platform_->watch_notifications(
      peripheral, [events = events_, id](const kiv_shared::Uuid& characteristic, kiv_core::Bytes value) {
        (void)events(BackendEvent{BackendEvent::Notification{id, characteristic, std::move(value)}});
      });
  if (!watch) return std::unexpected(converted(watch.error()));
  // Takes the previous watch for this id, if there is one, out of the map, so that it is destroyed
  // after the mutex is released. The new watch is already registered by then.
  std::unique_ptr<Watch> replaced;
  {
    std::lock_guard lock(notifications_mutex_);
    auto& slot = notification_watches_[id];
    replaced = std::move(slot);
    slot = std::move(*watch);
  }
  return {};
}

std::expected<CharacteristicHandle, BluetoothError> BleBackend::characteristic_of(
    const PeripheralHandle& peripheral, const kiv_shared::Uuid& uuid) {
  auto found = platform_->characteristics(peripheral);
  if (!found) return std::unexpected(converted(found.error()));
  auto list = characteristic_list(std::move(*found));
  auto index = find_characteristic(list.infos, uuid);
  if (!index) return std::unexpected(index.error());
  return list.handles[*index];
}

std::expected<void, BluetoothError> BleBackend::subscribe_characteristic(const PeripheralId& id,
                                                                         const kiv_shared::Uuid& uuid) {
  auto peripheral = peripheral_op(id);
  if (!peripheral) return std::unexpected(peripheral.error());
  auto characteristic = characteristic_of(*peripheral, uuid);
  if (!characteristic) return std::unexpected(characteristic.error());
  if (auto done = platform_->subscribe(*characteristic); !done)
    return std::unexpected(converted(done.error()));
  return {};
}

// Connects, then subscribes to each characteristic that can notify; the first subscription to fail
// fails the call.
std::expected<Connection, BluetoothError> BleBackend::link_peripheral(const PeripheralId& id) {
  auto connection = connect_peripheral(id);
  if (!connection) return connection;
  for (const auto& c : connection->characteristics) {
    if (!c.can_notify) continue;
    if (auto done = subscribe_characteristic(id, c.uuid); !done) return std::unexpected(done.error());
  }
  return connection;
}

// Passes the bytes on in one write, without splitting them.
std::expected<void, BluetoothError> BleBackend::write_chunk(const PeripheralId& id,
                                                            const kiv_shared::Uuid& characteristic,
                                                            std::span<const std::uint8_t> bytes,
                                                            kiv_core::WriteView mode) {
  auto peripheral = peripheral_op(id);
  if (!peripheral) return std::unexpected(peripheral.error());
  auto target = characteristic_of(*peripheral, characteristic);
  if (!target) return std::unexpected(target.error());
  if (auto done = platform_->write(*target, bytes, mode); !done)
    return std::unexpected(converted(done.error()));
  return {};
}

// Runs once: a later call, such as the destructor's after an explicit close, returns at the flag.
// A waiting scan is woken first, then the notification watches go, then the adapter with its
// disconnect watch, and the platform closes last, so no watch held here outlives it.
void BleBackend::close() {
  {
    std::lock_guard lock(closed_mutex_);
    if (closed_) return;
    closed_ = true;
  }
  closed_changed_.notify_all();
  // Swapped out so that the watches are destroyed without the mutex held; the adapter below is
  // treated likewise.
  std::unordered_map<PeripheralId, std::unique_ptr<Watch>> watches;
  {
    std::lock_guard lock(notifications_mutex_);
    watches.swap(notification_watches_);
  }
  watches.clear();
  std::optional<AdapterCell> adapter;
  {
    std::lock_guard lock(adapter_mutex_);
    adapter.swap(adapter_);
  }
  adapter.reset();
  platform_->close();
}

}  // namespace kiv_bluetooth
