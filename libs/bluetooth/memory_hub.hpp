// A hub that runs no radio and does nothing by itself: the test that holds it reads the service's
// requests and answers with whatever hub events the case needs, and writes the two shared tables as
// the radio's hub would. Everything is synchronous: requests are on the queue when the service's
// operation returns, and `emit` returns once the service has applied the event, so no test waits
// on time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bluetooth/hub.hpp"

namespace kiv_bluetooth {

class MemoryHub {
 public:
  MemoryHub();
  MemoryHub(const MemoryHub&) = delete;
  MemoryHub& operator=(const MemoryHub&) = delete;

  // What `DeviceService::create` starts: it hands this hub its ends. One service per hub.
  HubStarter starter();
  bool started() const;

  // --- Requests ---------------------------------------------------------------------------------

  // The next request the service queued, if any; never waits.
  std::optional<HubRequest> next_request();
  // Every request queued so far, in order.
  std::vector<HubRequest> take_requests();
  // Waits for the next request at most `timeout` (for a benchmark or a test driving another thread;
  // the bound only keeps a failing case from hanging).
  std::optional<HubRequest> wait_request(std::chrono::milliseconds timeout);

  // --- Events -----------------------------------------------------------------------------------

  // Hands the event to the service and returns once the service has applied it (or is gone).
  void emit(HubEvent event);

  // --- The shared tables ------------------------------------------------------------------------

  void record_lead(const kiv_shared::SignalId& signal, Delay delay);
  // Puts the peripheral's connection in the table, or takes it out.
  void set_connection(const PeripheralId& peripheral, std::optional<Connection> connection);

 private:
  struct Ends;
  std::shared_ptr<Ends> ends_;
};

}  // namespace kiv_bluetooth
