// The project service as the playback service's song and setlist source. Each read holds the
// project lock only while it copies its answer.
#include <map>

#include "core/project_service.hpp"

namespace kiv_core {

std::optional<std::vector<kiv_shared::SongId>> ProjectService::setlist_songs(
    const kiv_shared::SetlistId& setlist) {
  return setlist_song_ids(setlist);
}

std::optional<kiv_shared::SetlistId> ProjectService::first_setlist() {
  auto access = lock();
  const OpenProject* open = access.get();
  if (!open) return std::nullopt;
  const auto ordered = open->project.ordered_setlists(SetlistScope::Backstage);
  if (ordered.empty()) return std::nullopt;
  return ordered.front().get().id;
}

std::optional<LoadRequest> ProjectService::song(const kiv_shared::SongId& song) {
  LoadRequest request;
  // The file each track's check was made of; none for a track not read through yet.
  std::map<TrackRole, std::optional<FileStamp>> read_as;
  {
    auto access = lock();
    const OpenProject* open = access.get();
    if (!open) return std::nullopt;
    const SongEntry* entry = open->project.find_song(song);
    if (!entry) return std::nullopt;
    request.mix = open->project.show.mixes;
    for (const auto& [role, asset] : entry->song.audio) {
      request.tracks.emplace(role, open->store->song_file_path(entry->folder, asset.path));
      read_as.emplace(role, asset.check ? asset.check->file : std::nullopt);
      if (asset.check && asset.check->states && asset.check->plays < *asset.check->states)
        request.cut_short.emplace(role, LoadRequest::CutShort{*asset.check->states, asset.check->plays});
      if (asset.check && !asset.check->states) request.unstated.emplace(role, asset.check->plays);
    }
    // The show model records no separated parts: `stems` stays empty.
    request.level = entry->song.level;
  }
  // A file changed since it was read is taken as it is now, and read through again (by whoever
  // listens, off this path): one look at each file, no read.
  bool unknown = false;
  for (const auto& [role, stamp] : read_as) {
    if (stamp && file_stamp(request.tracks.at(role)) == stamp) continue;
    unknown = true;
    request.cut_short.erase(role);
    request.unstated.erase(role);
  }
  if (unknown && unknown_files_) unknown_files_(song);
  return request;
}

std::vector<TimelineEvent> ProjectService::timeline(const kiv_shared::SongId& song) {
  auto access = lock();
  const OpenProject* open = access.get();
  if (!open) return {};
  const SongEntry* entry = open->project.find_song(song);
  if (!entry) return {};
  return entry->song.timeline.events;
}

}  // namespace kiv_core
