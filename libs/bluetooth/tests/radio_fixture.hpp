// The radio hub over the mock BlueZ, driven as the device service drives it: requests in, hub events
// out, the two shared tables at hand. A manual clock moves the hub's time only when the test says,
// so that replies waited for 3 s and reconnections after 1, 2 and 5 s are shown without waiting.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bluetooth/ble_platform.hpp"
#include "bluetooth/bluez/platform.hpp"
#include "bluetooth/radio_hub.hpp"
#include "libs/bluetooth/tests/mock_bluez.hpp"

namespace bluez_testing {

using namespace std::chrono_literals;
using kiv_bluetooth::HubEvent;
using kiv_bluetooth::HubRequest;
using kiv_bluetooth::LinkView;
using kiv_bluetooth::PeripheralId;

class ManualClock final : public kiv_bluetooth::HubClock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(now_.load())); }
  bool manual() const override { return true; }
  void advance(std::chrono::nanoseconds by) { now_ += by.count(); }

 private:
  std::atomic<std::int64_t> now_{std::chrono::nanoseconds(1h).count()};
};

// Ample for every call on a loaded machine; a test that shows a bound sets its own.
inline kiv_bluetooth::RadioBounds ample_bounds() {
  return kiv_bluetooth::RadioBounds{10s, 10s, 10s, 10s};
}

inline kiv_shared::Uuid uuid(std::string_view text) {
  return *kiv_shared::Uuid::parse(text);
}

// The stage device most tests use: a service with a characteristic to write signals to and one that
// notifies replies.
inline constexpr const char* kStageService = "0000fa00-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kWriteCharacteristic = "0000fa02-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kReplyCharacteristic = "0000fa03-0000-1000-8000-00805f9b34fb";

struct StageDevice {
  std::string path;
  std::string write;  // the characteristic signals are written to
  std::string reply;  // the characteristic that notifies replies
  PeripheralId id;
};

class RadioHubFixture : public ::testing::Test {
 protected:
  MockBluez mock;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<kiv_bluetooth::RadioHub> hub;
  kiv_bluetooth::Sender<HubRequest> requests;
  kiv_bluetooth::Receiver<HubEvent> events;
  std::shared_ptr<kiv_bluetooth::SharedLeads> leads = std::make_shared<kiv_bluetooth::SharedLeads>();
  std::shared_ptr<kiv_bluetooth::ConnectionTable> connections =
      std::make_shared<kiv_bluetooth::ConnectionTable>();

  void TearDown() override {
    if (!hub) return;
    requests = {};
    events.close();
    EXPECT_TRUE(hub->wait_ended(30s)) << "the hub or a thread it started did not end";
  }

  // Starts the hub over a fresh BlueZ platform.
  void start(kiv_bluetooth::RadioBounds bounds = ample_bounds(), bool manual_clock = false) {
    kiv_bluetooth::RadioHubOptions options;
    if (manual_clock) {
      clock = std::make_shared<ManualClock>();
      options.clock = clock;
    }
    hub = kiv_bluetooth::RadioHub::create(kiv_bluetooth::bluez_platform(bounds), options);
    auto [request_sender, request_receiver] = kiv_bluetooth::unbounded_queue<HubRequest>();
    auto [event_sender, event_receiver] = kiv_bluetooth::unbounded_queue<HubEvent>();
    requests = std::move(request_sender);
    events = std::move(event_receiver);
    hub->starter()(
        kiv_bluetooth::HubEnds{std::move(request_receiver), std::move(event_sender), leads, connections});
  }

  void request(HubRequest r) { requests.send(std::move(r)); }

  // The next hub event; the bound only keeps a broken case from hanging.
  std::optional<HubEvent> next(std::chrono::milliseconds bound = 20s) { return events.recv_for(bound); }

  // The next event's diagnostic form, "none" when nothing came.
  std::string next_text(std::chrono::milliseconds bound = 20s) {
    auto e = next(bound);
    return e ? kiv_bluetooth::debug_form(*e) : std::string("none");
  }

  // The hub's time moves on, and the hub looks at it (running a tick that is due).
  void advance(std::chrono::nanoseconds by) {
    clock->advance(by);
    EXPECT_TRUE(hub->view().has_value());
  }

  // Once the hub handled everything sent so far: its record of the peripheral.
  kiv_bluetooth::PeripheralRecordView record(const PeripheralId& id) {
    auto view = hub->view();
    EXPECT_TRUE(view.has_value());
    if (view) {
      for (const auto& r : view->peripherals)
        if (r.peripheral == id) return r;
    }
    return {};
  }

  // Asks the hub until `done` holds for its view; the bound only keeps a broken case from hanging.
  template <class F>
  bool hub_reaches(F done, std::chrono::milliseconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (auto view = hub->view(); view && done(*view)) return true;
      std::this_thread::sleep_for(2ms);  // the hub's threads report on their own time
    }
    return false;
  }

  // A stage device on `adapter` ("hci0"), added to the mock.
  StageDevice stage_device(const std::string& address, const std::string& name = "Lights", int mtu = 23,
                           const std::string& adapter = "hci0") {
    StageDevice d;
    d.path = mock.add_device(adapter, address, name);
    const auto service = mock.add_service(d.path, kStageService, 1);
    d.write =
        mock.add_characteristic(service, kWriteCharacteristic, {"write", "write-without-response"}, mtu, 1);
    d.reply = mock.add_characteristic(service, kReplyCharacteristic, {"notify"}, mtu, 2);
    d.id = PeripheralId{address};
    return d;
  }

  // Connects the peripheral and expects its link to come up.
  void link_up(const PeripheralId& id) {
    request(HubRequest{HubRequest::Connect{id}});
    EXPECT_EQ(next_text(),
              kiv_bluetooth::debug_form(HubEvent{HubEvent::LinkChanged{id, LinkView::Connecting}}));
    EXPECT_EQ(next_text(),
              kiv_bluetooth::debug_form(HubEvent{HubEvent::LinkChanged{id, LinkView::Connected}}));
  }
};

inline std::string text_of(const HubEvent& e) {
  return kiv_bluetooth::debug_form(e);
}

}  // namespace bluez_testing
