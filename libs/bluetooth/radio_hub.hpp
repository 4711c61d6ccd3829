// The hub over a real radio (hub.hpp says what a hub does with each request): one thread
// ("kiv-ble-hub") that owns every peripheral's record (is it wanted, what is its link, how many
// reconnection attempts failed) and the replies that signals still wait for, and that never waits
// on the radio. Everything that waits on the radio runs on threads the hub starts and forgets: a
// scan per scan request ("kiv-ble-scan"), a link task per link attempt ("kiv-ble-link"), a
// disconnection ("kiv-ble-drop"), and one writer per peripheral ("kiv-ble-write") that writes that
// peripheral's signals one after the other, in the order they were sent, so that a device that
// hangs holds up only its own signals. Each reports back to the hub through its one queue, and
// the hub handles one item at a time in the order they came. Every 100 ms, while a reply is awaited
// or a dropped device waits for its next attempt, the hub settles the replies older than 3 s and
// starts the reconnections that are due (after 1 s, 2 s, then every 5 s).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bluetooth/ble_platform.hpp"
#include "bluetooth/hub.hpp"

namespace kiv_bluetooth {

// The hub's time. The program's is the steady clock; a test's moves only when the test says.
class HubClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~HubClock() = default;
  virtual time_point now() const = 0;
  // A manual clock's hub never waits for time to pass: it looks at the clock when something
  // arrives (a test's `RadioHub::view` included).
  virtual bool manual() const { return false; }
};

// A reply is awaited this long before the signal is reported without one.
inline constexpr std::chrono::seconds kReplyTimeout{3};
// The hub's tick.
inline constexpr std::chrono::milliseconds kTick{100};

// One peripheral as the hub holds it.
struct PeripheralRecordView {
  PeripheralId peripheral;
  LinkView link = LinkView::Disconnected;
  bool wanted = false;
  bool connecting = false;
  bool has_connection = false;
  std::uint32_t attempts = 0;  // failed reconnection attempts since the link was last up
  std::optional<HubClock::time_point> retry_at;
};

struct HubView {
  std::vector<PeripheralRecordView> peripherals;  // by id
  std::size_t pending_replies = 0;
  std::size_t signals_being_written = 0;
};

struct RadioHubOptions {
  // None: the steady clock.
  std::shared_ptr<HubClock> clock;
};

class RadioHub {
 public:
  static std::shared_ptr<RadioHub> create(std::shared_ptr<BlePlatform> platform,
                                          RadioHubOptions options = {});
  ~RadioHub();
  RadioHub(const RadioHub&) = delete;
  RadioHub& operator=(const RadioHub&) = delete;

  // What `DeviceService::create` starts the hub with. Start it once.
  HubStarter starter();

  // Once the hub has handled everything that reached it before this call (and a tick that was
  // due), its records; none when it is not running or did not answer within `bound`. Any thread.
  std::optional<HubView> view(std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Waits until the hub has ended (its service is gone) and so has every thread it started, at
  // most `bound`. Any thread.
  bool wait_ended(std::chrono::milliseconds bound);

  struct Runtime;

 private:
  explicit RadioHub(std::shared_ptr<Runtime> runtime);
  std::shared_ptr<Runtime> runtime_;
};

// The program's hub: over BlueZ on the system bus, with the platform's own bounds.
HubStarter bluez_hub();

}  // namespace kiv_bluetooth
