// The hub's reports applied to the device service: scan results and searches by name, link
// changes, connection failures, and the outcome of every written signal. This is the only place
// where the radio's reports become bus events about links, scans and sent signals.
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

#include "bluetooth/list.hpp"
#include "bluetooth/service.hpp"
#include "bluetooth/service_state.hpp"
#include "shared/log.hpp"
#include "shared/overloaded.hpp"

namespace kiv_bluetooth {

namespace {

namespace log = kiv_shared::log;
using kiv_core::Signal;
using kiv_shared::DeviceId;

constexpr std::string_view kTarget = "kiv_bluetooth::service";
// The longest local name an advertisement can carry.
constexpr std::size_t kLongestName = 248;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using kiv_shared::Overloaded;

std::vector<DeviceId> drain_seeking(std::unordered_set<DeviceId>& seeking) {
  std::vector<DeviceId> out(seeking.begin(), seeking.end());
  seeking.clear();
  return out;
}

// The signal's saved name in quotation marks, or "a signal".
std::string signal_label(const DeviceService::Inner& in, const DeviceId& device,
                         const kiv_shared::SignalId& signal) {
  if (const auto* saved = in.find_device(device)) {
    if (const Signal* found = find_signal(saved->signals, signal)) return "\"" + found->name + "\"";
  }
  return "a signal";
}

struct Repointing {
  DeviceId device;
  std::optional<PeripheralId> from;
  PeripheralId to;
};

// The hit a sought device is found again at: among the hits that advertise its name byte for byte
// (strongest first), the one at its cached peripheral when that is among them, else the strongest.
// A hit whose peripheral another saved device holds with a live link is passed over: that device
// is not to lose it.
const ScanHit* found_by_name(const std::vector<ScanHit>& hits, const std::string& label,
                             const DeviceId& device, const DeviceService::Inner& in) {
  const auto cached = in.peripheral_of(device);
  const ScanHit* best = nullptr;
  for (const auto& hit : hits) {
    if (!hit.name || *hit.name != label) continue;
    if (const auto holder = in.device_of(hit.peripheral);
        holder && *holder != device && in.link_of(*holder) != LinkView::Disconnected)
      continue;
    if (cached && hit.peripheral == *cached) return &hit;
    if (!best) best = &hit;
  }
  return best;
}

}  // namespace

std::string heard_name(std::string_view advertised) {
  std::string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(advertised.data());
  // No character takes more input than it gives output, so this much input always suffices.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(advertised.size(), 4 * kLongestName));
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    const std::string_view piece =
        c < 0 ? kReplacement
              : advertised.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    if (out.size() + piece.size() > kLongestName) break;
    out += piece;
  }
  return out;
}

void DeviceService::apply_scan_results(ScanOutcome outcome) {
  std::vector<PeripheralId> reconnect;
  std::vector<DeviceId> changed;
  std::vector<Repointing> repointed;
  {
    std::lock_guard lock(inner_->mutex);
    Inner& in = *inner_;
    in.scan.scanning = false;
    const auto sought = drain_seeking(in.seeking);
    if (const auto* failure = std::get_if<std::string>(&outcome)) {
      for (const auto& d : sought) {
        in.links[d] = LinkView::Disconnected;
        in.errors[d] = *failure;
        changed.push_back(d);
      }
      // The heard list stays as the last successful scan left it.
      in.scan.error = *failure;
    } else {
      auto hits = std::move(std::get<std::vector<ScanHit>>(outcome));
      for (auto& hit : hits) {
        if (hit.name) hit.name = heard_name(*hit.name);
      }
      std::ranges::stable_sort(hits, std::greater<>{},
                               [](const ScanHit& h) { return h.rssi.value_or(SHRT_MIN); });
      in.scan.error.reset();
      for (const auto& d : sought) {
        // A device that came up meanwhile is where it should be: never moved off a live link.
        if (in.link_of(d) == LinkView::Connected) continue;
        const std::string label = device_name(in.devices, d);
        if (const ScanHit* hit = found_by_name(hits, label, d, in)) {
          auto from = in.peripheral_of(d);
          in.bind(d, hit->peripheral);
          reconnect.push_back(hit->peripheral);
          if (from != hit->peripheral) {
            repointed.push_back(Repointing{d, std::move(from), hit->peripheral});
            ++in.edits;
          }
        } else {
          in.links[d] = LinkView::Disconnected;
          in.errors[d] = label + " wasn't found nearby; is it switched on?";
          changed.push_back(d);
        }
      }
      in.scan.heard.clear();
      in.scan.heard.reserve(hits.size());
      for (auto& hit : hits) {
        auto device = in.device_of(hit.peripheral);
        in.scan.heard.push_back(ScanEntry{std::move(hit.peripheral), std::move(hit.name), hit.rssi, device});
      }
    }
  }
  for (const auto& r : repointed) {
    log::info(kTarget, "a saved device now answers at another peripheral",
              {{"device", r.device.to_string()},
               {"from", r.from ? r.from->text : std::string("none")},
               {"to", r.to.text}});
  }
  for (const auto& p : reconnect) request(HubRequest{HubRequest::Connect{p}});
  for (const auto& d : changed) events_.publish(kiv_events::DeviceConnectionChanged{d});
  if (!reconnect.empty()) events_.publish(kiv_events::DevicesChanged{});
  events_.publish(kiv_events::BluetoothScanUpdated{});
}

void apply_hub_event(DeviceService& service, HubEvent event) {
  auto& in = *service.inner_;
  auto& bus = service.events_;
  std::visit(
      Overloaded{
          [&](HubEvent::ScanResults& r) { service.apply_scan_results(std::move(r.hits)); },
          [&](HubEvent::ScanFailed& f) { service.apply_scan_results(f.error.text()); },
          [&](HubEvent::LinkChanged& l) {
            DeviceId device;
            {
              std::lock_guard lock(in.mutex);
              const auto found = in.device_of(l.peripheral);
              if (!found) return;
              device = *found;
              in.links[device] = l.link;
              if (l.link == LinkView::Connected) in.errors.erase(device);
            }
            bus.publish(kiv_events::DeviceConnectionChanged{device});
          },
          [&](HubEvent::ConnectFailed& f) {
            DeviceId device;
            bool search = false;
            {
              std::lock_guard lock(in.mutex);
              const auto found = in.device_of(f.peripheral);
              if (!found) return;
              device = *found;
              // An attempt that was under way when the musician disconnected the device: its
              // failure is what they asked for, and must not bring the device back by name.
              if (in.let_go.contains(device)) return;
              if (std::holds_alternative<BluetoothError::NotNearby>(f.error.kind) &&
                  !in.looked_for_by_name.contains(device)) {
                in.looked_for_by_name.insert(device);
                search = true;
              } else {
                in.errors[device] = f.error.text();
              }
            }
            if (search) {
              service.seek(device);
            } else {
              bus.publish(kiv_events::DeviceConnectionChanged{device});
            }
          },
          [&](HubEvent::SignalSent& s) {
            DeviceId device;
            std::string device_label, signal_text;
            {
              std::lock_guard lock(in.mutex);
              const auto found = in.device_of(s.peripheral);
              if (!found) return;
              device = *found;
              device_label = device_name(in.devices, device);
              signal_text = signal_label(in, device, s.signal);
            }
            std::visit(Overloaded{
                           [&](const ReplyOutcome::Confirmed&) {
                             bus.publish(kiv_events::DeviceSignalSent{device, s.signal, true});
                           },
                           [&](const ReplyOutcome::NotExpected&) {
                             bus.publish(kiv_events::DeviceSignalSent{device, s.signal, false});
                           },
                           [&](const ReplyOutcome::Answered& a) {
                             // The whole reply on one line.
                             auto hex = kiv_core::format_hex(a.value);
                             std::ranges::replace(hex, '\n', ' ');
                             bus.publish(kiv_events::DeviceSignalFailed{
                                 device, s.signal,
                                 device_label + " answered " + signal_text + " with " + hex + " instead"});
                           },
                           [&](const ReplyOutcome::NoReply&) {
                             bus.publish(kiv_events::DeviceSignalFailed{
                                 device, s.signal, device_label + " didn't confirm " + signal_text});
                           },
                       },
                       s.outcome.kind);
          },
          [&](HubEvent::SignalFailed& f) {
            DeviceId device;
            std::string device_label, signal_text;
            {
              std::lock_guard lock(in.mutex);
              const auto found = in.device_of(f.peripheral);
              if (!found) return;
              device = *found;
              device_label = device_name(in.devices, device);
              signal_text = signal_label(in, device, f.signal);
            }
            std::string reason;
            if (std::holds_alternative<BluetoothError::NotConnected>(f.error.kind)) {
              reason = device_label + " is not connected";
            } else if (const auto* none = std::get_if<BluetoothError::NoCharacteristic>(&f.error.kind)) {
              reason = device_label + " doesn't accept data on " + characteristic_label(none->uuid) +
                       "; edit " + signal_text + " and choose another channel";
            } else {
              reason = signal_text + " could not be sent to " + device_label + ": " + f.error.text();
            }
            bus.publish(kiv_events::DeviceSignalFailed{device, f.signal, std::move(reason)});
          },
      },
      event.kind);
}

}  // namespace kiv_bluetooth
