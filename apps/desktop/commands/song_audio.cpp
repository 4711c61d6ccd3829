#include "desktop/commands/song_audio.hpp"

#include <optional>
#include <utility>

#include "desktop/commands/media.hpp"
#include "desktop/commands/setlist_files.hpp"
#include "desktop/commands/songs.hpp"
#include "desktop/library/import.hpp"
#include "desktop/library/track_checks.hpp"
#include "desktop/state.hpp"
#include "project/media_files.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace fs = std::filesystem;
namespace log = kiv_shared::log;
using kiv_core::ProjectError;
using kiv_shared::RelativePath;
using kiv_shared::TrackRole;

constexpr std::string_view kTarget = "kiv_desktop::songs";

std::string_view role_word(TrackRole role) {
  switch (role) {
    case TrackRole::Backing:
      return "Backing";
    case TrackRole::Click:
      return "Click";
    case TrackRole::Guide:
      return "Guide";
  }
  return "Backing";
}

}  // namespace

void write_role_imported(json::Writer& w, const RoleImported& imported) {
  w.begin_object().key("problems").begin_array();
  for (const auto& text : imported.problems) w.string(text);
  w.end_array().end_object();
}

std::expected<std::optional<RoleImported>, std::string> song_import_audio(AppState& state,
                                                                          const kiv_shared::SongId& id,
                                                                          TrackRole role) {
  // Nothing chosen changes nothing.
  const auto picked = pick_media_file(state, "Choose the " + std::string(role_word(role)) + " file", "Audio",
                                      kAudioExtensions);
  const auto chosen = picked ? local_path(*picked) : std::nullopt;
  if (!chosen) return std::nullopt;

  // The song as it is now: its folder, and the file the role plays.
  std::optional<kiv_core::SongEntry> found;
  {
    auto access = state.project->lock();
    const auto* entry = access.get() ? access->project.find_song(id) : nullptr;
    if (!entry) return std::unexpected(std::string("that song is not in this library"));
    found = *entry;
  }
  const kiv_core::Song& song = found->song;
  RelativePath folder = found->folder;
  std::optional<std::string> previous;
  if (const auto* asset = song.audio_for_role(role)) previous = asset->path.as_str();

  auto root = require_library(state);
  if (!root) return std::unexpected(std::move(root.error()));
  const kiv_project::ProjectPaths library(*root);

  // Show Mode before anything is copied: a refused edit leaves no file behind.
  if (auto allowed = state.engine->lockdown()->check("edit song"); !allowed)
    return std::unexpected(allowed.error().text());

  // Only what plays is attached: the decoder reads the file's header before anything is copied, so
  // a file that is not audio, however large, costs no copy and leaves the song as it was. It is
  // read through after the answer.
  auto header = read_track_header(*chosen);
  if (!header) return std::unexpected(std::move(header.error()));

  // The copy goes beside its place; the file there stays until the edit is accepted.
  const auto not_written = [&](std::string_view error) {
    return not_added_as(state, *chosen, "the " + std::string(role_word(role)) + " of " + song_called(song),
                        error);
  };
  auto staged = kiv_project::stage_song_audio(library, folder, song, role, *chosen);
  if (!staged) return std::unexpected(not_written(staged.error().text()));
  // Recorded before it is put in place: a copy no document on disk comes to name goes at the next
  // opening.
  if (auto recorded = state.import_record.will_make_file(library, folder, staged->path); !recorded)
    return std::unexpected(not_written(recorded.error()));

  // The edit: Show Mode checked again (the copy took time), the copy put in place, the song
  // pointed at it and saved.
  if (auto allowed = state.engine->lockdown()->check("edit song"); !allowed)
    return std::unexpected(allowed.error().text());
  const RelativePath copy = staged->path;
  kiv_core::SaveResult saved;
  RoleImported imported;
  {
    auto access = state.project->lock();
    kiv_core::OpenProject* open = access.get();
    if (!open) return std::unexpected(ProjectError{ProjectError::NoProject{}}.text());
    kiv_core::SongEntry* entry = open->project.find_song(id);
    if (!entry) return std::unexpected(ProjectError{ProjectError::SongNotFound{}}.text());
    if (auto placed = kiv_project::commit_asset(*staged); !placed)
      return std::unexpected(not_written(placed.error().text()));
    // The backing track's length and every track's rate, and what the header tells of the file
    // playing other than it states, from the chosen file (the copy holds the same bytes), until the
    // copy has been read through.
    attach_imported_audio(entry->song, role, copy, *header);
    imported.problems = file_problems(entry->song, role);
    saved = open->save({kiv_core::LibraryDocument::song(id)});
    folder = entry->folder;
  }
  state.project->auto_save(saved);

  // The transport reopens the song before its old file can go.
  reopen_song_files(state, id);
  // The copy is read through now, off this answer.
  if (auto checks = state.checks()) checks->song(id);

  // The file the role played before goes, once nothing of the song names it any more and the
  // song's document on disk no longer names it: while that is unsaved, the file stays for the song
  // as last saved, and goes when the document is written.
  if (previous) {
    if (auto path = RelativePath::parse(*previous)) {
      let_go_replaced(state, kiv_core::LibraryDocument::song(id), *path, copy,
                      library.song_file(folder, *path), library.song_file(folder, copy), kTarget,
                      "the replaced audio file could not be deleted");
    }
  }
  for (const auto& text : imported.problems)
    log::warn(kTarget, "an imported file plays with a problem", {{"problem", text}});
  return imported;
}

void add_song_audio_commands(CommandTable& table) {
  table.push_back({"song_import_audio", CommandMode::Async, true, {"id", "role"}, [](const CommandContext& c) -> Answer {
         auto song = c.args.required("id", read_id<kiv_shared::SongTag>);
         if (!song) return std::unexpected(song.error());
         auto role = c.args.required("role", read_track_role);
         if (!role) return std::unexpected(role.error());
         auto imported = song_import_audio(*c.state, *song, *role);
         if (!imported) return std::unexpected(std::move(imported.error()));
         if (!*imported) return answer_null();
         return answer_json(**imported, write_role_imported);
       }});
}

}  // namespace kiv_desktop
