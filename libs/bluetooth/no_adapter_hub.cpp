/*
 * Answers the service's requests in order on one detached thread, with no radio behind them.
 * Requests turn at once into failure or link events on the service's queue, and the loop ends when
 * the request queue does.
 */
#include "bluetooth/no_adapter_hub.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <unordered_map>

#include "shared/log.hpp"
#include "shared/overloaded.hpp"

namespace kiv_bluetooth {

namespace {

using kiv_shared::Overloaded;

void run(HubEnds ends) {
  // The hub's record of each peripheral's link; a change is reported, the same value is not.
  std::unordered_map<PeripheralId, LinkView> links;
  // An unknown peripheral starts as Disconnected, so a Disconnect for one never seen reports
  // nothing.
  const auto set_link = [&](const PeripheralId& peripheral, LinkView link) {
    auto [at, created] = links.try_emplace(peripheral, LinkView::Disconnected);
    if (at->second == link) return;
    at->second = link;
    (void)ends.events.send(HubEvent{HubEvent::LinkChanged{peripheral, link}});
  };
  const BluetoothError no_adapter = BluetoothError::other(std::string(kNoAdapterText));
  while (auto request = ends.requests.recv()) {
    std::visit(Overloaded{
                   [&](const HubRequest::Scan&) {
                     (void)ends.events.send(HubEvent{HubEvent::ScanFailed{no_adapter}});
                   },
                   [&](const HubRequest::Connect& c) {
                     // Both steps are real changes, so a Connect gives two LinkChanged events
                     // before its ConnectFailed, and the record is back at Disconnected for the
                     // next one.
                     set_link(c.peripheral, LinkView::Connecting);
                     set_link(c.peripheral, LinkView::Disconnected);
                     (void)ends.events.send(HubEvent{HubEvent::ConnectFailed{c.peripheral, no_adapter}});
                   },
                   [&](const HubRequest::Disconnect& d) { set_link(d.peripheral, LinkView::Disconnected); },
                   [&](const HubRequest::Send& s) {
                     (void)ends.events.send(HubEvent{HubEvent::SignalFailed{
                         s.peripheral, BluetoothError::not_connected(s.peripheral), s.signal.id}});
                   },
               },
               request->kind);
  }
}

}  // namespace

HubStarter no_adapter_hub() {
  return [](HubEnds ends) {
    // `std::thread` throws when no thread can be had. The ends are then destroyed with the
    // closure, which closes the request queue, so later requests are refused instead of piling up.
    try {
      std::thread([ends = std::move(ends)]() mutable {
        ::pthread_setname_np(::pthread_self(), "kiv-ble-hub");
        run(std::move(ends));
      }).detach();
    } catch (const std::system_error& e) {
      kiv_shared::log::warn("kiv_bluetooth::hub",
                            "the Bluetooth hub could not be started; devices will not respond",
                            {{"error", e.what()}});
    }
  };
}

}  // namespace kiv_bluetooth
