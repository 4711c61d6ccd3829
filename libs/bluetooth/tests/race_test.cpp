// The service from many threads at once, as on stage: the forwarding thread applying the hub's
// reports, the main thread's commands, the engine's sends and the ticker's lead look-ups. Every read
// checks an invariant; run it under the sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unordered_set>

#include "bluetooth/tests/service_fixture.hpp"

namespace bluetooth_testing {
namespace {

TEST_F(ServiceTest, CommandsHubReportsSendsAndLeadLookUpsRaceWithoutBreakingTheState) {
  std::vector<kiv_core::Device> devices;
  for (int i = 0; i < 4; ++i) {
    kiv_core::Device d{DeviceId::generate(), "D" + std::to_string(i), {}};
    d.signals.signals.push_back(signal_named("S" + std::to_string(i)));
    devices.push_back(d);
  }
  service->load(devices, {});
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  std::thread hub_side([&] {
    for (int round = 0; !stop; ++round) {
      std::vector<ScanHit> hits;
      for (int i = 0; i < 4; ++i)
        hits.push_back(hit("P" + std::to_string((round + i) % 6), "D" + std::to_string(i), -40));
      hub.emit(HubEvent{HubEvent::ScanResults{hits}});
      hub.emit(HubEvent{
          HubEvent::LinkChanged{PeripheralId{"P" + std::to_string(round % 6)}, LinkView::Connected}});
      hub.emit(HubEvent{HubEvent::ConnectFailed{PeripheralId{"P" + std::to_string(round % 5)},
                                                BluetoothError::not_nearby()}});
      hub.record_lead(devices[static_cast<std::size_t>(round % 4)].signals.signals[0].id,
                      std::chrono::milliseconds(round % 50));
    }
  });
  std::thread commands([&] {
    for (int round = 0; !stop; ++round) {
      const auto& d = devices[static_cast<std::size_t>(round % 4)];
      (void)service->connect(d.id);
      (void)service->add_device(PeripheralId{"P" + std::to_string(round % 6)});
      (void)service->disconnect(d.id);
      (void)service->rename_signal(d.id, d.signals.signals[0].id, "R" + std::to_string(round));
      (void)service->move_signal(d.id, d.signals.signals[0].id, 0);
    }
  });
  std::thread readers([&] {
    while (!stop) {
      for (const auto& d : devices) {
        service->send_next_signal(d.id);
        (void)service->lead_for(d.id, d.signals.signals[0].id);
      }
      // A peripheral belongs to at most one device, at every moment.
      std::unordered_set<PeripheralId> seen;
      for (const auto& [id, p] : service->known_peripherals())
        if (!seen.insert(p).second) ++broken;
      (void)service->device_views();
      (void)service->cache_leads();
      (void)hub.take_requests();
      (void)events();
    }
  });
  for (int i = 0; i < 200; ++i) std::this_thread::yield();
  // A bounded amount of work, not a time: enough rounds for the threads to meet.
  while (service->lead_samples().size() < 4) std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) (void)service->scan_state();
  stop = true;
  hub_side.join();
  commands.join();
  readers.join();
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace bluetooth_testing
