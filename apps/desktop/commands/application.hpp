// What the front end's setup pages read about the machine and the program: the audio output
// interfaces, the MIDI input ports, the program's version and why the library did not open. None of them fails: a list that
// cannot be read is answered as an empty list.
#pragma once

#include <vector>

#include "controllers/midi_backend.hpp"
#include "core/audio_backend.hpp"
#include "core/unsaved.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "shared/json.hpp"

namespace kiv_desktop {

class AppState;

// The output interfaces in the backend's order; empty when they cannot be listed.
std::vector<kiv_core::AudioDeviceInfo> audio_devices(const AppState& state);
// The MIDI input ports in the system's order; empty when they cannot be listed.
std::vector<kiv_controllers::MidiPortInfo> midi_ports(const AppState& state);

// Each as {"id","name","outputChannels","defaultSampleRate","isDefault"}.
void write_audio_devices(json::Writer& writer, const std::vector<kiv_core::AudioDeviceInfo>& devices);
// {"id","name"}
void write_midi_ports(json::Writer& writer, const std::vector<kiv_controllers::MidiPortInfo>& ports);
// {"version","shellVersion"}
void write_app_info(json::Writer& writer, const AppInfo& info);
// Each as {"name","reason"}, in the musician's words: never the system's text, which is logged.
void write_unsaved_changes(json::Writer& writer, const std::vector<kiv_core::UnsavedDocument>& unsaved);

// audio_devices, midi_ports, app_info, library_failure: why the library could not be opened at
// start-up (the text the warning "the library could not be opened" logged), or null while it opens
// and once it is open (the page shows it in place of "The library is not open"), and
// unsaved_changes: the documents whose changes could not be written yet, with why, and
// media_not_saved: the texts of the imports and media saves the library's disk did not take, while
// that lasts.
void add_application_commands(CommandTable& table);

}  // namespace kiv_desktop
