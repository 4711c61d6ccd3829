/*
 * Lists the MIDI input ports by trying the configured systems in order inside one job on the MIDI
 * worker, while the caller waits for a bounded time. Each system yields either its ports or a
 * short reason. The first list ends the search, and if there is none the collected reasons become
 * one `MidiError`. Failures thus pass through two layers: the worker's own (no answer, or a job
 * that failed) and the listing's. Port identities stay as listed, and only the display name is
 * trimmed.
 */
#include "controllers/midi_backend.hpp"

#include <cctype>
#include <exception>
#include <memory>
#include <utility>

#include "controllers/jack_client.hpp"
#include "controllers/midi_worker.hpp"
#include "controllers/rtmidi_support.hpp"
#include "shared/log.hpp"
#include "shared/words.hpp"


namespace kiv_controllers {
namespace {

constexpr std::string_view kTarget = "kiv_controllers::midi_backend";

// The ports JACK lists, through JACK itself: a client of the listing's own for the moment, asked
// for only when a server listens (jack_client.hpp).
std::expected<std::vector<MidiPortInfo>, std::string> list_jack_ports() {
  auto client = detail::JackClient::open(detail::kListingClient);
  if (!client) return std::unexpected(std::move(client.error()));
  std::vector<MidiPortInfo> ports;
  for (auto& name : detail::jack_midi_ports((*client)->get(), true)) {
    std::string id = detail::port_text(name);
    // Must come before the next line, which moves `id` away.
    std::string shown = midi_port_display_name(MidiApi::Jack, id);
    ports.push_back(MidiPortInfo{std::move(id), std::move(shown)});
  }
  return ports;
}

// The ports of one system, or why it cannot be reached in the musician's words (its own text in
// the log).
std::expected<std::vector<MidiPortInfo>, std::string> list_ports(MidiApi api) {
  if (auto why = detail::unreachable_without_asking(api)) return std::unexpected(std::move(*why));
  if (api == MidiApi::Jack) return list_jack_ports();
  // A listing that fails and one that throws both end here: the detail goes to the log and the
  // caller gets the fixed sentence.
  std::string own;
  try {
    // Declared before `input`, which is made with a reference to it, so that it is destroyed after
    // it.
    detail::Reported reported;
    auto input = detail::make_rtmidi<RtMidiIn>(detail::kListingClient, reported);
    auto listed = detail::list_inputs(*input, reported, api);
    if (listed) return listed;
    own = listed.error();
  } catch (const std::exception& e) {
    own = e.what();
  } catch (...) {
    own = "unknown error";
  }
  kiv_shared::log::warn(kTarget, "the ALSA sequencer could not be opened", {{"error", own}});
  return std::unexpected(alsa_not_opened());
}

bool is_digit(char c) {
  // The cast matters: a negative `char`, as in UTF-8 names, is undefined behaviour for
  // `std::isdigit`.
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

MidiError MidiError::unreached(const std::vector<std::string>& reasons) {
  if (reasons.empty()) return MidiError{SystemUnreachable{"no MIDI system is configured"}};
  return MidiError{NoSystem{kiv_shared::joined_with_and(reasons)}};
}

std::string MidiError::text() const {
  struct Text {
    std::string operator()(const SystemUnreachable& e) const {
      return "the MIDI system could not be reached: " + e.reason;
    }
    std::string operator()(const ControllerGone& e) const {
      return "the controller " + e.name + " is no longer connected";
    }
    std::string operator()(const OpenFailed& e) const { return "could not open " + e.name + ": " + e.reason; }
    std::string operator()(const NoSystem& e) const { return "No MIDI system: " + e.why; }
    std::string operator()(const NoAnswer& e) const { return midi_did_not_answer(e.bound); }
  };
  return std::visit(Text{}, kind);
}

// Makes one new listing per call. An empty optional means the listing worked but the port is
// absent; an error means nothing is known about it.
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

std::string alsa_not_opened() {
  return "the ALSA sequencer could not be opened";
}

std::string midi_port_display_name(MidiApi api, std::string_view reported) {
  if (api != MidiApi::Alsa) return std::string(reported);
  // "{client}:{port} {client number}:{port number}"
  const auto space = reported.rfind(' ');
  // "Pad:Pad MIDI 1 20:0" splits at its last space into "Pad:Pad MIDI 1" and "20:0"; spaces inside
  // the name do no harm.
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
  // Cuts only a true address: "Pad:In 1" ends in "1", which has no colon, so it stays whole.
  if (colon == std::string_view::npos || !digits(address.substr(0, colon)) ||
      !digits(address.substr(colon + 1)))
    return std::string(reported);
  const std::string_view shown = reported.substr(0, space);
  // For " 20:0" nothing precedes the address, so the whole text is shown rather than a blank name.
  return std::string(shown.empty() ? reported : shown);
}

PlatformMidiBackend::PlatformMidiBackend() : PlatformMidiBackend({MidiApi::Alsa, MidiApi::Jack}) {}

// `worker` is not owned and must outlive the backend.
PlatformMidiBackend::PlatformMidiBackend(std::vector<MidiApi> apis, MidiWorker* worker,
                                         std::chrono::milliseconds bound)
    : apis_(std::move(apis)), worker_(worker ? worker : &MidiWorker::shared()), bound_(bound) {}

std::string PlatformMidiBackend::debug_form() const {
  return "PlatformMidiBackend";
}

std::string PlatformMidiBackend::name() const {
  return "rtmidi";
}

std::expected<std::vector<MidiPortInfo>, MidiError> PlatformMidiBackend::ports() const {
  using Listing = std::expected<std::vector<MidiPortInfo>, MidiError>;
  if (apis_.empty()) return std::unexpected(MidiError::unreached({}));
  // The job holds its own copy of the systems and nothing of `this`, so it doesn't depend on the
  // backend if it runs on after the wait is given up.
  auto answered = worker_->run<Listing>(bound_, [apis = apis_]() -> Listing {
    std::vector<std::string> reasons;
    for (MidiApi api : apis) {
      auto listed = list_ports(api);
      // An empty list counts as success too, so later systems are not asked.
      if (listed) return std::move(*listed);
      reasons.push_back(std::move(listed.error()));
    }
    return std::unexpected(MidiError::unreached(reasons));
  });
  if (!answered) {
    // The worker reports failure as text only, so a timeout is recognised by its exact wording for
    // this bound. If the two wordings drifted apart, timeouts would come out as
    // `SystemUnreachable`.
    if (answered.error() != midi_did_not_answer(bound_))
      return std::unexpected(MidiError{MidiError::SystemUnreachable{std::move(answered.error())}});
    kiv_shared::log::warn(kTarget, "the MIDI system did not answer", {{"error", answered.error()}});
    return std::unexpected(MidiError{MidiError::NoAnswer{bound_}});
  }
  return std::move(*answered);
}

}  // namespace kiv_controllers
