#include "core/pending_writes.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "shared/log.hpp"
#include "shared/unicode.hpp"

namespace kiv_core {
namespace {

namespace log = kiv_shared::log;
using Kind = LibraryDocument::Kind;
using kiv_shared::SetlistId;
using kiv_shared::SongId;
using Outcome = std::expected<void, StoreError>;

constexpr std::string_view kTarget = "kiv_core::pending_writes";

std::string or_untitled(const std::string& name, std::string_view untitled) {
  return kiv_shared::trim_whitespace(name).empty() ? std::string(untitled) : name;
}

// The documents of one kind now pending, in their order (taken first: settling one may erase it).
template <class Map>
std::vector<LibraryDocument> of_kind(const Map& pending, Kind kind) {
  std::vector<LibraryDocument> out;
  for (const auto& [document, _] : pending)
    if (document.kind == kind) out.push_back(document);
  return out;
}

}  // namespace

void PendingWrites::changed(const LibraryDocument& document) {
  pending_.try_emplace(document);
}

void PendingWrites::made(const LibraryDocument& document) {
  pending_[document].made = true;
}

void PendingWrites::setlist_deleted(const SetlistId& setlist, std::string name) {
  // A setlist whose file was still to be written needs that write no more; its removal covers
  // whatever file an earlier write left.
  pending_.erase(LibraryDocument::setlist(setlist));
  pending_[LibraryDocument::deleted_setlist(setlist)].name = std::move(name);
}

void PendingWrites::song_removed(const SongId& song, RelativePath folder) {
  pending_.erase(LibraryDocument::song(song));
  pending_[LibraryDocument{Kind::RemovedSong, song.uuid}].folder = std::move(folder);
}

void PendingWrites::replaced(const LibraryDocument& document, ReplacedFile file) {
  auto& files = replaced_[document];
  if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
}

std::string PendingWrites::name_of(const LibraryDocument& document, const Pending& pending,
                                   const Project& project) const {
  switch (document.kind) {
    case Kind::Song: {
      const auto* entry = project.find_song(SongId{document.id});
      return entry ? or_untitled(entry->song.name, "an untitled song") : "a removed song";
    }
    case Kind::Setlist: {
      const auto found = project.setlists.find(SetlistId{document.id});
      return found != project.setlists.end() ? or_untitled(found->second.name, "an untitled setlist")
                                             : "a deleted setlist";
    }
    case Kind::DeletedSetlist:
      return or_untitled(pending.name, "an untitled setlist") + " (deleted)";
    case Kind::Show:
      return "the show settings";
    case Kind::RemovedSong:
      break;
  }
  return pending.folder ? pending.folder->as_str() : std::string("a removed song");
}

std::optional<StoreError> PendingWrites::failure_of(const LibraryDocument& blocker) const {
  const auto found = pending_.find(blocker);
  if (found == pending_.end()) return std::nullopt;
  return found->second.failure;
}

std::vector<StoreError> PendingWrites::write(const Project& project, const ProjectStore& store,
                                             std::span<const LibraryDocument> of) {
  const std::set<LibraryDocument> asked(of.begin(), of.end());
  std::vector<StoreError> answer;
  // A document written goes (the log says so when an earlier write had left it); one that failed,
  // or had to wait, stays with its failure.
  const auto settle = [&](const LibraryDocument& document, Outcome outcome) {
    const auto found = pending_.find(document);
    if (found == pending_.end()) return;
    if (outcome) {
      if (found->second.failure) {
        log::info(kTarget, "a change that could not be saved is on disk now",
                  {{"document", name_of(document, found->second, project)}});
      }
      pending_.erase(found);
      return;
    }
    if (asked.contains(document)) answer.push_back(outcome.error());
    found->second.failure = std::move(outcome.error());
  };
  // What waits for `blocker` fails as it did.
  const auto waiting_for = [&](const LibraryDocument& blocker) -> Outcome {
    return std::unexpected(
        failure_of(blocker).value_or(StoreError{StoreError::Other{"another document could not be saved"}}));
  };

  // 1. Songs, together: one wait for the disk for all of them, those of `of` first in its order.
  std::vector<const SongEntry*> songs;
  std::vector<LibraryDocument> song_documents;
  std::vector<LibraryDocument> order;
  for (const auto& document : of)
    if (document.kind == Kind::Song && pending_.contains(document)) order.push_back(document);
  for (const auto& document : of_kind(pending_, Kind::Song))
    if (!asked.contains(document)) order.push_back(document);
  for (const auto& document : order) {
    const auto* entry = project.find_song(SongId{document.id});
    if (!entry) {
      pending_.erase(document);  // removed meanwhile: nothing of it is left to write
      continue;
    }
    songs.push_back(entry);
    song_documents.push_back(document);
  }
  if (!songs.empty()) {
    const Outcome saved = songs.size() == 1 ? store.save_song(songs.front()->folder, songs.front()->song)
                                            : store.save_songs(songs);
    for (const auto& document : song_documents) settle(document, saved);
  }

  // 2. Setlists, Backstage in the show's order, then Practice: each once the new songs it names are
  // on disk.
  std::set<LibraryDocument> present;
  for (const auto scope : {SetlistScope::Backstage, SetlistScope::Practice}) {
    for (const Setlist& setlist : project.ordered_setlists(scope)) {
      const auto document = LibraryDocument::setlist(setlist.id);
      present.insert(document);
      if (!pending_.contains(document)) continue;
      std::optional<LibraryDocument> blocker;
      for (const auto& line : setlist.entries) {
        const auto song = pending_.find(LibraryDocument::song(line.song));
        if (song != pending_.end() && song->second.made) {
          blocker = song->first;
          break;
        }
      }
      settle(document,
             blocker ? waiting_for(*blocker) : store.save_setlist(setlist, scope == SetlistScope::Practice));
    }
  }
  for (const auto& document : of_kind(pending_, Kind::Setlist))
    if (!present.contains(document)) pending_.erase(document);  // deleted: its removal is its own

  // 3. The files of deleted setlists.
  for (const auto& document : of_kind(pending_, Kind::DeletedSetlist))
    settle(document, store.delete_setlist(SetlistId{document.id}));

  // 4. show.json, once no deleted setlist's file is left and every new setlist it names is there.
  if (const auto show = LibraryDocument::show(); pending_.contains(show)) {
    std::optional<LibraryDocument> blocker;
    if (const auto deleted = of_kind(pending_, Kind::DeletedSetlist); !deleted.empty())
      blocker = deleted.front();
    for (const auto scope : {SetlistScope::Backstage, SetlistScope::Practice}) {
      for (const auto& id : project.show.order(scope)) {
        const auto setlist = pending_.find(LibraryDocument::setlist(id));
        if (!blocker && setlist != pending_.end() && setlist->second.made) blocker = setlist->first;
      }
    }
    settle(show, blocker ? waiting_for(*blocker) : store.save_show(project.show));
  }

  // 5. The folders of removed songs, once no setlist on disk may still play them. Every song folder
  // is read at the opening, so one left in place would bring its song back. A failed move is told
  // in the log only: the removal stands in memory, and the next opening shows the song again.
  if (of_kind(pending_, Kind::Setlist).empty()) {
    for (const auto& document : of_kind(pending_, Kind::RemovedSong)) {
      const auto folder = pending_.at(document).folder;
      pending_.erase(document);
      if (!folder) continue;
      auto moved = store.put_song_folder_aside(*folder);
      if (!moved) {
        log::warn(kTarget, "the removed song's folder could not be moved out of the songs folder",
                  {{"folder", folder->as_str()}, {"error", moved.error().text()}});
      } else if (*moved) {
        log::info(kTarget, "the removed song's folder was moved aside",
                  {{"folder", folder->as_str()}, {"to", (*moved)->string()}});
      }
    }
  }

  delete_replaced(project, store);
  return answer;
}

void PendingWrites::delete_replaced(const Project& project, const ProjectStore& store) {
  for (auto it = replaced_.begin(); it != replaced_.end();) {
    const auto& [document, files] = *it;
    if (pending_.contains(document)) {
      ++it;
      continue;
    }
    // The folder the paths are in, and what the document names now; a song that went took its
    // folder, and its files, with it.
    std::optional<RelativePath> folder;
    std::set<std::string> named;
    bool gone = false;
    if (document.kind == Kind::Song) {
      if (const auto* entry = project.find_song(SongId{document.id})) {
        folder = entry->folder;
        named = entry->song.media_paths();
      } else {
        gone = true;
      }
    } else if (document.kind == Kind::Show) {
      if (project.show.idle_audio) named.insert(project.show.idle_audio->path.as_str());
      if (project.show.idle_video) named.insert(project.show.idle_video->path.as_str());
    } else {
      gone = true;
    }
    if (!gone) {
      for (const auto& file : files) {
        if (named.contains(file.path.as_str())) continue;
        if (auto removed = store.remove_media_file(folder, file.path); !removed) {
          log::warn(file.target, file.warning,
                    {{"error", removed.error().text()}, {"file", file.path.as_str()}});
        }
      }
    }
    it = replaced_.erase(it);
  }
}

std::vector<UnsavedDocument> PendingWrites::unsaved(const Project& project) const {
  std::vector<UnsavedDocument> out;
  for (const auto& [document, pending] : pending_) {
    if (!pending.failure || document.kind == Kind::RemovedSong) continue;
    out.push_back(unsaved_document(name_of(document, pending, project), pending.failure->text()));
  }
  return out;
}

}  // namespace kiv_core
