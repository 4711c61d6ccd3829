// The device service: the one owner of everything the program knows about its Bluetooth LE stage
// devices: the saved devices with their named signals, which peripheral each saved device is, the
// link and last connection error of each, the signal "next" carries on from, the peripherals heard
// by the last scan and the searches by name in progress. It never touches the radio and writes no
// file: every scan, connection, disconnection and write is a `HubRequest` to the hub (hub.hpp), and
// the hub's reports come back as `HubEvent`s, applied here one at a time by a forwarding thread.
//
// Locking: one lock guards the whole state. Every operation is one locked step followed, with the
// lock released, by its hub requests and then its bus events (the one exception: `load` queues its
// disconnections while it holds the lock; the queue never blocks). Operations made of several steps
// (forget, connect, connect_known, send_next_signal) take the lock once per step and look the device
// up again each time. The lead estimator and the hub's connection table have locks of their own;
// the only nesting is the service lock, then the connection table's, in `device_views`; the service
// lock is never held while the lead lock is taken.
//
// Threads: every operation may be called from any thread (the main thread's commands and library
// opening, the MIDI callback thread and the cue player through the engine, the savers, the transport
// ticker for `lead_for`, the forwarding thread for hub events).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bluetooth/characteristics.hpp"
#include "bluetooth/errors.hpp"
#include "bluetooth/hub.hpp"
#include "bluetooth/lead.hpp"
#include "bluetooth/peripheral.hpp"
#include "core/devices.hpp"
#include "events/bus.hpp"

namespace kiv_bluetooth {

// One peripheral heard by the last scan.
struct ScanEntry {
  PeripheralId peripheral;
  std::optional<std::string> name;  // as advertised, made safe (valid UTF-8, at most 248 bytes)
  std::optional<std::int16_t> rssi;
  std::optional<kiv_shared::DeviceId> device;  // the saved device this peripheral is
  bool operator==(const ScanEntry&) const = default;
};

struct ScanState {
  bool scanning = false;             // a scan or a search by name runs
  std::vector<ScanEntry> heard;      // strongest first, peripherals without a strength last
  std::optional<std::string> error;  // why the last scan failed
  bool operator==(const ScanState&) const = default;
};

// One saved device as the devices view shows it: a copy taken under the service lock.
struct DeviceViewData {
  kiv_core::Device device;
  LinkView link = LinkView::Disconnected;
  std::optional<std::string> error;
  std::optional<kiv_shared::SignalId> last_sent;
  // Those of the live connection of the device's peripheral; empty without one.
  std::vector<CharacteristicInfo> characteristics;
};

// The saved devices as the device saver takes them: a copy, with where the service stands since the
// last library opening. `loaded` is false until `load` installed a library's devices; `load`
// counts the openings; `edits` counts the changes since the last opening that are worth saving
// (not the opening itself).
struct DevicesToSave {
  std::vector<kiv_core::Device> devices;
  bool loaded = false;
  std::uint64_t load = 0;
  std::uint64_t edits = 0;
};

// The outcome of a scan as the service applies it: the hits, or the text of the failure.
using ScanOutcome = std::variant<std::vector<ScanHit>, std::string>;

class DeviceService {
 public:
  // Makes the hub's two queues and the two shared tables, starts the hub with `start_hub`, builds
  // the service with no devices, and starts the thread "kiv-ble-events", which applies the hub's
  // events while the service exists (it holds the service only while it applies one). Never fails.
  static std::shared_ptr<DeviceService> create(kiv_events::EventBus events, const HubStarter& start_hub);
  // Closes the event queue, which ends the forwarding thread; the request queue closes with the
  // service, which ends the hub.
  ~DeviceService();
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;

  // --- State and views --------------------------------------------------------------------------

  // Puts the request on the hub's queue; never waits. Dropped without a word once the hub ended.
  void request(HubRequest request) const;
  std::vector<kiv_core::Device> devices() const;
  DevicesToSave devices_to_save() const;
  std::unordered_map<kiv_shared::DeviceId, PeripheralId> known_peripherals() const;
  ScanState scan_state() const;
  std::vector<DeviceViewData> device_views() const;
  // "DeviceService { inner: Inner { ... }, hub: BleHub { ... }, events: EventBus }".
  std::string debug_form() const;

  // --- Devices ------------------------------------------------------------------------------------

  // Saves the heard peripheral as a device (or points the saved device of that exact name at it),
  // asks the hub to connect it, publishes `DevicesChanged` and answers the device's id.
  std::expected<kiv_shared::DeviceId, DeviceError> add_device(const PeripheralId& peripheral);
  // Gives the saved device another heard peripheral and that peripheral's name; disconnects the old
  // one when it differs, connects the new one, publishes `DevicesChanged`.
  std::expected<void, DeviceError> replace_device(const kiv_shared::DeviceId& device,
                                                  const PeripheralId& peripheral);
  // Disconnects it, then removes it with everything held about it; publishes `DevicesChanged`.
  // Cues in songs that name it stay.
  std::expected<void, DeviceError> forget(const kiv_shared::DeviceId& device);
  // Asks the hub to connect its peripheral, or searches for it by name when none is known.
  std::expected<void, DeviceError> connect(const kiv_shared::DeviceId& device);
  // Ends any search for it and asks the hub to disconnect its peripheral. Until the musician
  // connects it again, it is never searched for by name.
  std::expected<void, DeviceError> disconnect(const kiv_shared::DeviceId& device);
  // Shows it connecting and asks the hub for an 8 s scan that finds it again by its name.
  void seek(const kiv_shared::DeviceId& device);
  // Asks the hub for a 12 s scan; publishes `BluetoothScanUpdated`.
  void scan();
  // At each library opening: these devices, and of the cached peripherals those of saved devices,
  // in place of everything held (links, errors, last sent signals, searches and the scan list go),
  // after asking the hub to disconnect every peripheral that was linked. Publishes `DevicesChanged`.
  void load(std::vector<kiv_core::Device> devices,
            std::unordered_map<kiv_shared::DeviceId, PeripheralId> peripherals);
  // Connects every saved device whose peripheral is known, in device order.
  void connect_known();

  // --- Signals ------------------------------------------------------------------------------------

  // Replaces the device's signal with the same id where it stands, or appends it.
  std::expected<kiv_shared::SignalId, DeviceError> save_signal(const kiv_shared::DeviceId& device,
                                                               kiv_core::Signal signal);
  std::expected<void, DeviceError> rename_signal(const kiv_shared::DeviceId& device,
                                                 const kiv_shared::SignalId& signal, std::string_view name);
  std::expected<void, DeviceError> move_signal(const kiv_shared::DeviceId& device,
                                               const kiv_shared::SignalId& signal, std::uint64_t index);
  // Succeeds whether or not the device held the signal.
  std::expected<void, DeviceError> delete_signal(const kiv_shared::DeviceId& device,
                                                 const kiv_shared::SignalId& signal);

  // Sending never refuses: what cannot be queued is published as `DeviceSignalFailed`; what was
  // queued is reported later from the hub's events.
  void send_signal(const kiv_shared::DeviceId& device, const kiv_shared::SignalId& signal);
  // The device's next signal in its order after the one "next" sent last, wrapping to the first.
  void send_next_signal(const kiv_shared::DeviceId& device);
  // Sends a signal that is saved nowhere (the editor's draft).
  void test_signal(const kiv_shared::DeviceId& device, kiv_core::Signal signal);

  // --- Lead times -------------------------------------------------------------------------------

  std::optional<Delay> measured_lead(const kiv_shared::SignalId& signal) const;
  void restore_leads(const LeadSamples& samples);
  LeadSamples lead_samples() const;
  // The signal's own lead when set (0 included), else its measured median, else zero.
  Delay cue_lead(const kiv_core::Signal& signal) const;
  // `cue_lead` of the saved signal; zero when the device or the signal is not saved. A read of
  // memory under two short locks, one after the other: the transport ticker asks it every tick.
  Delay lead_for(const kiv_shared::DeviceId& device, const kiv_shared::SignalId& signal) const;
  // The samples of the signals of saved devices only.
  LeadSamples cache_leads() const;

  // --- Hub events (the forwarding thread) -------------------------------------------------------

  void apply_scan_results(ScanOutcome outcome);

  struct Inner;

 private:
  friend void apply_hub_event(DeviceService& service, HubEvent event);
  DeviceService(kiv_events::EventBus events, Sender<HubRequest> requests);

  kiv_events::EventBus events_;
  Sender<HubRequest> requests_;
  std::shared_ptr<SharedLeads> leads_;
  std::shared_ptr<ConnectionTable> connections_;
  std::unique_ptr<Inner> inner_;
  // The forwarding thread and the receiving end it reads.
  std::shared_ptr<Receiver<HubEvent>> hub_events_;
  std::thread forwarder_;
};

// Applies one hub event to the service under its lock and publishes what follows. Called by the
// forwarding thread only, in the order the hub sent the events.
void apply_hub_event(DeviceService& service, HubEvent event);

}  // namespace kiv_bluetooth
