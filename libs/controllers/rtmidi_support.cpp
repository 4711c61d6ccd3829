#include "controllers/rtmidi_support.hpp"

#include <jack/jack.h>
#include <unistd.h>

#include <mutex>

#include "project/utf8.hpp"
#include "shared/log.hpp"

namespace kiv_controllers::detail {

std::optional<std::string> unreachable_without_asking(MidiApi api) {
  // JACK's client library writes every failure to connect to the standard error stream; without a
  // server that would be a line a second from the rescans. What matters reaches the log anyway.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
  });
  if (api == MidiApi::Alsa && ::access("/dev/snd/seq", R_OK | W_OK) != 0)
    return std::string("the ALSA sequencer cannot be opened: /dev/snd/seq is missing or out of reach");
  return std::nullopt;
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
