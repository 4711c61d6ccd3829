/*
 * Keeps the ends the service hands over, so that a test can pull requests, push events and write
 * the shared tables itself. Until the starter has run, each call finds no ends and returns
 * empty-handed or does nothing.
 */
#include "bluetooth/memory_hub.hpp"

namespace kiv_bluetooth {

struct MemoryHub::Ends {
  std::mutex mutex;
  std::optional<HubEnds> ends;
};

MemoryHub::MemoryHub() : ends_(std::make_shared<Ends>()) {}

HubStarter MemoryHub::starter() {
  // The closure shares ownership of the ends, so it stays usable after the hub object is gone.
  return [ends = ends_](HubEnds given) {
    std::lock_guard lock(ends->mutex);
    ends->ends.emplace(std::move(given));
  };
}

bool MemoryHub::started() const {
  std::lock_guard lock(ends_->mutex);
  return ends_->ends.has_value();
}

std::optional<HubRequest> MemoryHub::next_request() {
  std::lock_guard lock(ends_->mutex);
  if (!ends_->ends) return std::nullopt;
  return ends_->ends->requests.try_recv();
}

std::vector<HubRequest> MemoryHub::take_requests() {
  std::vector<HubRequest> out;
  while (auto r = next_request()) out.push_back(std::move(*r));
  return out;
}

std::optional<HubRequest> MemoryHub::wait_request(std::chrono::milliseconds timeout) {
  Receiver<HubRequest>* requests = nullptr;
  {
    // Only the pointer is fetched under the lock; waiting with it held would block the hub's other
    // calls, `emit` included, for the whole timeout.
    std::lock_guard lock(ends_->mutex);
    if (!ends_->ends) return std::nullopt;
    requests = &ends_->ends->requests;
  }
  // The ends stay in place once started; only this hub's user reads them.
  return requests->recv_for(timeout);
}

void MemoryHub::emit(HubEvent event) {
  Sender<HubEvent> events;
  {
    std::lock_guard lock(ends_->mutex);
    if (!ends_->ends) return;
    events = ends_->ends->events;
  }
  // Waits only for an event that was queued, on a copied sender and outside the lock.
  if (events.send(std::move(event))) events.wait_finished();
}

void MemoryHub::record_lead(const kiv_shared::SignalId& signal, Delay delay) {
  std::shared_ptr<SharedLeads> leads;
  {
    std::lock_guard lock(ends_->mutex);
    if (!ends_->ends) return;
    leads = ends_->ends->leads;
  }
  leads->with([&](LeadEstimator& e) { e.record(signal, delay); });
}

void MemoryHub::set_connection(const PeripheralId& peripheral, std::optional<Connection> connection) {
  std::shared_ptr<ConnectionTable> table;
  {
    std::lock_guard lock(ends_->mutex);
    if (!ends_->ends) return;
    table = ends_->ends->connections;
  }
  table->with([&](auto& map) {
    if (connection) {
      map[peripheral] = std::move(*connection);
    } else {
      map.erase(peripheral);
    }
  });
}

}  // namespace kiv_bluetooth
