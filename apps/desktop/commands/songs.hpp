// The song commands: the Backstage view edits a song's name, artist and notes, its pins and
// markers, the audio of a track role and its level trim, and removes songs. And two routines the
// library, media and video commands share: the open library's folder, and the notice to the
// transport that a song's files changed.
//
// Every command but `song_set_level` is refused in Show Mode ("edit song", "remove song");
// levelling a set at soundcheck must work on stage. An edit runs in this order: the Show Mode
// check, the change under the project lock, the save of the song's folder, the release of the
// lock, `ProjectChanged` (then `ProjectSaveFailed` when the save failed: the edit still succeeds and
// stays in memory), and then, with no lock held, what the transport or the audio engine must hear.
//
// Texts the musician types (name, artist, notes, pin texts) are stored exactly as sent. Marker
// labels are trimmed of white space, and a label left empty takes its kind's default label.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/model/markers.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "shared/ids.hpp"
#include "shared/measures.hpp"
#include "shared/track.hpp"

namespace kiv_desktop {

class AppState;

// Tells the transport that `song`'s files changed: the loaded song is opened again from its new
// files in place, the preloaded next song is preloaded again, any other song is left alone. Never
// fails: a failure is logged. Call it with no project lock held, and never on the window's thread
// (it may open a song): in the transport's turn, or from a task.
void reopen_song_files(AppState& state, kiv_shared::SongId song);

// ---- Bodies (any thread; each takes the project lock itself and never across the transport) ----

std::expected<void, std::string> song_update(AppState& state, const kiv_shared::SongId& song,
                                             std::string name, std::string artist, std::string notes);
std::expected<kiv_shared::PinId, std::string> song_pin_add(AppState& state, const kiv_shared::SongId& song,
                                                           kiv_shared::Frames position, std::string text);
// A pin the song does not have: the song is still saved and announced, then "that pin is not on
// this song". The same for the marker edits with "that marker is not on this song".
std::expected<void, std::string> song_pin_set_text(AppState& state, const kiv_shared::SongId& song,
                                                   const kiv_shared::PinId& pin, std::string text);
std::expected<void, std::string> song_pin_remove(AppState& state, const kiv_shared::SongId& song,
                                                 const kiv_shared::PinId& pin);
std::expected<kiv_shared::MarkerId, std::string> song_marker_add(AppState& state,
                                                                 const kiv_shared::SongId& song,
                                                                 kiv_shared::Frames position,
                                                                 kiv_core::MarkerKind kind,
                                                                 std::string_view label);
std::expected<void, std::string> song_marker_edit(AppState& state, const kiv_shared::SongId& song,
                                                  const kiv_shared::MarkerId& marker,
                                                  kiv_core::MarkerKind kind, std::string_view label);
std::expected<void, std::string> song_marker_move(AppState& state, const kiv_shared::SongId& song,
                                                  const kiv_shared::MarkerId& marker,
                                                  kiv_shared::Frames position);
std::expected<void, std::string> song_marker_remove(AppState& state, const kiv_shared::SongId& song,
                                                    const kiv_shared::MarkerId& marker);
// Detaches the role's audio (its file stays in the song's folder); its command then reopens the
// song's files in the transport's turn.
std::expected<void, std::string> song_clear_audio(AppState& state, const kiv_shared::SongId& song,
                                                  kiv_shared::TrackRole role);
// Stores the level clamped to 0..1; when the song is the transport's current song the audio
// engine takes the level at once.
std::expected<void, std::string> song_set_level(AppState& state, const kiv_shared::SongId& song, float level);
// Removes the song and every line that plays it; answers how many lines went. When lines went, its
// command then hands the loaded setlist's order to the transport again, in its turn.
std::expected<std::uint64_t, std::string> song_remove(AppState& state, const kiv_shared::SongId& song);

// song_update, song_remove, song_set_level, song_clear_audio, song_marker_add, song_marker_edit,
// song_marker_move, song_marker_remove, song_pin_add, song_pin_set_text, song_pin_remove.
void add_song_commands(CommandTable& table);

}  // namespace kiv_desktop
