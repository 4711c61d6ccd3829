#include "desktop/commands/songs.hpp"

#include "desktop/state.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
constexpr std::string_view kTarget = "kiv_desktop::songs";

}  // namespace

std::expected<std::filesystem::path, std::string> require_library(const AppState& state) {
  auto folder = state.library();
  if (!folder) return std::unexpected(std::string("the library is not open"));
  return std::move(*folder);
}

void reopen_song_files(AppState& state, kiv_shared::SongId song) {
  if (auto reopened = state.playback->song_edited(song); !reopened) {
    log::warn(kTarget, "the song could not be reopened with its new files",
              {{"error", reopened.error().text()}});
  }
}

}  // namespace kiv_desktop
