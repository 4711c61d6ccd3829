/*
 * Carries the window's setlist commands to the project service and keeps the transport in step
 * with what they change. An edit is made in the project first; when it adds, removes, moves or
 * duplicates a line, or deletes a setlist, the transport is then told in a later step and the
 * reply is given through that step. An edit the project refuses is answered at once and never
 * reaches the transport. Creating, renaming or duplicating a setlist, and colouring or annotating
 * a line, end with the project. Selecting a setlist goes to the transport alone.
 */
#include "desktop/commands/setlists.hpp"

#include <utility>

#include "desktop/commands/engine.hpp"
#include "desktop/library/anchor.hpp"
#include "desktop/state.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {
namespace {

namespace log = kiv_shared::log;
using kiv_core::ProjectError;
using kiv_shared::SetlistEntryId;
using kiv_shared::SetlistId;
using kiv_shared::SongId;

constexpr std::string_view kTarget = "kiv_desktop::setlists";

// Turns the project service's typed error into the text the window is given, and passes a success
// through unchanged. The result is taken by value so that the id or optional inside it can be
// moved out.
template <class T>
std::expected<T, std::string> text_of(std::expected<T, ProjectError> result) {
  if (!result) return std::unexpected(result.error().text());
  // An expected of void holds no value to move out, so success is built afresh; without this
  // branch the template would not compile for edits such as a delete or a move.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

// Hands the transport the order the project now holds. The edit has already been made by then, so
// a transport that refuses is only logged: the edit is neither undone nor reported as failed.
void push_set_order(AppState& state, const SetlistId& setlist) {
  if (auto taken = state.playback->reselect_after_edit(setlist); !taken) {
    log::warn(kTarget, "the transport could not take the new set order", {{"error", taken.error().text()}});
  }
}

std::expected<SetlistId, std::string> setlist_create(AppState& state, std::string name) {
  return text_of(state.project->create_setlist(std::move(name)));
}

// Removes the setlist from the project only. The transport may still have it loaded; the
// setlist_delete command sees to that afterwards with follow_setlist_delete, and so must any other
// caller.
std::expected<void, std::string> setlist_delete(AppState& state, const SetlistId& setlist) {
  return text_of(state.project->delete_setlist(setlist));
}

namespace {

// When the transport had the deleted setlist loaded, it loads the library's first setlist instead,
// if there is one.
void follow_setlist_delete(AppState& state, const SetlistId& setlist) {
  // The project lock is released: the transport reads the setlist it loads through the project.
  if (state.playback->snapshot().setlist != setlist) return;
  // Reached only when the deleted setlist was the loaded one, so deleting another setlist does not
  // disturb what the transport has. It is looked up after the delete, and so from the setlists
  // that remain.
  const auto first = first_setlist(state);
  if (!first) return;  // the transport keeps what it has
  if (auto selected = state.playback->select_setlist(*first); !selected) {
    log::warn(kTarget, "no setlist could be selected after a delete", {{"error", selected.error().text()}});
  }
}

}  // namespace

// Unlike the other edits here, the rename is done on the open project directly, so it makes the
// Show Mode check itself, before taking the lock. The name is stored as given, an empty one
// included.
std::expected<void, std::string> setlist_rename(AppState& state, const SetlistId& setlist, std::string name) {
  if (auto allowed = state.engine->lockdown()->check("rename setlist"); !allowed)
    return std::unexpected(allowed.error().text());
  // Declared outside the block so that the save's outcome outlives the lock: the document is saved
  // while the project is held, and auto_save gets the result once the lock is released.
  kiv_core::SaveResult saved;
  {
    auto access = state.project->lock();
    kiv_core::OpenProject* open = access.get();
    if (!open) return std::unexpected(ProjectError{ProjectError::NoProject{}}.text());
    auto& project = open->project;
    const auto scope = project.setlist_scope.find(setlist);
    const auto found = project.setlists.find(setlist);
    // The setlist must be known both to the scope table and to the setlists themselves. Both are
    // looked up before the name is touched, so a refused rename changes nothing.
    if (scope == project.setlist_scope.end() || found == project.setlists.end())
      return std::unexpected(ProjectError{ProjectError::SetlistNotFound{}}.text());
    found->second.name = std::move(name);
    saved = open->save({kiv_core::LibraryDocument::setlist(setlist)});
  }
  state.project->auto_save(saved);
  return {};
}

std::expected<void, std::string> setlist_select(AppState& state, const SetlistId& setlist) {
  // Straight to the transport: no Show Mode check and no refusal by the engine's context.
  if (auto selected = state.playback->select_setlist(setlist); !selected)
    return std::unexpected(selected.error().text());
  return {};
}

std::expected<SetlistEntryId, std::string> setlist_add_song(AppState& state, const SetlistId& setlist,
                                                            const SongId& song) {
  return text_of(state.project->add_to_setlist(setlist, song));
}

std::expected<SetlistId, std::string> setlist_duplicate(AppState& state, const SetlistId& setlist) {
  return text_of(state.project->duplicate_setlist(setlist));
}

std::expected<void, std::string> setlist_move_entry(AppState& state, const SetlistId& setlist,
                                                    const SetlistEntryId& entry, std::uint64_t to) {
  return text_of(state.project->move_setlist_entry(setlist, entry, to));
}

// There are three outcomes: an error when the line could not be removed, the song's id when a
// song's line went, and an empty optional when the line removed held no song.
std::expected<std::optional<SongId>, std::string> setlist_remove_entry(AppState& state,
                                                                       const SetlistId& setlist,
                                                                       const SetlistEntryId& entry) {
  return text_of(state.project->remove_setlist_entry(setlist, entry));
}

std::expected<SetlistEntryId, std::string> setlist_duplicate_entry(AppState& state, const SetlistId& setlist,
                                                                   const SetlistEntryId& entry) {
  return text_of(state.project->duplicate_setlist_entry(setlist, entry));
}

std::expected<void, std::string> setlist_set_entry_color(AppState& state, const SetlistId& setlist,
                                                         const SetlistEntryId& entry,
                                                         std::optional<kiv_core::ColorLabel> color) {
  return text_of(state.project->set_setlist_entry_color(setlist, entry, color));
}

std::expected<void, std::string> setlist_set_entry_notes(AppState& state, const SetlistId& setlist,
                                                         const SetlistEntryId& entry, std::string notes) {
  return text_of(state.project->set_setlist_entry_notes(setlist, entry, std::move(notes)));
}

namespace {

// The readers of this module's arguments, by key.
auto setlist_arg(const CommandContext& c) {
  return c.args.required("setlist", read_id<kiv_shared::SetlistTag>);
}
auto entry_arg(const CommandContext& c) {
  return c.args.required("entry", read_id<kiv_shared::SetlistEntryTag>);
}

// Reads the setlist and the line named by the arguments, then answers with `body(setlist, entry)`.
template <class Body>
Answer on_entry(const CommandContext& c, Body body) {
  // The setlist is read before the line, so when neither can be read the answer tells of the
  // setlist. The body runs only with both ids in hand.
  auto setlist = setlist_arg(c);
  if (!setlist) return std::unexpected(setlist.error());
  auto entry = entry_arg(c);
  if (!entry) return std::unexpected(entry.error());
  return body(*setlist, *entry);
}

Answer answer_id_of(const std::expected<SetlistId, std::string>& id) {
  if (!id) return std::unexpected(id.error());
  return answer_id(*id);
}

Answer answer_entry_of(const std::expected<SetlistEntryId, std::string>& id) {
  if (!id) return std::unexpected(id.error());
  return answer_id(*id);
}

// An edit of a setlist's lines answered once the transport took the new order (in its turn); a
// refused edit is answered at once.
void answer_after_new_order(const CommandContext& c, const Reply& reply, const SetlistId& setlist,
                            Answer answer) {
  if (!answer) return reply(std::move(answer));
  // The work may run after this call has returned, so it takes the state pointer and its own copy
  // of the setlist id, never a reference to the command's context or arguments.
  after_edit(*c.state, "the setlist's new order", reply, std::move(answer),
             [state = c.state, setlist] { push_set_order(*state, setlist); });
}

// Reads the setlist and the line named by the arguments, then answers with `body(setlist, entry)`
// once the transport took the new order.
template <class Body>
void on_entry_then_order(const CommandContext& c, const Reply& reply, Body body) {
  auto setlist = setlist_arg(c);
  if (!setlist) return reply(std::unexpected(setlist.error()));
  auto entry = entry_arg(c);
  if (!entry) return reply(std::unexpected(entry.error()));
  // The body makes the edit here, while the arguments are being evaluated, so its outcome is known
  // before the transport is involved. It has finished by the time this function returns, which is
  // why the bodies below may capture by reference.
  answer_after_new_order(c, reply, *setlist, body(*setlist, *entry));
}

}  // namespace

void add_setlist_commands(CommandTable& table) {
  // The commands marked Sync return their answer directly, as they leave the transport alone.
  // Those made with ordered_command are given a reply to call instead, because their answer may
  // have to wait for the transport; each road through them must either call it or hand it on.
  table.push_back(
      {"setlist_create", CommandMode::Sync, true, {"name"}, [](const CommandContext& c) -> Answer {
         auto name = c.args.required("name", read_text);
         if (!name) return std::unexpected(name.error());
         return answer_id_of(setlist_create(*c.state, std::move(*name)));
       }});
  table.push_back(
      {"setlist_rename", CommandMode::Sync, true, {"setlist", "name"}, [](const CommandContext& c) -> Answer {
         auto setlist = setlist_arg(c);
         if (!setlist) return std::unexpected(setlist.error());
         auto name = c.args.required("name", read_text);
         if (!name) return std::unexpected(name.error());
         return answer_done(setlist_rename(*c.state, *setlist, std::move(*name)));
       }});
  table.push_back(
      {"setlist_duplicate", CommandMode::Sync, true, {"setlist"}, [](const CommandContext& c) -> Answer {
         auto setlist = setlist_arg(c);
         if (!setlist) return std::unexpected(setlist.error());
         return answer_id_of(setlist_duplicate(*c.state, *setlist));
       }});
  table.push_back(ordered_command("setlist_delete", {"setlist"}, [](const CommandContext& c, Reply reply) {
    auto setlist = setlist_arg(c);
    if (!setlist) return reply(std::unexpected(setlist.error()));
    auto deleted = answer_done(setlist_delete(*c.state, *setlist));
    // A setlist that could not be deleted is still there, so the transport must not be moved off
    // it.
    if (!deleted) return reply(std::move(deleted));
    after_edit(*c.state, "the deleted setlist's replacement", reply, std::move(deleted),
               [state = c.state, setlist = *setlist] { follow_setlist_delete(*state, setlist); });
  }));
  table.push_back(ordered_command("setlist_select", {"setlist"}, [](const CommandContext& c, Reply reply) {
    auto setlist = setlist_arg(c);
    if (!setlist) return reply(std::unexpected(setlist.error()));
    // Here the transport's verdict is the answer itself, so the selection runs inside the turn and
    // a refusal reaches the window. After an edit, by contrast, a transport failure is only
    // logged.
    in_turn(*c.state, "SelectSetlist", reply, [state = c.state, setlist = *setlist](std::uint64_t) {
      return answer_done(setlist_select(*state, setlist));
    });
  }));
  table.push_back(
      ordered_command("setlist_add_song", {"setlist", "song"}, [](const CommandContext& c, Reply reply) {
        auto setlist = setlist_arg(c);
        if (!setlist) return reply(std::unexpected(setlist.error()));
        auto song = c.args.required("song", read_id<kiv_shared::SongTag>);
        if (!song) return reply(std::unexpected(song.error()));
        answer_after_new_order(c, reply, *setlist,
                               answer_entry_of(setlist_add_song(*c.state, *setlist, *song)));
      }));
  table.push_back(
      ordered_command("setlist_remove_entry", {"setlist", "entry"}, [](const CommandContext& c, Reply reply) {
        on_entry_then_order(c, reply, [&](const SetlistId& setlist, const SetlistEntryId& entry) -> Answer {
          auto song = setlist_remove_entry(*c.state, setlist, entry);
          // A failed removal and a removed line without a song must stay apart: the first is an
          // error and stops before the transport, the second is a null answer that counts as
          // success, so the new order is still pushed.
          if (!song) return std::unexpected(song.error());
          if (!*song) return answer_null();  // only an exercise went
          return answer_id(**song);
        });
      }));
  table.push_back(ordered_command(
      "setlist_move_entry", {"setlist", "entry", "to"}, [](const CommandContext& c, Reply reply) {
        on_entry_then_order(c, reply, [&](const SetlistId& setlist, const SetlistEntryId& entry) -> Answer {
          // Read inside the body, after the setlist and the line. A position that is no whole
          // number becomes a refused answer, so nothing is moved and no order is pushed.
          auto to = c.args.required("to", read_whole<std::uint64_t>);
          if (!to) return std::unexpected(to.error());
          return answer_done(setlist_move_entry(*c.state, setlist, entry, *to));
        });
      }));
  table.push_back(ordered_command(
      "setlist_duplicate_entry", {"setlist", "entry"}, [](const CommandContext& c, Reply reply) {
        on_entry_then_order(c, reply, [&](const SetlistId& setlist, const SetlistEntryId& entry) -> Answer {
          return answer_entry_of(setlist_duplicate_entry(*c.state, setlist, entry));
        });
      }));
  table.push_back({"setlist_set_entry_color",
                   CommandMode::Sync,
                   true,
                   {"setlist", "entry", "color"},
                   [](const CommandContext& c) -> Answer {
                     return on_entry(c, [&](const SetlistId& setlist, const SetlistEntryId& entry) -> Answer {
                       // Missing, null, or a payload that is no object: no colour.
                       auto color = c.args.optional("color", read_color_label);
                       // A colour that cannot be read is refused and leaves the line's colour
                       // alone; only an absent one goes on, as an empty optional.
                       if (!color) return std::unexpected(color.error());
                       return answer_done(setlist_set_entry_color(*c.state, setlist, entry, *color));
                     });
                   }});
  table.push_back({"setlist_set_entry_notes",
                   CommandMode::Sync,
                   true,
                   {"setlist", "entry", "notes"},
                   [](const CommandContext& c) -> Answer {
                     // Notes change neither the lines nor their order, so this goes through
                     // on_entry and the transport is not told.
                     return on_entry(c, [&](const SetlistId& setlist, const SetlistEntryId& entry) -> Answer {
                       auto notes = c.args.required("notes", read_text);
                       if (!notes) return std::unexpected(notes.error());
                       return answer_done(
                           setlist_set_entry_notes(*c.state, setlist, entry, std::move(*notes)));
                     });
                   }});
}

}  // namespace kiv_desktop
