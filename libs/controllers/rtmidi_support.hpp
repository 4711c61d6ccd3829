// What the MIDI backend, the hub and the panic share of RtMidi: which API stands for which MIDI
// system, how RtMidi's reports are caught instead of printed or thrown, the client names the
// program shows, and how a reported port name becomes the text the program keeps. Only this
// library includes it.
#pragma once

#include <RtMidi.h>

#include <expected>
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

inline RtMidi::Api rtmidi_api(MidiApi api) {
  return api == MidiApi::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

// Why `api` cannot be reached without asking RtMidi, or none when it may be. RtMidi writes to the
// standard error stream whenever it fails to make a client, which a rescan every second would turn
// into a stream of lines on a machine without kernel sound: the ALSA sequencer's device is looked
// for first.
std::optional<std::string> unreachable_without_asking(MidiApi api);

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
