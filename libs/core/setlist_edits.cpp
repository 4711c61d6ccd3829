// The setlist edits of the project service: make, copy and delete setlists, and change their lines.
#include <algorithm>
#include <limits>
#include <set>

#include "core/project_service_edit.hpp"

namespace kiv_core {
namespace {

using kiv_shared::SetlistEntryId;
using kiv_shared::SetlistId;
using kiv_shared::SongId;

// What an edit works on: `setlist` points into the project's own map, so a change made through it
// changes the project directly, while `scope` is a copy. It is meant to be used up within the edit
// that looked it up.
struct Found {
  Setlist* setlist;
  SetlistScope scope;
};

// A setlist is found through its scope entry first, which says where its file is saved.
std::expected<Found, ProjectError> find_setlist(Project& project, const SetlistId& id) {
  const auto scope = project.setlist_scope.find(id);
  const auto setlist = project.setlists.find(id);
  // Both maps must know the id; one found in only one of them is answered as not found, so a
  // `Found` holds a real setlist and its scope.
  if (scope == project.setlist_scope.end() || setlist == project.setlists.end()) {
    return std::unexpected(ProjectError{ProjectError::SetlistNotFound{}});
  }
  return Found{&setlist->second, scope->second};
}

// Names the document by its id alone, so the callers change the setlist in memory first and call
// this last.
SaveResult save_setlist(OpenProject& open, const Found& found) {
  return open.save({LibraryDocument::setlist(found.setlist->id)});
}

// The refusal shared by the edits below for an id that matches no line, given before anything is
// changed or saved.
ProjectError line_not_found() {
  return ProjectError{ProjectError::Setlist{SetlistError{SetlistError::LineNotFound{}}}};
}

// The first of "{name} (copy)", "{name} (copy 2)", "{name} (copy 3)", ... that no setlist of the
// family bears, byte for byte. Names of the other family never block a name.
std::string copy_name(const std::string& name, const std::set<std::string>& taken) {
  // The name is taken whole, without looking for an earlier suffix: copying "Opener" while "Opener
  // (copy)" is taken gives "Opener (copy 2)", and copying "Opener (copy)" itself gives "Opener
  // (copy) (copy)".
  std::string candidate = name + " (copy)";
  if (!taken.contains(candidate)) return candidate;
  // Numbering starts at 2 because the bare "(copy)" counts as the first. Stopping at the largest
  // value keeps `n` from wrapping round to 0 and looping for good.
  for (std::uint32_t n = 2; n != std::numeric_limits<std::uint32_t>::max(); ++n) {
    candidate = name + " (copy " + std::to_string(n) + ")";
    if (!taken.contains(candidate)) return candidate;
  }
  // Reached only when every numbered name is taken. The name then repeats one already borne, which
  // the maps allow, since they are keyed by id.
  return name + " (copy)";
}

}  // namespace

// The name is stored as given, and two setlists may bear the same one; the generated id tells them
// apart. The answer pairs that id with the result of the save, and a failed save does not take the
// new setlist out of the project here.
std::expected<SetlistId, ProjectError> ProjectService::create_setlist(std::string name) {
  return edit("create setlist", [&](OpenProject& open) -> std::expected<Applied<SetlistId>, ProjectError> {
    Setlist setlist{SetlistId::generate(), std::move(name), "", false, {}};
    // Copied out before the setlist is moved into the map below, as the scope entry, the documents
    // and the answer all still need it.
    const auto id = setlist.id;
    auto& project = open.project;
    // Not placed in the stored order: it is listed after the ordered setlists.
    project.setlists.emplace(id, std::move(setlist));
    // Without this entry `find_setlist` would answer `SetlistNotFound` for the new setlist,
    // although it is in `setlists`.
    project.setlist_scope.emplace(id, SetlistScope::Backstage);
    // The setlist, then show.json; a failure of the setlist's is the one answered.
    open.pending.made(LibraryDocument::setlist(id));
    return Applied<SetlistId>{id, open.save({LibraryDocument::setlist(id), LibraryDocument::show()})};
  });
}

std::expected<void, ProjectError> ProjectService::delete_setlist(const SetlistId& setlist) {
  return drop_answer(
      edit("delete setlist", [&](OpenProject& open) -> std::expected<Applied<Done>, ProjectError> {
        // Hands back the removed setlist, whose name is still needed below once the project no
        // longer holds it. An unknown id ends the edit here, with nothing recorded or saved.
        auto removed = open.project.delete_setlist(setlist);
        if (!removed) return std::unexpected(ProjectError{ProjectError::SetlistNotFound{}});
        // show.json is saved only once the file is gone: a show that no longer lists a setlist whose
        // file is still there would bring the setlist back at the next start, unordered.
        open.pending.setlist_deleted(setlist, removed->name);
        return Applied<Done>{{},
                             open.save({LibraryDocument::deleted_setlist(setlist), LibraryDocument::show()})};
      }));
}

// Builds the whole copy aside, then enters it in both maps under the source's scope. The copy and
// each of its lines get fresh ids, so a later edit by id reaches the copy or the source, not both.
std::expected<SetlistId, ProjectError> ProjectService::duplicate_setlist(const SetlistId& setlist) {
  return edit("duplicate setlist", [&](OpenProject& open) -> std::expected<Applied<SetlistId>, ProjectError> {
    auto& project = open.project;
    auto found = find_setlist(project, setlist);
    if (!found) return std::unexpected(std::move(found.error()));
    std::set<std::string> taken;
    // The source is of this family too, so its own name is among those taken.
    for (const Setlist& other : project.ordered_setlists(found->scope)) taken.insert(other.name);

    const Setlist& source = *found->setlist;
    Setlist copy{SetlistId::generate(), copy_name(source.name, taken), source.notes, false, {}};
    copy.entries.reserve(source.entries.size());
    for (const auto& line : source.entries) {
      // The line refers to the same song by id; the song itself is not copied. Color and notes are
      // carried over, and the lines keep their order.
      copy.entries.push_back(SetlistEntry{SetlistEntryId::generate(), line.song, line.color, line.notes,
                                          copy_exercises(line.exercises)});
    }
    const auto id = copy.id;
    const auto scope = found->scope;
    // The copy is finished before the map grows, so `source`, a reference into that same map, is
    // not read after the insertion.
    project.setlists.emplace(id, std::move(copy));
    project.setlist_scope.emplace(id, scope);
    open.pending.made(LibraryDocument::setlist(id));
    return Applied<SetlistId>{id, open.save({LibraryDocument::setlist(id), LibraryDocument::show()})};
  });
}

// Appends at the end. A song may stand on several lines of one setlist, so the answer is the new
// line's own id, which tells it from the others.
std::expected<SetlistEntryId, ProjectError> ProjectService::add_to_setlist(const SetlistId& setlist,
                                                                           const SongId& song) {
  return edit("add to setlist",
              [&](OpenProject& open) -> std::expected<Applied<SetlistEntryId>, ProjectError> {
                auto found = find_setlist(open.project, setlist);
                if (!found) return std::unexpected(std::move(found.error()));
                SetlistEntry line{SetlistEntryId::generate(), song, std::nullopt, "", {}};
                const auto id = line.id;
                found->setlist->entries.push_back(std::move(line));
                return Applied<SetlistEntryId>{id, save_setlist(open, *found)};
              });
}

std::expected<void, ProjectError> ProjectService::move_setlist_entry(const SetlistId& setlist,
                                                                     const SetlistEntryId& entry,
                                                                     std::uint64_t to) {
  return drop_answer(
      edit("reorder setlist", [&](OpenProject& open) -> std::expected<Applied<Done>, ProjectError> {
        auto found = find_setlist(open.project, setlist);
        if (!found) return std::unexpected(std::move(found.error()));
        // The line lookup and the handling of `to` are left to `move_entry`; its refusal is passed
        // on wrapped, and the setlist is not saved then.
        if (auto moved = found->setlist->move_entry(entry, to); !moved) {
          return std::unexpected(ProjectError{ProjectError::Setlist{std::move(moved.error())}});
        }
        return Applied<Done>{{}, save_setlist(open, *found)};
      }));
}

// Takes the id of a line or of an exercise under a line. The answer tells which it was: the song's
// id for a line, none for an exercise, and an error when neither bears the id.
std::expected<std::optional<SongId>, ProjectError> ProjectService::remove_setlist_entry(
    const SetlistId& setlist, const SetlistEntryId& entry) {
  using Answer = std::optional<SongId>;
  return edit("remove setlist line", [&](OpenProject& open) -> std::expected<Applied<Answer>, ProjectError> {
    auto found = find_setlist(open.project, setlist);
    if (!found) return std::unexpected(std::move(found.error()));
    auto& lines = found->setlist->entries;
    // Lines are looked through first; exercises are searched only when no line matches.
    const auto line =
        std::find_if(lines.begin(), lines.end(), [&](const SetlistEntry& e) { return e.id == entry; });
    if (line != lines.end()) {
      // Copied before the erase, which destroys the line that holds it.
      const auto song = line->song;
      lines.erase(line);  // its exercises go with it
      return Applied<Answer>{song, save_setlist(open, *found)};
    }
    for (auto& l : lines) {
      const auto exercise = std::find_if(l.exercises.begin(), l.exercises.end(),
                                         [&](const Exercise& x) { return x.id == entry; });
      if (exercise == l.exercises.end()) continue;
      // Erasing shifts the later exercises and makes `exercise` invalid, so the edit returns
      // straight after and does not search on.
      l.exercises.erase(exercise);
      return Applied<Answer>{std::nullopt, save_setlist(open, *found)};
    }
    return std::unexpected(line_not_found());
  });
}

std::expected<SetlistEntryId, ProjectError> ProjectService::duplicate_setlist_entry(
    const SetlistId& setlist, const SetlistEntryId& entry) {
  return edit("duplicate setlist line",
              [&](OpenProject& open) -> std::expected<Applied<SetlistEntryId>, ProjectError> {
                auto found = find_setlist(open.project, setlist);
                if (!found) return std::unexpected(std::move(found.error()));
                // Answers the new line's id, or none when `entry` is not found; in that case the
                // setlist is not saved.
                auto copy = found->setlist->duplicate_entry(entry);
                if (!copy) return std::unexpected(line_not_found());
                return Applied<SetlistEntryId>{*copy, save_setlist(open, *found)};
              });
}

// Passing no color takes the line's label away.
std::expected<void, ProjectError> ProjectService::set_setlist_entry_color(const SetlistId& setlist,
                                                                          const SetlistEntryId& entry,
                                                                          std::optional<ColorLabel> color) {
  return drop_answer(
      edit("color setlist line", [&](OpenProject& open) -> std::expected<Applied<Done>, ProjectError> {
        auto found = find_setlist(open.project, setlist);
        if (!found) return std::unexpected(std::move(found.error()));
        auto* line = found->setlist->find_entry(entry);
        if (!line) return std::unexpected(line_not_found());
        line->color = color;
        return Applied<Done>{{}, save_setlist(open, *found)};
      }));
}

std::expected<void, ProjectError> ProjectService::set_setlist_entry_notes(const SetlistId& setlist,
                                                                          const SetlistEntryId& entry,
                                                                          std::string notes) {
  return drop_answer(
      edit("annotate setlist line", [&](OpenProject& open) -> std::expected<Applied<Done>, ProjectError> {
        auto found = find_setlist(open.project, setlist);
        if (!found) return std::unexpected(std::move(found.error()));
        auto* line = found->setlist->find_entry(entry);
        if (!line) return std::unexpected(line_not_found());
        // Replaces the earlier notes whole, and empty text clears them. The text is moved in only
        // after both lookups have succeeded.
        line->notes = std::move(notes);
        return Applied<Done>{{}, save_setlist(open, *found)};
      }));
}

// Reads under the lock without going through `edit`, so nothing is saved or announced. None means
// that no library is open or the setlist is unknown; a setlist without lines answers an empty
// list.
std::optional<std::vector<SongId>> ProjectService::setlist_song_ids(const SetlistId& setlist) {
  auto access = lock();
  const OpenProject* open = access.get();
  if (!open) return std::nullopt;
  const auto found = open->project.setlists.find(setlist);
  if (found == open->project.setlists.end()) return std::nullopt;
  std::vector<SongId> songs;
  songs.reserve(found->second.entries.size());
  // One id per line in setlist order, repeats kept: lines playing A, B, A give three ids.
  // Exercises are not listed.
  for (const auto& line : found->second.entries) songs.push_back(line.song);
  return songs;
}

}  // namespace kiv_core
