// The audio file of one track role of a song, chosen in a file dialog: copied into the song's
// folder, the song pointed at it (and measured again for the backing track), saved, reopened by the
// transport, and the file the role used before removed when nothing of the song uses it any more.
//
// Only a file that plays is attached: the decoder reads its header first, and a file it cannot
// open is refused in its words ("x.wav is not audio this version can play") with nothing copied.
// The answer tells what the header tells of the new file: each track of the song at another rate
// than the first, which Play would refuse. The copy is read through after the answer; where it
// was damaged or cannot be read past a point is then told on the song (track_checks.hpp).
// Nothing is copied for an edit that Show Mode would refuse, and the copy waits beside its place
// until the edit is accepted: only then does it replace the file there, which the engine may be
// playing (it keeps the file it has open). A name another role of the song uses is never taken.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ipc/dispatch.hpp"
#include "shared/ids.hpp"
#include "shared/track.hpp"

namespace kiv_desktop {

class AppState;

// What attaching the file found, as the song tells it.
struct RoleImported {
  std::vector<std::string> problems;
};
// {"problems":[...]}
void write_role_imported(json::Writer& w, const RoleImported& imported);

// Worker threads (it waits on the dialog). Nothing chosen: none, nothing changes.
std::expected<std::optional<RoleImported>, std::string> song_import_audio(AppState& state,
                                                                          const kiv_shared::SongId& song,
                                                                          kiv_shared::TrackRole role);

// song_import_audio.
void add_song_audio_commands(CommandTable& table);

}  // namespace kiv_desktop
