#include "controllers/midi_backend.hpp"

#include <RtMidi.h>

#include <cctype>
#include <exception>
#include <memory>
#include <utility>

#include "shared/log.hpp"

namespace kiv_controllers {
namespace {

constexpr std::string_view kTarget = "kiv_controllers::midi_backend";
// The client name the MIDI system shows while a listing runs.
constexpr const char* kClientName = "TESKA";

RtMidi::Api rtmidi_api(MidiApi api) {
  return api == MidiApi::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

// RtMidi reports trouble after construction through its error callback (or prints it to standard
// error without one); this keeps the last report instead.
struct Reported {
  std::optional<std::string> text;

  static void callback(RtMidiError::Type, const std::string& text, void* self) {
    static_cast<Reported*>(self)->text = text;
  }
};

struct Listing {
  std::vector<MidiPortInfo> ports;
};

// The ports of one system, or the system's own error text.
std::expected<Listing, std::string> list_ports(MidiApi api) {
  try {
    RtMidiIn input(rtmidi_api(api), kClientName);
    Reported reported;
    input.setErrorCallback(&Reported::callback, &reported);
    const unsigned count = input.getPortCount();
    // A system that cannot be reached (no JACK server) reports it here and counts no port.
    if (reported.text && count == 0) return std::unexpected(*reported.text);
    Listing listing;
    listing.ports.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      reported.text.reset();
      std::string name = input.getPortName(i);
      if (reported.text || name.empty()) {
        kiv_shared::log::warn(kTarget, "skipping a MIDI port that would not report its name",
                              {{"error", reported.text.value_or("the port has no name")}});
        continue;
      }
      std::string shown = midi_port_display_name(api, name);
      listing.ports.push_back(MidiPortInfo{std::move(name), std::move(shown)});
    }
    return listing;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown error"));
  }
}

bool is_digit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string MidiError::text() const {
  struct Text {
    std::string operator()(const SystemUnreachable& e) const {
      return "the MIDI system could not be reached: " + e.reason;
    }
    std::string operator()(const ControllerGone& e) const {
      return "the controller " + e.name + " is no longer connected";
    }
    std::string operator()(const OpenFailed& e) const { return "could not open " + e.name + ": " + e.reason; }
  };
  return std::visit(Text{}, kind);
}

std::expected<std::optional<MidiPortInfo>, MidiError> MidiBackend::find_port(std::string_view id) const {
  auto listed = ports();
  if (!listed) return std::unexpected(listed.error());
  for (auto& port : *listed) {
    if (port.id == id) return std::optional<MidiPortInfo>(std::move(port));
  }
  return std::optional<MidiPortInfo>{};
}

std::string_view midi_api_name(MidiApi api) {
  return api == MidiApi::Alsa ? "alsa" : "jack";
}

std::string midi_port_display_name(MidiApi api, std::string_view reported) {
  if (api != MidiApi::Alsa) return std::string(reported);
  // "{client}:{port} {client number}:{port number}"
  const auto space = reported.rfind(' ');
  if (space == std::string_view::npos) return std::string(reported);
  const std::string_view address = reported.substr(space + 1);
  const auto colon = address.find(':');
  const auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (!is_digit(c)) return false;
    }
    return true;
  };
  if (colon == std::string_view::npos || !digits(address.substr(0, colon)) ||
      !digits(address.substr(colon + 1)))
    return std::string(reported);
  const std::string_view shown = reported.substr(0, space);
  return std::string(shown.empty() ? reported : shown);
}

PlatformMidiBackend::PlatformMidiBackend() : PlatformMidiBackend({MidiApi::Alsa, MidiApi::Jack}) {}

PlatformMidiBackend::PlatformMidiBackend(std::vector<MidiApi> apis) : apis_(std::move(apis)) {}

std::string PlatformMidiBackend::debug_form() const {
  return "PlatformMidiBackend";
}

std::string PlatformMidiBackend::name() const {
  return "rtmidi";
}

std::expected<std::vector<MidiPortInfo>, MidiError> PlatformMidiBackend::ports() const {
  std::string reasons;
  for (MidiApi api : apis_) {
    auto listed = list_ports(api);
    if (listed) return std::move(listed->ports);
    if (!reasons.empty()) reasons += "; ";
    reasons += std::string(midi_api_name(api)) + ": " + listed.error();
  }
  if (reasons.empty()) reasons = "no MIDI system is configured";
  return std::unexpected(MidiError{MidiError::SystemUnreachable{std::move(reasons)}});
}

}  // namespace kiv_controllers
