// The import edits of the project service: many new songs and the lines that play them, put in the
// library as one edit, so that an import is in the library whole or not at all.
#include <vector>

#include "core/project_service_edit.hpp"

namespace kiv_core {
namespace {

using kiv_shared::SetlistEntryId;
using kiv_shared::SetlistId;

// Puts the new songs in the library, to be written together. Answers their documents.
std::vector<LibraryDocument> put_songs(OpenProject& open, std::vector<SongEntry>& songs) {
  std::vector<LibraryDocument> placed;
  placed.reserve(songs.size());
  for (auto& entry : songs) {
    const auto id = entry.song.id;
    open.project.songs.insert_or_assign(id, std::move(entry));
    placed.push_back(LibraryDocument::song(id));
    open.pending.made(placed.back());
  }
  return placed;
}

}  // namespace

std::expected<void, ProjectError> ProjectService::add_songs_to_setlist(const SetlistId& setlist,
                                                                      std::vector<SongEntry> songs) {
  return drop_answer(edit("add song", [&](OpenProject& open) -> std::expected<Applied<Done>, ProjectError> {
    auto& project = open.project;
    // Looked up before anything changes: an import into a setlist that went away adds nothing.
    const auto scope = project.setlist_scope.find(setlist);
    const auto found = project.setlists.find(setlist);
    if (scope == project.setlist_scope.end() || found == project.setlists.end())
      return std::unexpected(ProjectError{ProjectError::SetlistNotFound{}});
    std::vector<SetlistEntry> lines;
    lines.reserve(songs.size());
    for (const auto& entry : songs)
      lines.push_back(SetlistEntry{SetlistEntryId::generate(), entry.song.id, std::nullopt, "", {}});
    auto documents = put_songs(open, songs);
    for (auto& line : lines) found->second.entries.push_back(std::move(line));
    // The songs first: a setlist saved before them would name songs the disk does not hold yet.
    documents.push_back(LibraryDocument::setlist(setlist));
    return Applied<Done>{{}, open.save(documents)};
  }));
}

std::expected<SetlistId, ProjectError> ProjectService::create_setlist_with_songs(std::string name,
                                                                               std::vector<SetlistEntry> lines,
                                                                               std::vector<SongEntry> songs) {
  return edit("create setlist", [&](OpenProject& open) -> std::expected<Applied<SetlistId>, ProjectError> {
    auto& project = open.project;
    Setlist setlist{SetlistId::generate(), std::move(name), "", false, {}};
    setlist.entries.reserve(lines.size());
    for (auto& line : lines) {
      setlist.entries.push_back(
          SetlistEntry{SetlistEntryId::generate(), line.song, line.color, std::move(line.notes), {}});
    }
    const auto id = setlist.id;
    auto documents = put_songs(open, songs);
    // Not placed in the stored order: it is listed after the ordered setlists.
    project.setlists.emplace(id, std::move(setlist));
    project.setlist_scope.emplace(id, SetlistScope::Backstage);
    // The songs first, then the setlist that names them, then the show.
    open.pending.made(LibraryDocument::setlist(id));
    documents.push_back(LibraryDocument::setlist(id));
    documents.push_back(LibraryDocument::show());
    return Applied<SetlistId>{id, open.save(documents)};
  });
}

}  // namespace kiv_core
