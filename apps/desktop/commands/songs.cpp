/*
 * Edits one song of the open library: its texts, pins, markers, audio roles and level, or removes
 * it. Most bodies hand a small change to `edit_song`, which runs it under the project lock, saves
 * the song and announces the save; level and removal go through the project object instead. The
 * command handlers at the end turn JSON arguments into typed values and the bodies' results into
 * answers. Removing a song and clearing its audio also change what the transport has loaded, so
 * those two schedule a follow-up there once the edit is done.
 */
#include "desktop/commands/songs.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include "desktop/commands/engine.hpp"
#include "desktop/state.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
using kiv_core::ProjectError;
using kiv_core::Song;
using kiv_shared::MarkerId;
using kiv_shared::PinId;
using kiv_shared::SongId;

// The same target as in song_audio.cpp, so warnings about a song's files come under one name from
// both.
constexpr std::string_view kTarget = "kiv_desktop::songs";

// These two texts reach the caller as the command's error, by way of `found_or`.
constexpr std::string_view kNoPin = "that pin is not on this song";
constexpr std::string_view kNoMarker = "that marker is not on this song";

// The edit of the commands labelled "edit song": the Show Mode check, the song found under the
// project lock, `change` applied, the song's folder saved (also when `change` answered that the
// pin or marker it names is not on the song: nothing changed then, and the save is announced all
// the same), the lock released, the save announced, then `change`'s answer.
template <class Change>
auto edit_song(AppState& state, const SongId& song, Change&& change) -> std::invoke_result_t<Change&, Song&> {
  using Result = std::invoke_result_t<Change&, Song&>;
  // Checked before the lock is taken, so a refused edit has neither touched the song nor saved
  // anything.
  if (auto allowed = state.engine->lockdown()->check("edit song"); !allowed)
    return Result(std::unexpect, allowed.error().text());
  // Declared outside the locked block because both values are used after the lock is gone. The
  // result is an optional so that it can stay empty until `change` has run.
  std::optional<Result> result;
  kiv_core::SaveResult saved;
  {
    // Held to the end of this block, and let go by the early returns too. `open` and `entry` point
    // into the locked project and must not be used past it.
    auto access = state.project->lock();
    kiv_core::OpenProject* open = access.get();
    // No library is open. This is told apart from a library that lacks the song, which gets its
    // own error below.
    if (!open) return Result(std::unexpect, ProjectError{ProjectError::NoProject{}}.text());
    kiv_core::SongEntry* entry = open->project.find_song(song);
    if (!entry) return Result(std::unexpect, ProjectError{ProjectError::SongNotFound{}}.text());
    // `change` runs here, once and with the lock held, so it should do no more than alter the song
    // it is given. Anything that goes to the transport belongs after `edit_song` has returned.
    result.emplace(change(entry->song));
    // The outcome is kept, not judged: `auto_save` gets it below, and a failed save does not turn
    // the answer into an error.
    saved = open->save({kiv_core::LibraryDocument::song(song)});
  }
  state.project->auto_save(saved);
  // Holds a value here, since each path that did not reach `emplace` has already returned.
  return std::move(*result);
}

// Turns a yes or no from the pins or markers into an answer. For a pin that is not on the song,
// `remove` gives no value, `found` is false, and the caller gets `kNoPin` as its error.
std::expected<void, std::string> found_or(bool found, std::string_view missing) {
  if (!found) return std::unexpected(std::string(missing));
  return {};
}

}  // namespace

// Shared by the import of an audio file and the clearing of a role; both call it after the song's
// edit has been made and the lock released. A refusal is only logged, because the edit already
// stands and cannot be answered as failed.
void reopen_song_files(AppState& state, kiv_shared::SongId song) {
  if (auto reopened = state.playback->song_edited(song); !reopened) {
    log::warn(kTarget, "the song could not be reopened with its new files",
              {{"error", reopened.error().text()}});
  }
}

std::expected<void, std::string> song_update(AppState& state, const SongId& song, std::string name,
                                             std::string artist, std::string notes) {
  // The folder keeps its name: setlist lines name the song, not a copy of its name.
  return edit_song(state, song, [&](Song& s) -> std::expected<void, std::string> {
    // Moving out of the captured texts is fine because `edit_song` calls this at most once. All
    // three fields are replaced together, so a caller changing one must send the other two as they
    // are.
    s.name = std::move(name);
    s.artist = std::move(artist);
    s.notes = std::move(notes);
    return {};
  });
}

std::expected<PinId, std::string> song_pin_add(AppState& state, const SongId& song,
                                               kiv_shared::Frames position, std::string text) {
  // Built with its id before the lock is taken. If the edit is then refused, the pin is dropped
  // and its id was never handed out.
  kiv_core::Pin pin{PinId::generate(), position, std::move(text)};
  return edit_song(state, song, [&](Song& s) -> std::expected<PinId, std::string> {
    // The answer is the id that `insert` returns, which the page needs to name this pin in later
    // edits.
    return s.pins.insert(std::move(pin));
  });
}

std::expected<void, std::string> song_pin_set_text(AppState& state, const SongId& song, const PinId& pin,
                                                   std::string text) {
  return edit_song(state, song,
                   [&](Song& s) { return found_or(s.pins.set_text(pin, std::move(text)), kNoPin); });
}

std::expected<void, std::string> song_pin_remove(AppState& state, const SongId& song, const PinId& pin) {
  // The removed pin itself is not needed, only whether there was one.
  return edit_song(state, song, [&](Song& s) { return found_or(s.pins.remove(pin).has_value(), kNoPin); });
}

std::expected<MarkerId, std::string> song_marker_add(AppState& state, const SongId& song,
                                                     kiv_shared::Frames position, kiv_core::MarkerKind kind,
                                                     std::string_view label) {
  // Drawn first, with its kind's default label, then placed and given the label sent.
  auto marker = kiv_core::Marker::create(position, kind);
  return edit_song(state, song, [&](Song& s) -> std::expected<MarkerId, std::string> {
    // `marker` is moved away here, so the next step has to go by the returned id.
    const auto id = s.markers.insert_at(std::move(marker));
    // The result is not checked, because the id comes from the insertion just above, under the
    // same lock. `label` is only a view, which is enough since the lambda runs before `edit_song`
    // returns.
    s.markers.edit(id, kind, label);
    return id;
  });
}

// Kind and label are sent as a pair, so changing one means sending the other again. The position
// is left to `song_marker_move`.
std::expected<void, std::string> song_marker_edit(AppState& state, const SongId& song, const MarkerId& marker,
                                                  kiv_core::MarkerKind kind, std::string_view label) {
  return edit_song(state, song,
                   [&](Song& s) { return found_or(s.markers.edit(marker, kind, label), kNoMarker); });
}

std::expected<void, std::string> song_marker_move(AppState& state, const SongId& song, const MarkerId& marker,
                                                  kiv_shared::Frames position) {
  return edit_song(state, song,
                   [&](Song& s) { return found_or(s.markers.move_to(marker, position), kNoMarker); });
}

std::expected<void, std::string> song_marker_remove(AppState& state, const SongId& song,
                                                    const MarkerId& marker) {
  return edit_song(state, song,
                   [&](Song& s) { return found_or(s.markers.remove(marker).has_value(), kNoMarker); });
}

// Changes and saves the song but does not tell the transport. The command below adds that with
// `reopen_song_files`; another caller would have to do the same once this has returned.
std::expected<void, std::string> song_clear_audio(AppState& state, const SongId& song,
                                                  kiv_shared::TrackRole role) {
  // The file stays in the song's folder; a role without audio is no error. Detaching the backing
  // track also forgets the duration and rate measured from it.
  return edit_song(state, song, [&](Song& s) -> std::expected<void, std::string> {
    s.remove_audio_role(role);
    return {};
  });
}

std::expected<void, std::string> song_set_level(AppState& state, const SongId& song, float level) {
  // Stored by the project's own call rather than through `edit_song`. When storing fails, the
  // return comes before the engine is touched, so what is heard does not run ahead of what is
  // stored.
  if (auto stored = state.project->set_song_level(song, level); !stored)
    return std::unexpected(stored.error().text());
  // Heard at once on the loaded song; the engine clamps the level itself.
  if (state.playback->snapshot().song == song) state.audio_engine->set_song_level(level);
  return {};
}

// The number answered counts the setlist lines that went with the song. A song that stood on three
// lines answers 3, one on no setlist answers 0, and the command uses that to decide whether the
// transport needs telling.
std::expected<std::uint64_t, std::string> song_remove(AppState& state, const SongId& song) {
  auto removed = state.project->remove_song(song);
  if (!removed) return std::unexpected(removed.error().text());
  return *removed;
}

namespace {

// The loaded setlist's order handed to the transport again after lines went with a song.
void follow_song_remove(AppState& state) {
  // The snapshot is taken when the follow-up runs, so it concerns the setlist loaded at that
  // moment. With none loaded there is nothing to do. The count does not say which setlists lost
  // lines, so the loaded one is handed over again whether or not it was among them.
  if (const auto loaded = state.playback->snapshot().setlist) {
    if (auto taken = state.playback->reselect_after_edit(*loaded); !taken) {
      log::warn(kTarget, "the transport could not take the new set order", {{"error", taken.error().text()}});
    }
  }
}

}  // namespace

namespace {

// The song is named "id" in each of these commands; other things on the song go by their own key,
// such as "marker" or "pin".
auto song_arg(const CommandContext& c) {
  return c.args.required("id", read_id<kiv_shared::SongTag>);
}

// For the bodies that create something: the new id becomes the answer, and an error passes through
// as it is.
template <class Tag>
Answer answer_id_of(const std::expected<kiv_shared::Id<Tag>, std::string>& id) {
  if (!id) return std::unexpected(id.error());
  return answer_id(*id);
}

}  // namespace

// Handlers read their arguments in the order listed and answer with the first error, before any
// body is called. The names in braces repeat the keys the handler reads, so change both together.
// Sync handlers return their answer, while the two made with `ordered_command` give it through
// `reply`, and each of their paths must either call it or pass it on to `after_edit`.
void add_song_commands(CommandTable& table) {
  table.push_back({"song_update",
                   CommandMode::Sync,
                   true,
                   {"id", "name", "artist", "notes"},
                   [](const CommandContext& c) -> Answer {
                     auto song = song_arg(c);
                     if (!song) return std::unexpected(song.error());
                     auto name = c.args.required("name", read_text);
                     if (!name) return std::unexpected(name.error());
                     auto artist = c.args.required("artist", read_text);
                     if (!artist) return std::unexpected(artist.error());
                     auto notes = c.args.required("notes", read_text);
                     if (!notes) return std::unexpected(notes.error());
                     return answer_done(song_update(*c.state, *song, std::move(*name), std::move(*artist),
                                                    std::move(*notes)));
                   }});
  table.push_back(ordered_command("song_remove", {"id"}, [](const CommandContext& c, Reply reply) {
    auto song = song_arg(c);
    if (!song) return reply(std::unexpected(song.error()));
    auto removed = song_remove(*c.state, *song);
    if (!removed) return reply(std::unexpected(removed.error()));
    // No setlist line went, so no order changed and the answer can be given without a follow-up.
    if (*removed == 0) return reply(std::to_string(*removed));
    // `reply` and the finished answer are handed over together with the follow-up, so this handler
    // must not reply itself after this. The lambda copies the state pointer instead of holding on
    // to `c`, which belongs to this call.
    after_edit(*c.state, "the setlist's new order", reply, std::to_string(*removed),
               [state = c.state] { follow_song_remove(*state); });
  }));
  table.push_back(
      {"song_set_level", CommandMode::Sync, true, {"id", "level"}, [](const CommandContext& c) -> Answer {
         auto song = song_arg(c);
         if (!song) return std::unexpected(song.error());
         // Any JSON number, to the nearest single-precision value, unclamped.
         auto level = c.args.required("level", read_level);
         if (!level) return std::unexpected(level.error());
         return answer_done(song_set_level(*c.state, *song, *level));
       }});
  table.push_back(
      ordered_command("song_clear_audio", {"id", "role"}, [](const CommandContext& c, Reply reply) {
        auto song = song_arg(c);
        if (!song) return reply(std::unexpected(song.error()));
        auto role = c.args.required("role", read_track_role);
        if (!role) return reply(std::unexpected(role.error()));
        // Made into an answer first, so that a refusal goes straight back and the transport is
        // left alone. Success leads to the reopening even when the role had no audio, since the
        // body does not tell the two apart.
        auto cleared = answer_done(song_clear_audio(*c.state, *song, *role));
        if (!cleared) return reply(std::move(cleared));
        // The song id is copied into the lambda, because the local `song` ends with this handler.
        after_edit(*c.state, "the song's new files", reply, std::move(cleared),
                   [state = c.state, song = *song] { reopen_song_files(*state, song); });
      }));
  table.push_back({"song_marker_add",
                   CommandMode::Sync,
                   true,
                   {"id", "position", "kind", "label"},
                   [](const CommandContext& c) -> Answer {
                     auto song = song_arg(c);
                     if (!song) return std::unexpected(song.error());
                     auto position = c.args.required("position", read_frames);
                     if (!position) return std::unexpected(position.error());
                     auto kind = c.args.required("kind", read_marker_kind);
                     if (!kind) return std::unexpected(kind.error());
                     auto label = c.args.required("label", read_text);
                     if (!label) return std::unexpected(label.error());
                     // `label` stays a local of this handler and is passed as a view, which holds
                     // because the body finishes before the handler returns.
                     return answer_id_of(song_marker_add(*c.state, *song, *position, *kind, *label));
                   }});
  table.push_back({"song_marker_edit",
                   CommandMode::Sync,
                   true,
                   {"id", "marker", "kind", "label"},
                   [](const CommandContext& c) -> Answer {
                     auto song = song_arg(c);
                     if (!song) return std::unexpected(song.error());
                     auto marker = c.args.required("marker", read_id<kiv_shared::MarkerTag>);
                     if (!marker) return std::unexpected(marker.error());
                     auto kind = c.args.required("kind", read_marker_kind);
                     if (!kind) return std::unexpected(kind.error());
                     auto label = c.args.required("label", read_text);
                     if (!label) return std::unexpected(label.error());
                     // A marker id that reads well but is not on this song gets past the checks
                     // above and is answered by the body with `kNoMarker`.
                     return answer_done(song_marker_edit(*c.state, *song, *marker, *kind, *label));
                   }});
  table.push_back({"song_marker_move",
                   CommandMode::Sync,
                   true,
                   {"id", "marker", "position"},
                   [](const CommandContext& c) -> Answer {
                     auto song = song_arg(c);
                     if (!song) return std::unexpected(song.error());
                     auto marker = c.args.required("marker", read_id<kiv_shared::MarkerTag>);
                     if (!marker) return std::unexpected(marker.error());
                     auto position = c.args.required("position", read_frames);
                     if (!position) return std::unexpected(position.error());
                     // The position goes on as read; this handler does not compare it with the
                     // song's length.
                     return answer_done(song_marker_move(*c.state, *song, *marker, *position));
                   }});
  table.push_back({"song_marker_remove",
                   CommandMode::Sync,
                   true,
                   {"id", "marker"},
                   [](const CommandContext& c) -> Answer {
                     auto song = song_arg(c);
                     if (!song) return std::unexpected(song.error());
                     auto marker = c.args.required("marker", read_id<kiv_shared::MarkerTag>);
                     if (!marker) return std::unexpected(marker.error());
                     return answer_done(song_marker_remove(*c.state, *song, *marker));
                   }});
  table.push_back({"song_pin_add",
                   CommandMode::Sync,
                   true,
                   {"id", "position", "text"},
                   [](const CommandContext& c) -> Answer {
                     auto song = song_arg(c);
                     if (!song) return std::unexpected(song.error());
                     auto position = c.args.required("position", read_frames);
                     if (!position) return std::unexpected(position.error());
                     auto text = c.args.required("text", read_text);
                     if (!text) return std::unexpected(text.error());
                     // The body takes the text by value and keeps it in the pin, so it is moved,
                     // unlike a marker's label.
                     return answer_id_of(song_pin_add(*c.state, *song, *position, std::move(*text)));
                   }});
  table.push_back({"song_pin_set_text",
                   CommandMode::Sync,
                   true,
                   {"id", "pin", "text"},
                   [](const CommandContext& c) -> Answer {
                     auto song = song_arg(c);
                     if (!song) return std::unexpected(song.error());
                     auto pin = c.args.required("pin", read_id<kiv_shared::PinTag>);
                     if (!pin) return std::unexpected(pin.error());
                     auto text = c.args.required("text", read_text);
                     if (!text) return std::unexpected(text.error());
                     return answer_done(song_pin_set_text(*c.state, *song, *pin, std::move(*text)));
                   }});
  table.push_back({"song_pin_remove", CommandMode::Sync, true, {"id", "pin"}, [](const CommandContext& c) -> Answer {
         auto song = song_arg(c);
         if (!song) return std::unexpected(song.error());
         auto pin = c.args.required("pin", read_id<kiv_shared::PinTag>);
         if (!pin) return std::unexpected(pin.error());
         // A second removal of the same pin is answered with the `kNoPin` error, not as done.
         return answer_done(song_pin_remove(*c.state, *song, *pin));
       }});
}

}  // namespace kiv_desktop
