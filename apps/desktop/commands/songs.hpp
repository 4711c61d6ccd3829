// The song commands, and two routines the library, media and video commands share: the open
// library's folder, and the notice to the transport that a song's files changed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "shared/ids.hpp"

namespace kiv_desktop {

class AppState;

// A copy of the open library's root folder, or "the library is not open". Takes only the state's
// own lock, for the copy.
std::expected<std::filesystem::path, std::string> require_library(const AppState& state);

// Tells the transport that `song`'s files changed: the loaded song is opened again from its new
// files in place, the preloaded next song is preloaded again, any other song is left alone. Never
// fails: a failure is logged. Call it with no project lock held.
void reopen_song_files(AppState& state, kiv_shared::SongId song);

}  // namespace kiv_desktop
