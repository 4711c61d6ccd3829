// The song edits of the project service: add and remove songs, and change a song's level trim,
// video, video fade, looping and subtitles. Each saves the song's folder; removing a song saves the
// setlists instead.
#include <algorithm>
#include <utility>
#include <type_traits>

#include "core/project_service_edit.hpp"
#include "shared/log.hpp"

namespace kiv_core {
namespace {

using kiv_shared::SongId;

constexpr std::string_view kTarget = "kiv_core::project_service";

SaveResult save_song(OpenProject& open, const SongEntry& entry) {
  return open.save({LibraryDocument::song(entry.song.id)});
}

// The change of one song: find it (else `SongNotFound`, nothing changed), change it, save its
// folder.
template <class Change>
auto on_song(const SongId& song, Change change) {
  using Answer = std::invoke_result_t<Change&, Song&>;
  return [&song, change = std::move(change)](
             OpenProject& open) mutable -> std::expected<Applied<Answer>, ProjectError> {
    SongEntry* entry = open.project.find_song(song);
    if (!entry) return std::unexpected(ProjectError{ProjectError::SongNotFound{}});
    Answer answer = change(entry->song);
    return Applied<Answer>{std::move(answer), save_song(open, *entry)};
  };
}

}  // namespace

std::expected<SongId, ProjectError> ProjectService::add_song(RelativePath folder, Song song) {
  return edit("add song", [&](OpenProject& open) -> std::expected<Applied<SongId>, ProjectError> {
    const auto id = song.id;
    const auto at =
        open.project.songs.insert_or_assign(id, SongEntry{std::move(folder), std::move(song)}).first;
    open.pending.made(LibraryDocument::song(id));
    return Applied<SongId>{id, save_song(open, at->second)};
  });
}

std::expected<std::uint64_t, ProjectError> ProjectService::remove_song(const SongId& song) {
  return edit("remove song", [&](OpenProject& open) -> std::expected<Applied<std::uint64_t>, ProjectError> {
    auto& project = open.project;
    const auto found = project.songs.find(song);
    if (found == project.songs.end()) return std::unexpected(ProjectError{ProjectError::SongNotFound{}});
    std::uint64_t removed = 0;
    for (auto& [id, setlist] : project.setlists) {
      removed += std::erase_if(setlist.entries, [&](const SetlistEntry& line) { return line.song == song; });
    }
    const RelativePath folder = found->second.folder;
    project.songs.erase(found);

    // Every setlist is saved, also those without a line of the song, and one failure does not stop
    // the others; the last failure is the one announced. Every song folder under songs/ is read
    // when the library opens, so the removed song's folder is then moved aside whole (never
    // deleted), once no setlist on disk plays the song; a failed move is told in the log only.
    std::vector<LibraryDocument> setlists;
    for (const auto& [id, setlist] : project.setlists) setlists.push_back(LibraryDocument::setlist(id));
    open.pending.song_removed(song, folder);
    return Applied<std::uint64_t>{removed, open.save(setlists, OpenProject::Answer::LastFailure)};
  });
}

std::expected<void, ProjectError> ProjectService::set_song_level(const SongId& song, float level) {
  // No Show Mode check: levelling a set during soundcheck must work on stage.
  return drop_answer(edit(std::nullopt, on_song(song, [&](Song& s) {
                            s.level = kiv_shared::clamp_level(level);
                            return Done{};
                          })));
}

std::expected<std::optional<VideoAsset>, ProjectError> ProjectService::set_song_video(
    const SongId& song, std::optional<VideoAsset> video) {
  return edit("change a song's video",
              on_song(song, [&](Song& s) { return std::exchange(s.video, std::move(video)); }));
}

std::expected<void, ProjectError> ProjectService::set_song_video_fade(const SongId& song, std::uint32_t in_ms,
                                                                      std::uint32_t out_ms) {
  return drop_answer(edit("change a song's video fade", on_song(song, [&](Song& s) {
                            s.video_fade = VideoFade{std::min(in_ms, VideoFade::LONGEST_MS),
                                                     std::min(out_ms, VideoFade::LONGEST_MS)};
                            return Done{};
                          })));
}

std::expected<void, ProjectError> ProjectService::set_song_video_loops(const SongId& song, bool loops) {
  return drop_answer(edit("change whether a song's video loops", on_song(song, [&](Song& s) {
                            s.video_loops = loops;
                            return Done{};
                          })));
}

std::expected<std::optional<SubtitleAsset>, ProjectError> ProjectService::set_song_subtitles(
    const SongId& song, std::optional<SubtitleAsset> subtitles) {
  return edit("change a song's subtitles",
              on_song(song, [&](Song& s) { return std::exchange(s.subtitles, std::move(subtitles)); }));
}

std::optional<bool> ProjectService::song_has_named_entry(const SongId& song, std::string_view path) {
  auto access = lock();
  const OpenProject* open = access.get();
  if (!open) return std::nullopt;
  const auto* entry = open->project.find_song(song);
  if (!entry) return false;
  return std::any_of(entry->song.audio.begin(), entry->song.audio.end(),
                     [&](const auto& role) { return role.second.path.as_str() == path; });
}

std::expected<std::vector<SongId>, ProjectError> ProjectService::record_checks(std::vector<TrackRead> reads) {
  // The length a check makes the transport take the track as, where the file's own does not tell:
  // shorter than it states, or, where it states none, what was read. A check of no known file is
  // not taken (`song` takes the file as it is).
  const auto taken =
      [](const std::optional<AudioCheck>& c) -> std::optional<std::pair<std::optional<Frames>, Frames>> {
    if (!c || !c->file || (c->states && c->plays >= *c->states)) return std::nullopt;
    return std::pair{c->states, c->plays};
  };
  std::vector<SongId> lengths_changed;
  std::optional<SaveResult> saved;
  // The songs written by themselves, as they stood when the lock was released, and their turn
  // among the library's writes, taken before the release.
  std::vector<SongEntry> to_write;
  std::shared_ptr<ProjectStore> store;
  std::shared_ptr<std::mutex> writing;
  std::unique_lock<std::mutex> in_turn;
  {
    auto access = lock();
    OpenProject* open = access.get();
    if (!open) return std::unexpected(ProjectError{ProjectError::NoProject{}});
    std::vector<LibraryDocument> changed;
    for (auto& read : reads) {
      SongEntry* entry = open->project.find_song(read.song);
      if (!entry) continue;
      Song& song = entry->song;
      const auto found = song.audio.find(read.role);
      if (found == song.audio.end() || found->second.id != read.asset) continue;
      AudioAsset& asset = found->second;
      const bool length_changes = taken(asset.check) != taken(read.check);
      const bool song_changes =
          read.role == TrackRole::Backing &&
          (song.duration != read.check.plays || song.sample_rate != read.check.sample_rate);
      if (asset.check == read.check && !song_changes) continue;
      if (read.role == TrackRole::Backing) {
        song.duration = read.check.plays;
        song.sample_rate = read.check.sample_rate;
      }
      asset.check = std::move(read.check);
      asset.stated_rate.reset();
      const auto document = LibraryDocument::song(read.song);
      if (std::ranges::find(changed, document) == changed.end()) changed.push_back(document);
      if (length_changes && std::ranges::find(lengths_changed, read.song) == lengths_changed.end())
        lengths_changed.push_back(read.song);
    }
    // A song whose document waits to be written (a change of the musician's the disk did not
    // take yet) is written with it, as any edit writes it. Any other is written by itself, and a
    // disk that does not take it leaves no unsaved change behind: it holds nothing of the
    // musician's, the file is read again at the next opening, and the next save of the song
    // writes the check with it.
    std::vector<LibraryDocument> waiting;
    if (!changed.empty()) saved.emplace();
    for (const auto& document : changed) {
      if (open->pending.waits(document))
        waiting.push_back(document);
      else
        to_write.push_back(*open->project.find_song(SongId{document.id}));
    }
    if (!waiting.empty()) saved = open->save(waiting);
    if (!to_write.empty()) {
      store = open->store;
      writing = open->writing;
      in_turn = std::unique_lock(*writing);
    }
  }
  if (!to_write.empty()) {
    std::vector<const SongEntry*> songs;
    songs.reserve(to_write.size());
    for (const auto& entry : to_write) songs.push_back(&entry);
    if (auto written = store->save_songs(songs); !written)
      kiv_shared::log::warn(kTarget, "what reading tracks through found could not be written",
                            {{"songs", songs.size()}, {"error", written.error().text()}});
    in_turn.unlock();
  }
  if (saved) auto_save(*saved);
  return lengths_changed;
}

std::optional<std::string> ProjectService::note_file_change(const SongId& song, TrackRole role,
                                                           kiv_shared::FileChange change) {
  std::optional<std::string> text;
  {
    auto access = lock();
    OpenProject* open = access.get();
    SongEntry* entry = open ? open->project.find_song(song) : nullptr;
    if (!entry) return std::nullopt;
    const auto found = entry->song.audio.find(role);
    // A file the track no longer names (another was attached meanwhile) is not the song's news.
    if (found == entry->song.audio.end() ||
        kiv_shared::path_file_name(found->second.path.as_str()) != change.file)
      return std::nullopt;
    text = SongError{SongError::ChangedWhilePlaying{entry->song.name, role, change}}.text();
    found->second.changed = std::move(change);
  }
  events_.publish(kiv_events::ProjectChanged{});
  return text;
}

void ProjectService::forget_file_changes(const SongId& song) {
  bool forgot = false;
  {
    auto access = lock();
    OpenProject* open = access.get();
    SongEntry* entry = open ? open->project.find_song(song) : nullptr;
    if (!entry) return;
    for (auto& [role, asset] : entry->song.audio) {
      forgot = forgot || asset.changed.has_value();
      asset.changed.reset();
    }
  }
  if (forgot) events_.publish(kiv_events::ProjectChanged{});
}

}  // namespace kiv_core
