#include "controllers/midi_backend.hpp"

#include <cctype>
#include <exception>
#include <memory>
#include <utility>

#include "controllers/rtmidi_support.hpp"

namespace kiv_controllers {
namespace {

// The ports of one system, or the system's own error text.
std::expected<std::vector<MidiPortInfo>, std::string> list_ports(MidiApi api) {
  if (auto why = detail::unreachable_without_asking(api)) return std::unexpected(std::move(*why));
  try {
    RtMidiIn input(detail::rtmidi_api(api), detail::kListingClient);
    detail::Reported reported;
    reported.watch(input);
    return detail::list_inputs(input, reported, api);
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
    if (listed) return std::move(*listed);
    if (!reasons.empty()) reasons += "; ";
    reasons += std::string(midi_api_name(api)) + ": " + listed.error();
  }
  if (reasons.empty()) reasons = "no MIDI system is configured";
  return std::unexpected(MidiError{MidiError::SystemUnreachable{std::move(reasons)}});
}

}  // namespace kiv_controllers
