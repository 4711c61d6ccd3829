// The platform's Bluetooth LE stack as the radio layer (ble_backend.hpp) uses it: adapters, scans,
// peripherals, their GATT characteristics, connections, notifications and writes. On Linux it is
// BlueZ over the system D-Bus (bluez/platform.hpp).
//
// Every operation may be called from any thread except the one that delivers the platform's
// events. Each one blocks its caller, never longer than its bound in `RadioBounds` (a platform
// that stops answering gives a failure when the bound runs out, never a caller that waits for
// ever), and answers its result or a `PlatformFailure`. A platform's objects are named by handles
// that are plain values: copying one costs nothing and holds nothing of the platform's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bluetooth/errors.hpp"
#include "core/devices.hpp"
#include "shared/ids.hpp"

namespace kiv_bluetooth {

// The longest value an attribute can hold; a notification is never taken longer than this.
inline constexpr std::size_t kLongestAttributeValue = 512;

// How long each kind of platform call may take before it fails.
struct RadioBounds {
  // A question or a short order: the object list, the adapter's state, the discovery's start and
  // stop, switching notifications on, a disconnection.
  std::chrono::milliseconds call{5000};
  // Bringing a link up.
  std::chrono::milliseconds connect{20000};
  // The peripheral's services found after its link came up.
  std::chrono::milliseconds services{10000};
  // One chunk of a signal.
  std::chrono::milliseconds write{5000};
};

// "{what} took longer than {n} s" (or "{n} ms" for a bound that is no whole number of seconds):
// the text of a platform call that ran out of time.
std::string took_too_long(std::string_view what, std::chrono::milliseconds bound);

struct AdapterHandle {
  std::string path;
  bool operator==(const AdapterHandle&) const = default;
};

struct PeripheralHandle {
  std::string path;
  // The 48-bit device address, most significant byte in the highest bits.
  std::uint64_t address = 0;
  bool operator==(const PeripheralHandle&) const = default;
};

struct CharacteristicHandle {
  std::string path;
  kiv_shared::Uuid uuid;
  kiv_shared::Uuid service;  // the UUID of the service that holds it
  // The characteristic properties bits (characteristics.hpp names the ones kept).
  std::uint8_t properties = 0;
  bool operator==(const CharacteristicHandle&) const = default;
};

// What a peripheral advertised. The name and the services are outside input, passed on as they
// came (the device service makes names safe).
struct PeripheralProperties {
  std::vector<kiv_shared::Uuid> services;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;  // dBm
};

enum class AdapterState : std::uint8_t { Unknown, PoweredOn, PoweredOff };

// A stream of events the platform delivers until the watch is destroyed. Destroying it waits for
// a delivery in progress on another thread, so the callback is never called after the destructor
// returned; the callback itself must never destroy a watch.
class Watch {
 public:
  virtual ~Watch() = default;
};

template <class T>
using PlatformResult = std::expected<T, PlatformFailure>;

class BlePlatform {
 public:
  virtual ~BlePlatform() = default;

  // --- The adapter ------------------------------------------------------------------------------

  // Every adapter the system has, in a fixed order (the first is the one to take).
  virtual PlatformResult<std::vector<AdapterHandle>> adapters() = 0;
  // Whether the adapter is still there (it may have been unplugged, or the stack restarted).
  virtual bool adapter_present(const AdapterHandle& adapter) = 0;
  virtual PlatformResult<AdapterState> adapter_state(const AdapterHandle& adapter) = 0;
  // Reports the address of every peripheral of the adapter whose link went down, on the
  // platform's event thread.
  virtual PlatformResult<std::unique_ptr<Watch>> watch_disconnections(
      const AdapterHandle& adapter, std::function<void(std::uint64_t address)> on_disconnected) = 0;
  // Scanning, with no filter by service: every advertising peripheral is heard.
  virtual PlatformResult<void> start_scan(const AdapterHandle& adapter) = 0;
  virtual PlatformResult<void> stop_scan(const AdapterHandle& adapter) = 0;
  // Every peripheral the adapter knows of (heard in a scan, or linked before), in a fixed order.
  virtual PlatformResult<std::vector<PeripheralHandle>> peripherals(const AdapterHandle& adapter) = 0;

  // --- A peripheral -----------------------------------------------------------------------------

  // None when the platform no longer knows the peripheral.
  virtual PlatformResult<std::optional<PeripheralProperties>> properties(
      const PeripheralHandle& peripheral) = 0;
  virtual PlatformResult<bool> is_connected(const PeripheralHandle& peripheral) = 0;
  virtual PlatformResult<void> connect(const PeripheralHandle& peripheral) = 0;
  virtual PlatformResult<void> disconnect(const PeripheralHandle& peripheral) = 0;
  // Waits until the peripheral's GATT services are known.
  virtual PlatformResult<void> discover_services(const PeripheralHandle& peripheral) = 0;
  // The characteristics of every service found on the peripheral, in no promised order.
  virtual PlatformResult<std::vector<CharacteristicHandle>> characteristics(
      const PeripheralHandle& peripheral) = 0;
  // The link's ATT MTU.
  virtual PlatformResult<std::uint16_t> mtu(const PeripheralHandle& peripheral) = 0;
  // Delivers each notification or indication of the peripheral's characteristics (the UUID and
  // the value, at most `kLongestAttributeValue` bytes) on the platform's event thread.
  virtual PlatformResult<std::unique_ptr<Watch>> watch_notifications(
      const PeripheralHandle& peripheral,
      std::function<void(const kiv_shared::Uuid& characteristic, kiv_core::Bytes value)> on_notification) = 0;
  // Switches the characteristic's notifications (or indications) on.
  virtual PlatformResult<void> subscribe(const CharacteristicHandle& characteristic) = 0;
  virtual PlatformResult<void> write(const CharacteristicHandle& characteristic,
                                     std::span<const std::uint8_t> bytes, kiv_core::WriteView mode) = 0;

  // --- Ending -----------------------------------------------------------------------------------

  // Every call in progress and every later one fails at once; watches deliver nothing more.
  virtual void close() = 0;
};

}  // namespace kiv_bluetooth
