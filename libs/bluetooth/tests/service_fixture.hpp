// A device service on an in-memory hub that the test scripts, with the bus events it publishes and
// the requests it queues read back as text, so that a failing case shows what happened.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bluetooth/debug.hpp"
#include "bluetooth/memory_hub.hpp"
#include "bluetooth/service.hpp"
#include "events/event_json.hpp"
#include "tests/support/capture_log.hpp"

namespace bluetooth_testing {

using kiv_bluetooth::BluetoothError;
using kiv_bluetooth::HubEvent;
using kiv_bluetooth::HubRequest;
using kiv_bluetooth::LinkView;
using kiv_bluetooth::PeripheralId;
using kiv_bluetooth::ReplyOutcome;
using kiv_bluetooth::ScanHit;
using kiv_shared::DeviceId;
using kiv_shared::SignalId;

inline kiv_shared::Uuid uuid(std::string_view text) {
  return *kiv_shared::Uuid::parse(text);
}

inline ScanHit hit(std::string peripheral, std::optional<std::string> name,
                   std::optional<std::int16_t> rssi) {
  return ScanHit{PeripheralId{std::move(peripheral)}, std::move(name), rssi};
}

inline kiv_core::Signal signal_named(std::string name, kiv_core::Bytes bytes = {0x01, 0x02}) {
  kiv_core::Signal s;
  s.id = SignalId::generate();
  s.name = std::move(name);
  s.characteristic = uuid("0000fa02-0000-1000-8000-00805f9b34fb");
  s.bytes = std::move(bytes);
  return s;
}

// The compact JSON of an event, as the web views see it.
inline std::string json(const kiv_events::Event& event) {
  return kiv_events::event_json(event);
}
inline std::string devices_changed() {
  return json(kiv_events::DevicesChanged{});
}
inline std::string scan_updated() {
  return json(kiv_events::BluetoothScanUpdated{});
}
inline std::string connection_changed(const DeviceId& device) {
  return json(kiv_events::DeviceConnectionChanged{device});
}
inline std::string signal_failed(const DeviceId& device, std::optional<SignalId> signal, std::string reason) {
  return json(kiv_events::DeviceSignalFailed{device, signal, std::move(reason)});
}
inline std::string signal_sent(const DeviceId& device, const SignalId& signal, bool acknowledged) {
  return json(kiv_events::DeviceSignalSent{device, signal, acknowledged});
}

inline std::string scan_request(int seconds) {
  return kiv_bluetooth::debug_form(HubRequest{HubRequest::Scan{std::chrono::seconds(seconds)}});
}
inline std::string connect_request(std::string peripheral) {
  return kiv_bluetooth::debug_form(HubRequest{HubRequest::Connect{PeripheralId{std::move(peripheral)}}});
}
inline std::string disconnect_request(std::string peripheral) {
  return kiv_bluetooth::debug_form(HubRequest{HubRequest::Disconnect{PeripheralId{std::move(peripheral)}}});
}

class ServiceTest : public ::testing::Test {
 public:
  teska_testing::ScopedCaptureLog log;
  kiv_events::EventBus bus{1024};
  kiv_events::Subscription listener = bus.subscribe();
  kiv_bluetooth::MemoryHub hub;
  std::shared_ptr<kiv_bluetooth::DeviceService> service =
      kiv_bluetooth::DeviceService::create(bus, hub.starter());

  // Every bus event published since the last call, as JSON.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto next = listener.try_recv()) out.push_back(json(next->event));
    return out;
  }
  // Every request queued since the last call, in diagnostic form.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : hub.take_requests()) out.push_back(kiv_bluetooth::debug_form(r));
    return out;
  }
  void forget_so_far() {
    (void)events();
    (void)requests();
    log->clear();
  }

  // A finished scan that heard `hits`.
  void heard(std::vector<ScanHit> hits) {
    service->scan();
    hub.emit(HubEvent{HubEvent::ScanResults{std::move(hits)}});
  }
  // A saved device named as `peripheral` advertised it, heard and added; the events and requests
  // so far are dropped.
  DeviceId saved(std::string name, std::string peripheral) {
    heard({hit(peripheral, name, -50)});
    auto id = service->add_device(PeripheralId{std::move(peripheral)});
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().text());
    forget_so_far();
    return id.value_or(DeviceId{});
  }
  // The hub's report that the peripheral's link is now `link`.
  void link(std::string peripheral, LinkView link) {
    hub.emit(HubEvent{HubEvent::LinkChanged{PeripheralId{std::move(peripheral)}, link}});
  }
  kiv_bluetooth::DeviceViewData view_of(const DeviceId& device) {
    for (auto& v : service->device_views())
      if (v.device.id == device) return v;
    ADD_FAILURE() << "no view of " << device.to_string();
    return {};
  }
};

}  // namespace bluetooth_testing
