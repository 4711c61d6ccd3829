/*
 * Prepares the MIDI libraries for use and turns what they list into names the program can keep.
 * The ALSA and JACK message handlers are process-wide and installed once:
 * `unreachable_without_asking` sees to JACK's, `alsa_sequencer_opens` to ALSA's just before its
 * trial open, so that a failure there is already caught. Both port listings drop the program's own
 * connections through `is_own_port`, on the raw name, before a name is kept.
 */
#include "controllers/rtmidi_support.hpp"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "project/utf8.hpp"
#include "shared/log.hpp"

namespace kiv_controllers::detail {

namespace {
constexpr std::string_view kTarget = "kiv_controllers::midi_backend";
}  // namespace

void route_jack_reports() {
  // JACK's client library writes every failure to the standard error stream; its words go to the
  // log instead.
  static std::once_flag routed;
  std::call_once(routed, [] {
    jack_set_error_function([](const char* text) {
      // The library calls this from C code, which an exception must not pass through.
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
}

namespace {

// alsa-lib writes what fails to the standard error stream ("ALSA lib seq_hw.c:466:..."); its words
// go to the log instead.
void alsa_reported(const char* file, int line, const char* function, int error, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Writes at most 511 characters and the terminator; a longer message is cut.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  try {
    kiv_shared::log::debug(kTarget, "ALSA reported",
                           {{"text", text},
                            {"error", error ? snd_strerror(error) : ""},
                            {"where", std::string(file ? file : "") + ":" + std::to_string(line) + " " +
                                          (function ? function : "")}});
  } catch (...) {
  }
}

}  // namespace

void alsa_sequencer_opens() {
  static std::once_flag routed;
  std::call_once(routed, [] { snd_lib_error_set_handler(&alsa_reported); });
  snd_seq_t* seq = nullptr;
  if (const int rc = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); rc < 0)
    throw std::runtime_error(std::string("the ALSA sequencer could not be opened: ") + snd_strerror(rc));
  // The trial client proves only that one could be opened at this moment; RtMidi makes its own
  // afterwards.
  snd_seq_close(seq);
}

std::optional<std::string> unreachable_without_asking(MidiApi api) {
  route_jack_reports();
  // Both read and write access are asked for, as the sequencer is opened in both directions. For
  // JACK the check is skipped and the answer is none, which promises nothing.
  if (api == MidiApi::Alsa && ::access("/dev/snd/seq", R_OK | W_OK) != 0) {
    kiv_shared::log::debug(kTarget, "the ALSA sequencer is not there",
                           {{"error", "/dev/snd/seq is missing or out of reach"}});
    return std::string("the ALSA sequencer is not available");
  }
  return std::nullopt;
}

std::string jack_refusal(int jack_status) {
  // The status is a set of bits and either of these is enough: JackFailure together with
  // JackServerFailed still reads as not running.
  if (jack_status & (JackServerFailed | JackServerError)) return "JACK is not running";
  return "JACK refused the connection";
}

std::vector<std::string> jack_midi_ports(void* jack_client, bool outputs) {
  std::vector<std::string> out;
  // The null pattern leaves names unfiltered; the type and the direction flag do the choosing.
  const char** ports = jack_get_ports(static_cast<jack_client_t*>(jack_client), nullptr, JACK_DEFAULT_MIDI_TYPE,
                                      outputs ? JackPortIsOutput : JackPortIsInput);
  if (!ports) return out;
  for (const char** p = ports; *p; ++p)
    if (!is_own_port(*p)) out.emplace_back(*p);
  // JACK allocated the array, so it goes back through `jack_free`, after the names are copied out.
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
    // The next character must end the client name: "TESKA panic:panic" and "TESKA panic-01:panic"
    // match, "TESKA panics:out" does not.
    if (rest.starts_with(':') || rest.starts_with('-')) return true;
  }
  return false;
}

std::expected<std::vector<MidiPortInfo>, std::string> list_inputs(RtMidiIn& input, Reported& reported,
                                                                  MidiApi api) {
  // Drops a report left by earlier calls, so the one taken next belongs to `getPortCount`.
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
    // Made from `id` before the next line moves it away.
    std::string shown = midi_port_display_name(api, id);
    ports.push_back(MidiPortInfo{std::move(id), std::move(shown)});
  }
  return ports;
}

}  // namespace kiv_controllers::detail
