// The device service's state, for the service's own source files only.
#pragma once

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "bluetooth/service.hpp"

namespace kiv_bluetooth {

struct DeviceService::Inner {
  // Guards everything below: the service lock.
  mutable std::mutex mutex;

  // The saved devices, in saved order: a new one is appended, a forgotten one removed.
  std::vector<kiv_core::Device> devices;
  // Which peripheral each saved device is, where known. A peripheral belongs to at most one device.
  std::unordered_map<kiv_shared::DeviceId, PeripheralId> peripherals;
  // Each device's link as last known; absent is `Disconnected`.
  std::unordered_map<kiv_shared::DeviceId, LinkView> links;
  // Why the last connection of a device failed, until a search or a connection clears it.
  std::unordered_map<kiv_shared::DeviceId, std::string> errors;
  // The signal "next" carries on from; may name a signal deleted since.
  std::unordered_map<kiv_shared::DeviceId, kiv_shared::SignalId> last_sent;
  ScanState scan;
  // Devices waiting for the running scan to find them by name.
  std::unordered_set<kiv_shared::DeviceId> seeking;
  // Devices for which a search by name already started after a "not nearby" failure.
  std::unordered_set<kiv_shared::DeviceId> looked_for_by_name;
  // Devices the musician disconnected (or removed) since they last asked to connect them: a link
  // attempt still running for one may fail afterwards, and that failure must not start a search
  // that connects it again.
  std::unordered_set<kiv_shared::DeviceId> let_go;

  // Where the saved devices stand for the saver (see `DevicesToSave`).
  bool loaded = false;
  std::uint64_t load = 0;
  std::uint64_t edits = 0;

  kiv_core::Device* find_device(const kiv_shared::DeviceId& id);
  const kiv_core::Device* find_device(const kiv_shared::DeviceId& id) const;
  // The saved device bound to this peripheral, if any.
  std::optional<kiv_shared::DeviceId> device_of(const PeripheralId& peripheral) const;
  std::optional<PeripheralId> peripheral_of(const kiv_shared::DeviceId& id) const;
  LinkView link_of(const kiv_shared::DeviceId& id) const;
  // Makes `peripheral` the device's, taking it from every other device first.
  void bind(const kiv_shared::DeviceId& id, const PeripheralId& peripheral);
};

// The saved name, or "the device".
std::string device_name(const std::vector<kiv_core::Device>& devices, const kiv_shared::DeviceId& id);

// An advertised name made safe to keep, show and store: invalid UTF-8 becomes U+FFFD, and the text
// is cut on a character boundary at 248 bytes, the longest name a peripheral can advertise.
std::string heard_name(std::string_view advertised);

}  // namespace kiv_bluetooth
