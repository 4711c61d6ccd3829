// The device service's construction, its views and the operations on devices.
#include "bluetooth/service.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>

#include "bluetooth/debug.hpp"
#include "bluetooth/service_state.hpp"
#include "shared/log.hpp"
#include "shared/unicode.hpp"

namespace kiv_bluetooth {

namespace {

namespace log = kiv_shared::log;
using kiv_core::Device;
using kiv_shared::DeviceId;

constexpr std::string_view kTarget = "kiv_bluetooth::service";

// Applies the hub's events while the service exists, holding it only for one event at a time so
// that this thread never keeps it alive.
void forward_hub_events(const std::weak_ptr<DeviceService>& weak, Receiver<HubEvent>& events) {
  // The service is locked only after an event has arrived, so a thread idling in recv holds just
  // the weak pointer. The loop ends when recv yields nothing, which is what closing the receiver
  // in the destructor relies on, or when the service turns out to be gone.
  while (auto event = events.recv()) {
    auto service = weak.lock();
    if (!service) {
      events.finished();
      return;
    }
    // An exception that left a thread's function would end the whole program, so both handlers
    // stay inside the loop: the failing event is logged and the next one is still applied.
    try {
      apply_hub_event(*service, std::move(*event));
    } catch (const std::exception& e) {
      log::error(kTarget, "a Bluetooth event could not be applied", {{"error", e.what()}});
    } catch (...) {
      log::error(kTarget, "a Bluetooth event could not be applied", {{"error", "unknown exception"}});
    }
    // The last holder may have let go meanwhile: then the service ends here, on this thread.
    service.reset();
    // Comes after the handle is let go, so an event counts as finished only once this thread no
    // longer holds the service. If the reset destroyed the service, the receiver is still valid
    // here, because the thread's lambda owns a share of it.
    events.finished();
  }
}

// Copies the entries into a sorted map first, so the text does not depend on the order of a hash
// map. An empty map gives "{}", and two entries give "{ a: x, b: y }": the flag picks both the
// separator and the closing form.
template <class Map>
std::string id_map_form(const Map& map, auto&& value_form) {
  std::map<DeviceId, std::string> ordered;
  for (const auto& [id, value] : map) ordered.emplace(id, value_form(value));
  std::string out = "{";
  bool first = true;
  for (const auto& [id, text] : ordered) {
    out += first ? " " : ", ";
    first = false;
    out += id.to_string() + ": " + text;
  }
  return out + (first ? "}" : " }");
}

// Sorted for the same reason as the maps, but written without inner spaces: "{a, b}".
std::string id_set_form(const std::unordered_set<DeviceId>& set) {
  std::vector<DeviceId> ordered(set.begin(), set.end());
  std::ranges::sort(ordered);
  std::string out = "{";
  for (std::size_t i = 0; i < ordered.size(); ++i) out += (i == 0 ? "" : ", ") + ordered[i].to_string();
  return out + "}";
}

}  // namespace

// ---- State ------------------------------------------------------------------------------------

kiv_core::Device* DeviceService::Inner::find_device(const DeviceId& id) {
  // The pointer leads into the devices vector, so it holds only while the caller keeps the mutex
  // and nothing is added to or erased from the vector.
  const auto found = std::ranges::find_if(devices, [&](const Device& d) { return d.id == id; });
  return found == devices.end() ? nullptr : &*found;
}

const kiv_core::Device* DeviceService::Inner::find_device(const DeviceId& id) const {
  const auto found = std::ranges::find_if(devices, [&](const Device& d) { return d.id == id; });
  return found == devices.end() ? nullptr : &*found;
}

// The map runs from device to peripheral, so the reverse lookup walks it. The first match is
// enough for bindings made through bind, which leaves one device per peripheral.
std::optional<DeviceId> DeviceService::Inner::device_of(const PeripheralId& peripheral) const {
  for (const auto& [id, p] : peripherals) {
    if (p == peripheral) return id;
  }
  return std::nullopt;
}

std::optional<PeripheralId> DeviceService::Inner::peripheral_of(const DeviceId& id) const {
  const auto found = peripherals.find(id);
  if (found == peripherals.end()) return std::nullopt;
  return found->second;
}

// A missing entry means disconnected, which is why load can simply clear the links and forget can
// erase one.
LinkView DeviceService::Inner::link_of(const DeviceId& id) const {
  const auto found = links.find(id);
  return found == links.end() ? LinkView::Disconnected : found->second;
}

// A peripheral belongs to one device at a time, so the other holder is removed first. With A on P1
// and B on P2, binding A to P2 leaves A on P2 and B with no peripheral; B stays saved, and
// connecting it then starts a search. The caller holds the mutex.
void DeviceService::Inner::bind(const DeviceId& id, const PeripheralId& peripheral) {
  std::erase_if(peripherals, [&](const auto& entry) { return entry.second == peripheral; });
  peripherals[id] = peripheral;
}

std::string device_name(const std::vector<kiv_core::Device>& devices, const DeviceId& id) {
  const auto found = std::ranges::find_if(devices, [&](const Device& d) { return d.id == id; });
  return found == devices.end() ? std::string("the device") : found->name;
}

// ---- Construction -----------------------------------------------------------------------------

DeviceService::DeviceService(kiv_events::EventBus events, Sender<HubRequest> requests)
    : events_(std::move(events)),
      requests_(std::move(requests)),
      leads_(std::make_shared<SharedLeads>()),
      connections_(std::make_shared<ConnectionTable>()),
      inner_(std::make_unique<Inner>()) {}

// Requests go out through one queue and events come back through another, while the leads and the
// connection table are shared with the hub directly. The forwarding thread starts last, once the
// service it points to is complete.
std::shared_ptr<DeviceService> DeviceService::create(kiv_events::EventBus events,
                                                     const HubStarter& start_hub) {
  auto [request_sender, request_receiver] = unbounded_queue<HubRequest>();
  auto [event_sender, event_receiver] = unbounded_queue<HubEvent>();
  std::shared_ptr<DeviceService> service(new DeviceService(std::move(events), std::move(request_sender)));
  // Without a hub the requests go nowhere and no event ever comes.
  if (start_hub)
    start_hub(HubEnds{std::move(request_receiver), std::move(event_sender), service->leads_,
                      service->connections_});

  // The receiver is shared because both sides need it: the destructor closes it through the
  // service, and the thread may still use it after the service has ended.
  service->hub_events_ = std::make_shared<Receiver<HubEvent>>(std::move(event_receiver));
  // A strong pointer in the thread would keep the service alive for as long as the thread waits,
  // so the destructor that closes the queue would never run.
  std::weak_ptr<DeviceService> weak = service;
  try {
    service->forwarder_ = std::thread([weak, events = service->hub_events_] {
      ::pthread_setname_np(::pthread_self(), "kiv-ble-events");
      forward_hub_events(weak, *events);
    });
  } catch (const std::system_error& e) {
    log::warn(kTarget, "the Bluetooth events thread could not be started; devices will not follow the radio",
              {{"error", e.what()}});
  }
  return service;
}

// Closing comes before joining, since the forwarder may be waiting in recv and join would then
// wait for it without end. If the thread could not be started it is not joinable, and nothing is
// left to wait for.
DeviceService::~DeviceService() {
  if (hub_events_) hub_events_->close();
  if (forwarder_.joinable()) {
    // The forwarding thread ends the service itself when it held the last handle.
    if (forwarder_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and destroying a thread object that is still joinable ends
      // the program, so it is detached and leaves its loop on its own.
      forwarder_.detach();
    } else {
      forwarder_.join();
    }
  }
}

// The outcome of the send is dropped, so an operation that returns success has only asked for the
// change; the result arrives later as a hub event.
void DeviceService::request(HubRequest request) const {
  (void)requests_.send(std::move(request));
}

// ---- Views ------------------------------------------------------------------------------------

std::vector<Device> DeviceService::devices() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->devices;
}

// All four values are copied under one lock, so the counters match the list. The edit count
// restarts at 0 with each load, so it means something only together with the load number: 2 edits
// after load 1 is a different state from 2 edits after load 2.
DevicesToSave DeviceService::devices_to_save() const {
  std::lock_guard lock(inner_->mutex);
  return DevicesToSave{inner_->devices, inner_->loaded, inner_->load, inner_->edits};
}

std::unordered_map<DeviceId, PeripheralId> DeviceService::known_peripherals() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->peripherals;
}

ScanState DeviceService::scan_state() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->scan;
}

std::vector<DeviceViewData> DeviceService::device_views() const {
  std::lock_guard lock(inner_->mutex);
  const Inner& in = *inner_;
  std::vector<DeviceViewData> views;
  views.reserve(in.devices.size());
  for (const auto& device : in.devices) {
    DeviceViewData view;
    view.device = device;
    if (const auto peripheral = in.peripheral_of(device.id)) {
      // The characteristics come from the table shared with the hub, not from the service's own
      // state. A peripheral without an entry there gives an empty list.
      view.characteristics = connections_->with([&](const auto& table) {
        const auto found = table.find(*peripheral);
        return found == table.end() ? std::vector<CharacteristicInfo>{} : found->second.characteristics;
      });
    }
    view.link = in.link_of(device.id);
    if (const auto error = in.errors.find(device.id); error != in.errors.end()) view.error = error->second;
    if (const auto sent = in.last_sent.find(device.id); sent != in.last_sent.end())
      view.last_sent = sent->second;
    views.push_back(std::move(view));
  }
  return views;
}

std::string DeviceService::debug_form() const {
  std::string inner;
  {
    std::lock_guard lock(inner_->mutex);
    const Inner& in = *inner_;
    inner = "Inner { devices: [";
    for (std::size_t i = 0; i < in.devices.size(); ++i)
      inner += (i == 0 ? "" : ", ") + kiv_bluetooth::debug_form(in.devices[i]);
    inner += "], peripherals: " +
             id_map_form(in.peripherals, [](const PeripheralId& p) { return debug_text(p.text); });
    inner += ", links: " + id_map_form(in.links, [](LinkView l) { return std::string(link_view_name(l)); });
    inner += ", errors: " + id_map_form(in.errors, [](const std::string& e) { return debug_text(e); });
    inner += ", last_sent: " +
             id_map_form(in.last_sent, [](const kiv_shared::SignalId& s) { return s.to_string(); });
    inner += ", scan: ScanState { scanning: " + std::string(in.scan.scanning ? "true" : "false") +
             ", heard: " + std::to_string(in.scan.heard.size()) +
             " peripherals, error: " + (in.scan.error ? debug_text(*in.scan.error) : std::string("None")) +
             " }";
    inner += ", seeking: " + id_set_form(in.seeking);
    inner += ", looked_for_by_name: " + id_set_form(in.looked_for_by_name) + " }";
  }
  // Read after the state's lock is released, so these figures may be slightly newer than the text
  // built above.
  const std::string leads = leads_->with([](const LeadEstimator& e) { return kiv_bluetooth::debug_form(e); });
  const std::size_t live = connections_->with([](const auto& table) { return table.size(); });
  return "DeviceService { inner: " + inner + ", hub: BleHub { leads: " + leads +
         ", connections: " + std::to_string(live) + " live }, events: EventBus }";
}

// ---- Devices ----------------------------------------------------------------------------------

std::expected<DeviceId, DeviceError> DeviceService::add_device(const PeripheralId& peripheral) {
  DeviceId id;
  std::optional<PeripheralId> repointed_from;
  bool repointed = false;
  {
    std::lock_guard lock(inner_->mutex);
    Inner& in = *inner_;
    const auto entry =
        std::ranges::find_if(in.scan.heard, [&](const ScanEntry& e) { return e.peripheral == peripheral; });
    // Only a peripheral in the current scan results can be added, and load empties those results.
    if (entry == in.scan.heard.end()) return std::unexpected(DeviceError{DeviceError::NotHeard{peripheral}});
    const std::string candidate = entry->name ? *entry->name : peripheral.text;
    if (const auto same =
            std::ranges::find_if(in.devices, [&](const Device& d) { return d.name == candidate; });
        same != in.devices.end()) {
      // Found again by its name: the device keeps its id, name and signals.
      id = same->id;
      repointed_from = in.peripheral_of(id);
      // An empty optional differs from any peripheral, so a saved device that had none also counts
      // as repointed and is logged as coming from "none". Finding it at the same peripheral logs
      // nothing.
      repointed = repointed_from != peripheral;
    } else {
      const auto name = kiv_shared::trim_whitespace(candidate);
      if (name.empty()) return std::unexpected(DeviceError{DeviceError::NoName{}});
      id = DeviceId::generate();
      in.devices.push_back(Device{id, std::string(name), {}});
    }
    in.bind(id, peripheral);
    for (auto& e : in.scan.heard) {
      if (e.peripheral == peripheral) e.device = id;
    }
    in.let_go.erase(id);
    ++in.edits;
  }
  if (repointed) {
    log::info(kTarget, "a saved device now answers at another peripheral",
              {{"device", id.to_string()},
               {"from", repointed_from ? repointed_from->text : std::string("none")},
               {"to", peripheral.text}});
  }
  request(HubRequest{HubRequest::Connect{peripheral}});
  events_.publish(kiv_events::DevicesChanged{});
  return id;
}

std::expected<void, DeviceError> DeviceService::replace_device(const DeviceId& device,
                                                               const PeripheralId& peripheral) {
  std::optional<PeripheralId> previous;
  {
    std::lock_guard lock(inner_->mutex);
    Inner& in = *inner_;
    const auto entry =
        std::ranges::find_if(in.scan.heard, [&](const ScanEntry& e) { return e.peripheral == peripheral; });
    if (entry == in.scan.heard.end()) return std::unexpected(DeviceError{DeviceError::NotHeard{peripheral}});
    const std::string candidate = entry->name ? *entry->name : peripheral.text;
    // Checked before the device itself is looked up.
    if (std::ranges::any_of(in.devices,
                            [&](const Device& d) { return d.id != device && d.name == candidate; }))
      return std::unexpected(DeviceError{DeviceError::AlreadySaved{candidate}});
    Device* saved = in.find_device(device);
    if (!saved) return std::unexpected(DeviceError{DeviceError::NotSaved{device}});
    const auto name = kiv_shared::trim_whitespace(candidate);
    if (name.empty()) return std::unexpected(DeviceError{DeviceError::NoName{}});
    // Every check that can fail stands before this first write, so a refused replacement leaves
    // the device and its binding as they were.
    saved->name = std::string(name);
    previous = in.peripheral_of(device);
    in.bind(device, peripheral);
    in.errors.erase(device);
    in.looked_for_by_name.erase(device);
    in.let_go.erase(device);
    // The mark moves from the old entry to the new one. With P1 marked as this device and P2
    // unmarked, replacing it by P2 leaves P1 unmarked and P2 marked.
    for (auto& e : in.scan.heard) {
      if (e.peripheral == peripheral) {
        e.device = device;
      } else if (e.device == device) {
        e.device.reset();
      }
    }
    ++in.edits;
  }
  // The old peripheral is let go before the new one is asked for. When both are the same, no
  // disconnection is sent and only the connection is requested again.
  if (previous && *previous != peripheral) request(HubRequest{HubRequest::Disconnect{*previous}});
  request(HubRequest{HubRequest::Connect{peripheral}});
  events_.publish(kiv_events::DevicesChanged{});
  return {};
}

std::expected<void, DeviceError> DeviceService::forget(const DeviceId& device) {
  // Runs first because it needs the binding that is erased below to know which peripheral to
  // disconnect. It also checks that the device is saved and ends a running search. It takes the
  // mutex itself, so it must be called before the lock here.
  if (auto disconnected = disconnect(device); !disconnected) return disconnected;
  {
    std::lock_guard lock(inner_->mutex);
    Inner& in = *inner_;
    std::erase_if(in.devices, [&](const Device& d) { return d.id == device; });
    in.peripherals.erase(device);
    in.links.erase(device);
    in.errors.erase(device);
    in.last_sent.erase(device);
    // The disconnection above has just added this mark, so it is removed along with the rest.
    in.let_go.erase(device);
    for (auto& e : in.scan.heard) {
      if (e.device == device) e.device.reset();
    }
    ++in.edits;
  }
  events_.publish(kiv_events::DevicesChanged{});
  return {};
}

std::expected<void, DeviceError> DeviceService::connect(const DeviceId& device) {
  std::optional<PeripheralId> peripheral;
  {
    std::lock_guard lock(inner_->mutex);
    Inner& in = *inner_;
    if (!in.find_device(device)) return std::unexpected(DeviceError{DeviceError::NotSaved{device}});
    in.looked_for_by_name.erase(device);
    in.let_go.erase(device);
    peripheral = in.peripheral_of(device);
  }
  if (peripheral) {
    request(HubRequest{HubRequest::Connect{*peripheral}});
  } else {
    // Called with the lock released, because seek takes the same mutex.
    seek(device);
  }
  return {};
}

std::expected<void, DeviceError> DeviceService::disconnect(const DeviceId& device) {
  std::optional<PeripheralId> peripheral;
  bool link_set_here = false;
  {
    std::lock_guard lock(inner_->mutex);
    Inner& in = *inner_;
    if (!in.find_device(device)) return std::unexpected(DeviceError{DeviceError::NotSaved{device}});
    const bool was_seeking = in.seeking.erase(device) > 0;
    in.let_go.insert(device);
    peripheral = in.peripheral_of(device);
    // A bound device that was not being sought is left to the hub, which reports its link. One
    // that was sought is set here and announced only if it was shown as something other than
    // disconnected. One without a peripheral is always announced.
    if (!peripheral || was_seeking) {
      link_set_here = in.link_of(device) != LinkView::Disconnected;
      in.links[device] = LinkView::Disconnected;
      // Without a peripheral nobody else will report the change.
      if (!peripheral) link_set_here = true;
    }
  }
  if (peripheral) request(HubRequest{HubRequest::Disconnect{*peripheral}});
  // A search the musician ended showed the device connecting; the hub may have nothing to report
  // for its peripheral, so the change is told here.
  if (link_set_here) events_.publish(kiv_events::DeviceConnectionChanged{device});
  return {};
}

void DeviceService::seek(const DeviceId& device) {
  {
    std::lock_guard lock(inner_->mutex);
    Inner& in = *inner_;
    // No connection is requested yet, as there is no peripheral to name: the device is shown as
    // connecting while a scan looks for it. The scanning flag is set at once, so views show the
    // search before the hub has answered.
    in.seeking.insert(device);
    in.links[device] = LinkView::Connecting;
    in.errors.erase(device);
    in.scan.scanning = true;
  }
  request(HubRequest{HubRequest::Scan{std::chrono::duration_cast<std::chrono::milliseconds>(kSeekDuration)}});
  events_.publish(kiv_events::DeviceConnectionChanged{device});
}

void DeviceService::scan() {
  {
    std::lock_guard lock(inner_->mutex);
    inner_->scan.scanning = true;
  }
  request(HubRequest{HubRequest::Scan{std::chrono::duration_cast<std::chrono::milliseconds>(kScanDuration)}});
  events_.publish(kiv_events::BluetoothScanUpdated{});
}

void DeviceService::load(std::vector<Device> devices,
                         std::unordered_map<DeviceId, PeripheralId> peripherals) {
  {
    std::lock_guard lock(inner_->mutex);
    Inner& in = *inner_;
    // Queued under the lock: the queue never blocks, and no request of a later operation can
    // overtake these.
    for (const auto& [id, peripheral] : in.peripherals) {
      if (in.link_of(id) != LinkView::Disconnected) request(HubRequest{HubRequest::Disconnect{peripheral}});
    }
    // Drops bindings whose device is not in the new list. This must come before the list is moved
    // from below, or the check would run against an emptied vector and drop them all.
    std::erase_if(peripherals, [&](const auto& entry) {
      return std::ranges::none_of(devices, [&](const Device& d) { return d.id == entry.first; });
    });
    in.devices = std::move(devices);
    in.peripherals = std::move(peripherals);
    in.links.clear();
    in.errors.clear();
    in.last_sent.clear();
    in.seeking.clear();
    in.looked_for_by_name.clear();
    in.let_go.clear();
    in.scan = ScanState{};
    in.loaded = true;
    // A new load number with the edit count back at 0 lets a holder of an earlier copy tell that
    // the whole list was replaced.
    ++in.load;
    in.edits = 0;
  }
  events_.publish(kiv_events::DevicesChanged{});
}

void DeviceService::connect_known() {
  // The ids are collected first because connect takes the mutex itself. Devices without a
  // peripheral are left out, as connecting them would start a search. One removed in between makes
  // connect return an error, which is ignored so that the others still go ahead.
  std::vector<DeviceId> known;
  {
    std::lock_guard lock(inner_->mutex);
    for (const auto& device : inner_->devices) {
      if (inner_->peripherals.contains(device.id)) known.push_back(device.id);
    }
  }
  for (const auto& id : known) (void)connect(id);
}

}  // namespace kiv_bluetooth
