// What the MIDI backend, the hub and the panic share of RtMidi and the MIDI systems: how an RtMidi
// object on the ALSA sequencer is made and its reports caught instead of printed or thrown, where
// the systems' own words go, the client names the program shows, and how a reported port name
// becomes the text the program keeps. Only this library includes it.
#pragma once

#include <RtMidi.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controllers/midi_backend.hpp"

namespace kiv_controllers::detail {

// The client names the MIDI system shows for the program: one while a listing runs, one per open
// input connection, one while a panic reset runs.
inline constexpr const char* kListingClient = "TESKA";
inline constexpr const char* kInputClient = "TESKA input";
inline constexpr const char* kPanicClient = "TESKA panic";

// Why `api` cannot be reached without asking it, in the musician's words ("the ALSA sequencer is
// not available"), or none when it may be: the ALSA sequencer's device is looked for first, so a
// machine without kernel sound costs a rescan nothing (JACK is looked for where a client is opened:
// jack_client.hpp). Also sends what JACK's client library reports to the log (`route_jack_reports`).
std::optional<std::string> unreachable_without_asking(MidiApi api);

// Throws, with the system's words, when a client of the ALSA sequencer cannot be made now.
void alsa_sequencer_opens();

// Why a JACK client could not be made, in the musician's words: "JACK is not running" when no
// server answered, else "JACK refused the connection".
std::string jack_refusal(int jack_status);

// Sends what JACK's client library reports (which it would write to the standard error stream) to
// the log, from the first call on.
void route_jack_reports();

// RtMidi reports trouble after construction through its error callback (or prints it to standard
// error, or throws, without one); this keeps the last report instead. Install it on every RtMidi
// object before its first call.
struct Reported {
  std::optional<std::string> text;

  static void callback(RtMidiError::Type, const std::string& text, void* self) {
    static_cast<Reported*>(self)->text = text;
  }
  void watch(RtMidi& midi) { midi.setErrorCallback(&Reported::callback, this); }
  // The last report, cleared.
  std::optional<std::string> take() { return std::exchange(text, std::nullopt); }
};

// An RtMidi object on the ALSA sequencer (the only system the program reaches through RtMidi),
// with `reported` catching its reports. RtMidi writes a failure to make its sequencer client to
// the standard error stream before it throws, and nothing can catch that without taking the stream
// from every other thread; so the sequencer is opened here first, and while it cannot be, no RtMidi
// object is made: this throws the system's words instead. Throws what RtMidi throws. The MIDI
// worker's thread only.
template <class M>
std::unique_ptr<M> make_rtmidi(const char* client, Reported& reported) {
  alsa_sequencer_opens();
  auto made = std::make_unique<M>(RtMidi::LINUX_ALSA, client);
  reported.watch(*made);
  return made;
}

// The MIDI ports of the other clients of a JACK server, as the program names them: the outputs
// (`outputs`, a controller's) or the inputs (a sound module's).
std::vector<std::string> jack_midi_ports(void* jack_client, bool outputs);

// A port's name as the program keeps it: the MIDI system hands over bytes, and every sequence
// that is not UTF-8 becomes U+FFFD, so that the identity and the name are text wherever they go.
std::string port_text(std::string_view reported);

// Whether a listed port belongs to one of the program's own connections (an input connection, or
// the output a panic reset opens for its moment): those are never taken for a controller or a
// sound module. The MIDI systems name a port "{client}:{port}…"; JACK may add "-NN" to a client
// name that is already taken.
bool is_own_port(std::string_view name);

// The input ports `input` lists (every port that reports a name, the program's own left out), or
// the system's error when it cannot be reached. A port whose name cannot be read is skipped with
// the warning "skipping a MIDI port that would not report its name".
std::expected<std::vector<MidiPortInfo>, std::string> list_inputs(RtMidiIn& input, Reported& reported,
                                                                  MidiApi api);

}  // namespace kiv_controllers::detail
