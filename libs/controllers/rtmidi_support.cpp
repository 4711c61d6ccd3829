#include "controllers/rtmidi_support.hpp"

#include <jack/jack.h>
#include <unistd.h>

#include <mutex>

#include "project/utf8.hpp"
#include "shared/log.hpp"

namespace kiv_controllers::detail {

namespace {
constexpr std::string_view kTarget = "kiv_controllers::midi_backend";
}  // namespace

std::optional<std::string> unreachable_without_asking(MidiApi api) {
  // JACK's client library writes every failure to connect to the standard error stream; without a
  // server that would be a line a second from the rescans. Its words go to the log.
  static std::once_flag routed;
  std::call_once(routed, [] {
    jack_set_error_function([](const char* text) {
      try {
        kiv_shared::log::debug(kTarget, "JACK reported", {{"text", text ? text : ""}});
      } catch (...) {
      }
    });
    jack_set_info_function([](const char* text) {
      try {
        kiv_shared::log::debug(kTarget, "JACK said", {{"text", text ? text : ""}});
      } catch (...) {
      }
    });
  });
  if (api == MidiApi::Alsa && ::access("/dev/snd/seq", R_OK | W_OK) != 0) {
    kiv_shared::log::debug(kTarget, "the ALSA sequencer is not there",
                           {{"error", "/dev/snd/seq is missing or out of reach"}});
    return std::string("the ALSA sequencer is not available");
  }
  return std::nullopt;
}

std::string jack_refusal(int jack_status) {
  if (jack_status & (JackServerFailed | JackServerError)) return "JACK is not running";
  return "JACK refused the connection";
}

void log_printed(MidiApi api, std::string printed, Reported& reported) {
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r' || printed.back() == ' '))
    printed.pop_back();
  if (printed.empty()) return;
  kiv_shared::log::debug(kTarget, "the MIDI system said", {{"system", midi_api_name(api)}, {"text", printed}});
  reported.text = std::move(printed);
}

std::vector<std::string> jack_midi_ports(void* jack_client, bool outputs) {
  std::vector<std::string> out;
  const char** ports = jack_get_ports(static_cast<jack_client_t*>(jack_client), nullptr, JACK_DEFAULT_MIDI_TYPE,
                                      outputs ? JackPortIsOutput : JackPortIsInput);
  if (!ports) return out;
  for (const char** p = ports; *p; ++p)
    if (!is_own_port(*p)) out.emplace_back(*p);
  jack_free(ports);
  return out;
}

std::string port_text(std::string_view reported) {
  return kiv_project::utf8_lossy(reported);
}

bool is_own_port(std::string_view name) {
  for (std::string_view client : {std::string_view(kInputClient), std::string_view(kPanicClient)}) {
    if (!name.starts_with(client)) continue;
    const std::string_view rest = name.substr(client.size());
    if (rest.starts_with(':') || rest.starts_with('-')) return true;
  }
  return false;
}

std::expected<std::vector<MidiPortInfo>, std::string> list_inputs(RtMidiIn& input, Reported& reported,
                                                                  MidiApi api) {
  reported.take();
  const unsigned count = input.getPortCount();
  // A system that cannot be reached (no JACK server) reports it here and counts no port.
  if (auto error = reported.take(); error && count == 0) return std::unexpected(std::move(*error));
  std::vector<MidiPortInfo> ports;
  ports.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    std::string name = input.getPortName(i);
    auto error = reported.take();
    if (error || name.empty()) {
      kiv_shared::log::warn("kiv_controllers::midi_backend",
                            "skipping a MIDI port that would not report its name",
                            {{"error", error.value_or("the port has no name")}});
      continue;
    }
    if (is_own_port(name)) continue;
    std::string id = port_text(name);
    std::string shown = midi_port_display_name(api, id);
    ports.push_back(MidiPortInfo{std::move(id), std::move(shown)});
  }
  return ports;
}

}  // namespace kiv_controllers::detail
