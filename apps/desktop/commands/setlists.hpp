// The setlist commands: the Backstage view builds and edits setlists with them, and loads one into
// the transport.
//
// Every command but `setlist_select` is an edit of the library, in this order: the Show Mode check
// with the command's label, the change under the project lock, the save, the release of the lock,
// `ProjectChanged` (then `ProjectSaveFailed` when the save failed: the edit still succeeds and
// stays in memory), and only then, with no lock held, the follow-up in the transport: in its turn on
// the transport's lane, the call answered after it. A follow-up that fails is logged as a warning
// and never changes the answer. `setlist_select` is no edit: it asks the transport, in its turn, to
// load a setlist, in Show Mode too.
//
// Names and notes are stored exactly as sent: no trimming, no length limit, the empty text allowed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/model/setlist.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "shared/ids.hpp"

namespace kiv_desktop {

class AppState;

// ---- Bodies (any thread; each takes the project lock itself and never across the transport; the
// edits leave the transport's follow-up to their command) ----------------------------------------

// An empty setlist of the library with that name ("create setlist"); the transport is not told.
std::expected<kiv_shared::SetlistId, std::string> setlist_create(AppState& state, std::string name);
// Deletes the setlist ("delete setlist"). Its follow-up: when the transport had it loaded, the
// library's first setlist is loaded instead, if there is one.
std::expected<void, std::string> setlist_delete(AppState& state, const kiv_shared::SetlistId& setlist);
// Replaces the name ("rename setlist") and saves the setlist's file.
std::expected<void, std::string> setlist_rename(AppState& state, const kiv_shared::SetlistId& setlist,
                                                std::string name);
// Loads the setlist into the transport (in its turn); answers the transport's refusal text.
std::expected<void, std::string> setlist_select(AppState& state, const kiv_shared::SetlistId& setlist);
// Appends a line for the song ("add to setlist"); the song is not looked up.
std::expected<kiv_shared::SetlistEntryId, std::string> setlist_add_song(AppState& state,
                                                                        const kiv_shared::SetlistId& setlist,
                                                                        const kiv_shared::SongId& song);
// A copy in the source's pool under "{name} (copy)" or the first free "{name} (copy N)"
// ("duplicate setlist"); the selection does not change.
std::expected<kiv_shared::SetlistId, std::string> setlist_duplicate(AppState& state,
                                                                    const kiv_shared::SetlistId& setlist);
// Moves the line to index `to` of the finished order ("reorder setlist").
std::expected<void, std::string> setlist_move_entry(AppState& state, const kiv_shared::SetlistId& setlist,
                                                    const kiv_shared::SetlistEntryId& entry,
                                                    std::uint64_t to);
// Removes a line and answers its song, or one exercise of a line and answers none ("remove
// setlist line").
std::expected<std::optional<kiv_shared::SongId>, std::string> setlist_remove_entry(
    AppState& state, const kiv_shared::SetlistId& setlist, const kiv_shared::SetlistEntryId& entry);
// A copy of the line right after it ("duplicate setlist line").
std::expected<kiv_shared::SetlistEntryId, std::string> setlist_duplicate_entry(
    AppState& state, const kiv_shared::SetlistId& setlist, const kiv_shared::SetlistEntryId& entry);
// Sets or (none) clears the line's colour ("color setlist line").
std::expected<void, std::string> setlist_set_entry_color(AppState& state,
                                                         const kiv_shared::SetlistId& setlist,
                                                         const kiv_shared::SetlistEntryId& entry,
                                                         std::optional<kiv_core::ColorLabel> color);
// Replaces the line's notes ("annotate setlist line").
std::expected<void, std::string> setlist_set_entry_notes(AppState& state,
                                                         const kiv_shared::SetlistId& setlist,
                                                         const kiv_shared::SetlistEntryId& entry,
                                                         std::string notes);

// Hands the setlist's new line order to the transport, which takes it only when that setlist is
// the one loaded. Never fails: a refusal is logged ("the transport could not take the new set
// order"). Call it with no project lock held, in the transport's turn (it may open a song).
void push_set_order(AppState& state, const kiv_shared::SetlistId& setlist);

// setlist_create, setlist_delete, setlist_rename, setlist_select, setlist_add_song,
// setlist_duplicate, setlist_move_entry, setlist_remove_entry, setlist_duplicate_entry,
// setlist_set_entry_color, setlist_set_entry_notes.
void add_setlist_commands(CommandTable& table);

}  // namespace kiv_desktop
