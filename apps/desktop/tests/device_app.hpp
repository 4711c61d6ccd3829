// The headless program with its device service on an in-memory hub that the test scripts.
#pragma once

#include <string>
#include <vector>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "bluetooth/debug.hpp"
#include "bluetooth/memory_hub.hpp"
#include "events/event_json.hpp"

namespace desktop_testing {

class DeviceApp : public HeadlessApp {
 public:
  kiv_bluetooth::MemoryHub hub;

  DeviceApp() { parts.bluetooth_hub = hub.starter(); }

  kiv_bluetooth::DeviceService& devices() { return *state().devices; }

  // A finished scan that heard `hits` ({peripheral, name, rssi}).
  void heard(std::vector<kiv_bluetooth::ScanHit> hits) {
    ok("bluetooth_scan");
    hub.emit(kiv_bluetooth::HubEvent{kiv_bluetooth::HubEvent::ScanResults{std::move(hits)}});
  }
  // The device saved from a heard peripheral, as its id text; its link reported connected.
  std::string saved(const std::string& name, const std::string& peripheral) {
    heard({kiv_bluetooth::ScanHit{kiv_bluetooth::PeripheralId{peripheral}, name, -50}});
    const auto answer = ok("device_add", R"({"peripheral":")" + peripheral + R"("})");
    hub.emit(kiv_bluetooth::HubEvent{kiv_bluetooth::HubEvent::LinkChanged{
        kiv_bluetooth::PeripheralId{peripheral}, kiv_bluetooth::LinkView::Connected}});
    (void)hub.take_requests();
    return answer.size() >= 2 ? answer.substr(1, answer.size() - 2) : answer;
  }
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : hub.take_requests()) out.push_back(kiv_bluetooth::debug_form(r));
    return out;
  }
  std::vector<std::string> events_json() {
    std::vector<std::string> out;
    for (const auto& e : drain()) out.push_back(kiv_events::event_json(e));
    return out;
  }
};

}  // namespace desktop_testing
