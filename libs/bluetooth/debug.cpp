/*
 * Builds readable text for signals, devices, characteristics, lead samples, hub requests and hub
 * events. The forms nest: a device contains the forms of its signals, and a send request contains
 * the form of the signal it carries. Names, peripheral ids and error texts pass through
 * `debug_text`, while UUIDs and the program's own ids are printed by their `to_string`. Each
 * variant is visited with one lambda for each alternative, so adding an alternative without a
 * lambda fails to compile.
 */
#include "bluetooth/debug.hpp"

#include <map>
#include <variant>

#include "bluetooth/hub.hpp"
#include "shared/escape.hpp"
#include "shared/overloaded.hpp"

namespace kiv_bluetooth {

namespace {

using kiv_shared::Overloaded;

// Decimal values, not hex: the bytes 0x01 and 0xff give `[1, 255]`, and no bytes give `[]`.
std::string bytes_form(const kiv_core::Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Names the alternative instead of giving the musician's sentence. That keeps `Other` and
// `Platform` apart and shows the peripheral of a `NotConnected`, which `BluetoothError::text`
// leaves out.
std::string error_form(const BluetoothError& e) {
  return std::visit(
      Overloaded{
          [](const BluetoothError::Other& o) { return "Other(" + debug_text(o.text) + ")"; },
          [](const BluetoothError::NotNearby&) { return std::string("NotNearby"); },
          [](const BluetoothError::NotConnected& n) {
            return "NotConnected(" + debug_text(n.peripheral.text) + ")";
          },
          [](const BluetoothError::NoCharacteristic& n) {
            return "NoCharacteristic(" + n.uuid.to_string() + ")";
          },
          [](const BluetoothError::Platform& p) { return "Platform(" + debug_text(p.text) + ")"; },
      },
      e.kind);
}

}  // namespace

// The quotes are added here, around what `append_escaped` writes, so the start and end of outside
// text stay visible within a longer form.
std::string debug_text(std::string_view text) {
  std::string out = "\"";
  kiv_shared::append_escaped(out, text, kiv_shared::Escaping{true, true});
  return out + "\"";
}

std::string debug_form(const kiv_core::Signal& s) {
  std::string out =
      "Signal { id: " + s.id.to_string() + ", name: " + debug_text(s.name) +
      ", characteristic: " + s.characteristic.to_string() + ", bytes: " + bytes_form(s.bytes) +
      ", write: " + (s.write == kiv_core::WriteView::WithResponse ? "WithResponse" : "WithoutResponse") +
      ", expect: ";
  // Tests whether a reply is expected at all, not whether its prefix has bytes: an empty prefix
  // still prints as `Some`, with `prefix: []`.
  if (s.expect) {
    out += "Some(ReplyMatch { characteristic: " + s.expect->characteristic.to_string() +
           ", prefix: " + bytes_form(s.expect->prefix) + " })";
  } else {
    out += "None";
  }
  // Presence is what counts here too: a lead of 0 ms prints as `Some(0)`, distinct from `None` for
  // a signal with no lead set.
  out +=
      ", lead_ms: " + (s.lead_ms ? "Some(" + std::to_string(*s.lead_ms) + ")" : std::string("None")) + " }";
  return out;
}

std::string debug_form(const kiv_core::Device& d) {
  std::string out = "Device { id: " + d.id.to_string() + ", name: " + debug_text(d.name) +
                    ", signals: SignalList { signals: [";
  for (std::size_t i = 0; i < d.signals.signals.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_form(d.signals.signals[i]);
  }
  // Closes the list, the `SignalList` and the `Device` in turn, so a device without signals ends
  // in `signals: SignalList { signals: [] } }`.
  return out + "] } }";
}

std::string debug_form(const CharacteristicInfo& c) {
  auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  return "CharacteristicInfo { uuid: " + c.uuid.to_string() + ", service: " + c.service.to_string() +
         ", can_write: " + flag(c.can_write) +
         ", can_write_without_response: " + flag(c.can_write_without_response) +
         ", can_notify: " + flag(c.can_notify) + " }";
}

std::string debug_form(const LeadEstimator& leads) {
  // In id order, so the form does not depend on the map's hashing.
  const auto samples = leads.samples();
  // `samples` was returned by value, so the form is built from a snapshot and the estimator itself
  // is left as it was.
  const std::map<kiv_shared::SignalId, std::vector<Delay>> ordered(samples.begin(), samples.end());
  std::string out = "LeadEstimator { samples: {";
  bool first = true;
  for (const auto& [id, list] : ordered) {
    out += first ? " " : ", ";
    first = false;
    out += id.to_string() + ": [";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(list[i].count()) + "ns";
    }
    out += "]";
  }
  // `first` is still true only when there were no signals, and the braces then close directly as
  // `samples: {} }`. Otherwise a space goes before them, as in `samples: { id: [5ns] } }`.
  return out + (first ? "} }" : " } }");
}

std::string debug_form(const HubRequest& request) {
  return std::visit(
      Overloaded{
          [](const HubRequest::Scan& s) { return "Scan(" + std::to_string(s.duration.count()) + "ms)"; },
          [](const HubRequest::Connect& c) { return "Connect(" + debug_text(c.peripheral.text) + ")"; },
          [](const HubRequest::Disconnect& c) { return "Disconnect(" + debug_text(c.peripheral.text) + ")"; },
          [](const HubRequest::Send& s) {
            return "Send(" + debug_text(s.peripheral.text) + ", " + debug_form(s.signal) + ")";
          },
      },
      request.kind);
}

std::string debug_form(const HubEvent& event) {
  return std::visit(
      Overloaded{
          [](const HubEvent::ScanResults& r) {
            // Lists the peripheral ids only. The advertised name and strength are left out, so two
            // results that differ just in those print the same.
            std::string out = "ScanResults([";
            for (std::size_t i = 0; i < r.hits.size(); ++i) {
              if (i > 0) out += ", ";
              out += debug_text(r.hits[i].peripheral.text);
            }
            return out + "])";
          },
          [](const HubEvent::ScanFailed& f) { return "ScanFailed(" + error_form(f.error) + ")"; },
          [](const HubEvent::LinkChanged& l) {
            return "LinkChanged(" + debug_text(l.peripheral.text) + ", " +
                   std::string(link_view_name(l.link)) + ")";
          },
          [](const HubEvent::ConnectFailed& f) {
            return "ConnectFailed(" + debug_text(f.peripheral.text) + ", " + error_form(f.error) + ")";
          },
          [](const HubEvent::SignalSent& s) {
            // The outcome is a variant inside the event and needs a visit of its own. Its text
            // then goes between the peripheral and the signal id, following the field order of
            // `SignalSent`.
            const std::string outcome = std::visit(
                Overloaded{
                    [](const ReplyOutcome::Confirmed& c) {
                      // The delay is printed in nanoseconds, unrounded: a reply after 35 ms shows
                      // as `Confirmed(35000000ns)`.
                      return "Confirmed(" + std::to_string(c.delay.count()) + "ns)";
                    },
                    [](const ReplyOutcome::Answered& a) { return "Answered(" + bytes_form(a.value) + ")"; },
                    [](const ReplyOutcome::NoReply&) { return std::string("NoReply"); },
                    [](const ReplyOutcome::NotExpected&) { return std::string("NotExpected"); },
                },
                s.outcome.kind);
            return "SignalSent(" + debug_text(s.peripheral.text) + ", " + outcome + ", " +
                   s.signal.to_string() + ")";
          },
          [](const HubEvent::SignalFailed& f) {
            return "SignalFailed(" + debug_text(f.peripheral.text) + ", " + error_form(f.error) + ", " +
                   f.signal.to_string() + ")";
          },
      },
      event.kind);
}

}  // namespace kiv_bluetooth
