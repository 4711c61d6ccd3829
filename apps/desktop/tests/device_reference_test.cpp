// The answers the devices page, the signal editor and the song cues read, in the core's own JSON,
// written down as reference files: the device list (a connected device with what it offers and a
// signal of every kind, a device whose connection failed), the scan (named, unnamed and saved
// peripherals), a device's usage, and the device events. The front end's preview backend is
// checked against the same files, member by member. Ids are made at random by the core, so they
// are written as fixed ones in order of appearance.
//
// The references are rewritten, instead of compared, when TESKA_UPDATE_REFERENCE=1.
#include <gtest/gtest.h>

#include "apps/desktop/tests/device_app.hpp"
#include "apps/desktop/tests/reference.hpp"

namespace kiv_desktop {
namespace {

using desktop_testing::DeviceApp;
using desktop_testing::expect_reference;
using desktop_testing::stable_ids;
using kiv_bluetooth::BluetoothError;
using kiv_bluetooth::HubEvent;
using kiv_bluetooth::PeripheralId;
using namespace std::chrono_literals;

std::string unquoted(const std::string& answer) {
  return answer.substr(1, answer.size() - 2);
}

kiv_bluetooth::CharacteristicInfo offered(std::string_view uuid, std::uint8_t properties) {
  return kiv_bluetooth::CharacteristicInfo::from_properties(
      *kiv_shared::Uuid::parse(uuid), *kiv_shared::Uuid::parse("0000fa00-0000-1000-8000-00805f9b34fb"),
      properties);
}

class DeviceReference : public DeviceApp {
 protected:
  std::string mask, glow, dim, fog;

  void SetUp() override {
    heard({{PeripheralId{"AA:01"}, "MASK-5EBD14", -61},
           {PeripheralId{"BB:02"}, std::nullopt, std::nullopt},
           {PeripheralId{"CC:03"}, "FOG-7A21", -80}});
    mask = unquoted(ok("device_add", R"({"peripheral":"AA:01"})"));
    const std::string to_mask = R"({"deviceId":")" + mask + R"(","draft":)";
    glow = unquoted(
        ok("device_signal_save",
           to_mask + R"({"name":"Glow","characteristic":"fa02","hex":"c0 01 7f","write":"withResponse",)"
                     R"("expect":{"characteristic":"fa03","prefix":"c0"},"leadMs":250}})"));
    dim =
        unquoted(ok("device_signal_save", to_mask + R"({"name":"Dim","characteristic":"fa02","hex":"00"}})"));
    // Write (0x08) and write without response (0x04) on fa02; notify (0x10) on fa03.
    hub.set_connection(PeripheralId{"AA:01"},
                       kiv_bluetooth::Connection{247,
                                                 {offered("0000fa02-0000-1000-8000-00805f9b34fb", 0x0C),
                                                  offered("0000fa03-0000-1000-8000-00805f9b34fb", 0x10)}});
    hub.emit(HubEvent{HubEvent::LinkChanged{PeripheralId{"AA:01"}, kiv_bluetooth::LinkView::Connected}});
    hub.record_lead(*kiv_shared::SignalId::parse(glow), 20ms);
    ok("engine_dispatch", R"({"command":{"type":"NextDeviceSignal","deviceId":")" + mask + R"("}})");
    fog = unquoted(ok("device_add", R"({"peripheral":"CC:03"})"));
    // Not nearby: the core looks for it again by name, and a scan without it says so on its card.
    hub.emit(HubEvent{HubEvent::ConnectFailed{PeripheralId{"CC:03"}, BluetoothError::not_nearby()}});
    hub.emit(HubEvent{HubEvent::ScanResults{
        {{PeripheralId{"AA:01"}, "MASK-5EBD14", -61}, {PeripheralId{"BB:02"}, std::nullopt, std::nullopt}}}});
    (void)hub.take_requests();
    drain();
  }
};

TEST_F(DeviceReference, TheDeviceListAsThePageReadsIt) {
  expect_reference(stable_ids(ok("devices")), "devices.json");
}

TEST_F(DeviceReference, TheScanAsThePageReadsIt) {
  expect_reference(stable_ids(ok("bluetooth_scan_state")), "bluetooth_scan_state.json");
}

TEST_F(DeviceReference, ADevicesUsage) {
  expect_reference(ok("device_usage", R"({"deviceId":")" + mask + R"("})"), "device_usage.json");
}

TEST_F(DeviceReference, TheDeviceEventsAsThePageReadsThem) {
  ok("engine_dispatch", R"({"command":{"type":"NextDeviceSignal","deviceId":")" + fog + R"("}})");
  hub.emit(HubEvent{HubEvent::SignalSent{PeripheralId{"AA:01"},
                                         {kiv_bluetooth::ReplyOutcome::Confirmed{12ms}},
                                         *kiv_shared::SignalId::parse(glow)}});
  ok("engine_dispatch",
     R"({"command":{"type":"SendDeviceSignal","deviceId":")" + fog + R"(","signalId":")" + glow + R"("}})");
  hub.emit(HubEvent{HubEvent::LinkChanged{PeripheralId{"AA:01"}, kiv_bluetooth::LinkView::Reconnecting}});
  ok("bluetooth_scan");
  ok("device_forget", R"({"deviceId":")" + fog + R"("})");
  std::string all = "[";
  for (const auto& e : events_json()) all += (all.size() > 1 ? "," : "") + e;
  expect_reference(stable_ids(all + "]"), "device_events.json");
}

}  // namespace
}  // namespace kiv_desktop
