// Telling what became of a song's files while it played (the engine follows them: a file rewritten
// in place is read on as it is now, one replaced or removed plays on as it was opened). Each change
// the transport tells with the song is put in the musician's words with the song's name, kept with
// the track among the song's problems (its line, the library's problems at the file, the stage's
// line) until the song plays again, written to the log, published as an engine fault, and the
// song's files are read through again, so that the song's length and what its line says of the
// file follow what the file is now.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "events/bus.hpp"
#include "events/event.hpp"

namespace kiv_desktop {

class AppState;

// The events the teller acts on: a file changed, and a song starting (what became of its files the
// last time it played is no longer news).
inline kiv_events::EventKinds file_change_teller_events() {
  return kiv_events::event_kinds<kiv_events::TrackFileChanged, kiv_events::SongStarted>();
}

// One event, as the teller acts on it (on the caller's thread).
void tell_file_change(AppState& state, const kiv_events::Event& event);

// Starts "kiv-file-changes", which acts on each event of its subscription (best made for
// `file_change_teller_events()`). None when the thread could not be started (logged).
std::optional<std::jthread> start_file_change_teller(std::shared_ptr<AppState> state,
                                                     kiv_events::Subscription subscription);

}  // namespace kiv_desktop
