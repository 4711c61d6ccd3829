// The interface between the device service and the Bluetooth hub, the one place that talks to the
// radio. The service never touches the radio: it puts `HubRequest`s on the hub's unbounded request
// queue, and the hub reports every outcome as a `HubEvent` on a second unbounded queue, which the
// service's forwarding thread applies one at a time, in order. Besides the two queues the hub shares
// exactly two tables with the service, each behind its own lock: the lead estimator, into which it
// records a sample for every confirmed reply, and the table of live connections, of which it is the
// only writer.
//
// What a hub must do with each request (the radio layer implements it; tests use `MemoryHub`):
//   Scan: scan for the duration, then send `ScanResults` with every peripheral heard, in its own
//     order (the service sorts), or `ScanFailed`.
//   Connect: want the peripheral connected and keep it so, reconnecting after a loss. Every change
//     of its record of the link is sent as `LinkChanged` (setting the same value again sends
//     nothing). A first attempt that fails sets the link to `Disconnected` and sends `ConnectFailed`.
//   Disconnect: stop wanting it, drop its pending replies without an event, disconnect it.
//   Send: write the signal's bytes to its characteristic, with or without response as it says, and
//     settle it with exactly one `SignalSent` (its `ReplyOutcome`) or `SignalFailed`: `NotConnected`
//     when the peripheral has no live connection, `NoCharacteristic` when the connection's list has
//     no writable entry of the signal's characteristic, else the write's own error. A signal that
//     expects a reply is `Confirmed` by a notification on the reply's characteristic that begins
//     with its prefix (recording the delay since the write in the shared estimator), `Answered` by
//     any other value on it, `NoReply` after 3 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bluetooth/characteristics.hpp"
#include "bluetooth/errors.hpp"
#include "bluetooth/lead.hpp"
#include "bluetooth/peripheral.hpp"
#include "bluetooth/queue.hpp"
#include "core/devices.hpp"
#include "shared/guarded.hpp"

namespace kiv_bluetooth {

// How long a scan runs: one the musician starts, and a search for a saved device by its name.
inline constexpr std::chrono::seconds kScanDuration{12};
inline constexpr std::chrono::seconds kSeekDuration{8};

struct HubRequest {
  struct Scan {
    std::chrono::milliseconds duration;
    bool operator==(const Scan&) const = default;
  };
  struct Connect {
    PeripheralId peripheral;
    bool operator==(const Connect&) const = default;
  };
  struct Disconnect {
    PeripheralId peripheral;
    bool operator==(const Disconnect&) const = default;
  };
  // A copy of the whole signal: a saved one, or a draft under test that is saved nowhere.
  struct Send {
    PeripheralId peripheral;
    kiv_core::Signal signal;
    bool operator==(const Send&) const = default;
  };
  std::variant<Scan, Connect, Disconnect, Send> kind;
  bool operator==(const HubRequest&) const = default;
};

// One peripheral heard by a scan. The name and strength are what the peripheral advertised: outside
// text and numbers, taken safely by the service.
struct ScanHit {
  PeripheralId peripheral;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;  // dBm
  bool operator==(const ScanHit&) const = default;
};

// What became of a written signal's reply, in this order.
struct ReplyOutcome {
  // A reply on the expected characteristic began with the expected prefix, `delay` after the write
  // began.
  struct Confirmed {
    Delay delay{};
    bool operator==(const Confirmed&) const = default;
  };
  // A reply on the expected characteristic did not begin with the prefix: its whole value.
  struct Answered {
    kiv_core::Bytes value;
    bool operator==(const Answered&) const = default;
  };
  // No matching reply within 3 s of the write.
  struct NoReply {
    bool operator==(const NoReply&) const = default;
  };
  // The signal expects no reply; its bytes were written.
  struct NotExpected {
    bool operator==(const NotExpected&) const = default;
  };
  std::variant<Confirmed, Answered, NoReply, NotExpected> kind;
  bool operator==(const ReplyOutcome&) const = default;
};

struct HubEvent {
  struct ScanResults {
    std::vector<ScanHit> hits;
    bool operator==(const ScanResults&) const = default;
  };
  struct ScanFailed {
    BluetoothError error;
    bool operator==(const ScanFailed&) const = default;
  };
  struct LinkChanged {
    PeripheralId peripheral;
    LinkView link;
    bool operator==(const LinkChanged&) const = default;
  };
  struct ConnectFailed {
    PeripheralId peripheral;
    BluetoothError error;
    bool operator==(const ConnectFailed&) const = default;
  };
  struct SignalSent {
    PeripheralId peripheral;
    ReplyOutcome outcome;
    kiv_shared::SignalId signal;
    bool operator==(const SignalSent&) const = default;
  };
  struct SignalFailed {
    PeripheralId peripheral;
    BluetoothError error;
    kiv_shared::SignalId signal;
    bool operator==(const SignalFailed&) const = default;
  };
  std::variant<ScanResults, ScanFailed, LinkChanged, ConnectFailed, SignalSent, SignalFailed> kind;
  bool operator==(const HubEvent&) const = default;
};

// The live connections: exactly the peripherals whose link is up, with what the link found.
using ConnectionTable = kiv_shared::Guarded<std::unordered_map<PeripheralId, Connection>>;

// What a hub is started with; it owns all of it from then on.
struct HubEnds {
  // The service's requests, in order. `recv` answers none once the service is gone: the hub then
  // ends (tasks it started may run on to their end).
  Receiver<HubRequest> requests;
  // Where every outcome goes. A send answering false means nobody listens any more; go on.
  Sender<HubEvent> events;
  std::shared_ptr<SharedLeads> leads;
  std::shared_ptr<ConnectionTable> connections;
};

// Starts a hub on the ends. Called once, by `DeviceService::create`, on the creating thread: it must
// return at once, the hub running on threads of its own. It never takes the device service's lock.
using HubStarter = std::function<void(HubEnds)>;

// Diagnostic forms, for logs and test failures.
std::string debug_form(const HubRequest& request);
std::string debug_form(const HubEvent& event);

}  // namespace kiv_bluetooth
