/*
 * Edits the device cues on a song's timeline, counts and moves the cues of a device, and starts
 * the thread that plays cues. A command handler parses its arguments and calls one body function;
 * the bodies that change a song do so through edit_song, which checks, locks, changes, saves and
 * announces in that order. Checks on times and devices run before it under their own short locks,
 * so edit_song looks the song up again and can still find it gone. Errors travel back as
 * ready-made texts for the page.
 */
#include "desktop/commands/cues.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "bluetooth/cue_player.hpp"
#include "bluetooth/list.hpp"
#include "desktop/runtime/threads.hpp"
#include "desktop/state.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
using kiv_core::ProjectError;
using kiv_shared::DeviceId;
using kiv_shared::Frames;
using kiv_shared::SignalId;
using kiv_shared::SongId;
using kiv_shared::TimelineEventId;

// Names the action to the Show Mode check; the cue edits and the device move share it because they
// are all song edits.
constexpr std::string_view kEditSong = "edit song";

std::string no_project() {
  return ProjectError{ProjectError::NoProject{}}.text();
}

std::string song_gone() {
  return ProjectError{ProjectError::SongNotFound{}}.text();
}

// One song edit: the Show Mode check, the project lock, the song looked up, `change` applied to
// it, its document written while the lock is held; then, released, the announcement.
template <class Change>
auto edit_song(AppState& state, const SongId& song, Change&& change)
    -> std::expected<decltype(change(std::declval<kiv_core::Song&>())), std::string> {
  using Result = decltype(change(std::declval<kiv_core::Song&>()));
  // Checked before the project lock is taken, so a refused edit neither waits for the lock nor
  // touches the song.
  if (auto allowed = state.engine->lockdown()->check(kEditSong); !allowed)
    return std::unexpected(allowed.error().text());
  // Both results are declared outside the locked block because they are filled under the lock and
  // used after it. The optional spares the callback's result type a default constructor.
  std::optional<Result> result;
  kiv_core::SaveResult saved;
  {
    auto access = state.project->lock();
    auto* open = access.get();
    if (!open) return std::unexpected(no_project());
    auto* entry = open->project.find_song(song);
    // A caller's earlier check does not cover this: its lock was released, and the song may have
    // been removed since.
    if (!entry) return std::unexpected(song_gone());
    // The callback has no way to call off the save. Whatever it returns, even a false for a
    // missing cue, is only handed back to the caller, and the song's document is written all the
    // same.
    result.emplace(change(entry->song));
    saved = open->save({kiv_core::LibraryDocument::song(song)});
  }
  // A failed write is announced, never answered: the change stays in memory.
  state.project->auto_save(saved);
  return std::move(*result);
}

// One malformed key or value refuses the whole map, so a move never runs on part of what was
// asked. When two keys parse to the same id, the later pair wins. An empty object gives an empty
// map.
Read<SignalMap> read_signal_map(const json::Value& v) {
  if (v.kind() != json::Kind::Object) return std::unexpected(json::invalid_type(v, "a map"));
  SignalMap out;
  for (const auto& member : v.as_object()) {
    auto from = json::parse_uuid(member.key);
    if (!from) return std::unexpected(from.error());
    auto to = json::read_id<kiv_shared::SignalTag>(member.value);
    if (!to) return std::unexpected(to.error());
    out.insert_or_assign(SignalId{*from}, *to);
  }
  return out;
}

}  // namespace

std::expected<Frames, std::string> validate_cue(AppState& state, const SongId& song, double seconds) {
  // Minus zero is zero.
  if (!std::isfinite(seconds) || seconds < 0)
    return std::unexpected(std::string("a cue needs a time of 0:00 or later"));
  // Length and rate are copied out so that the arithmetic below runs without the project lock.
  // Either can be missing: no rate refuses the cue, while no length only drops the end check.
  std::optional<Frames> duration;
  std::optional<kiv_shared::SampleRate> rate;
  {
    auto access = state.project->lock();
    const auto* open = access.get();
    const auto* entry = open ? open->project.find_song(song) : nullptr;
    // No open project and a missing song get the same answer here, unlike in edit_song, which
    // tells them apart.
    if (!entry) return std::unexpected(std::string("that song is no longer in the library"));
    duration = entry->song.duration;
    rate = entry->song.sample_rate;
  }
  if (!rate)
    return std::unexpected(
        std::string("TESKA doesn't know this song's sample rate yet \u2014 play it once, then add cues"));
  // A time far past any song must not become an undefined conversion: it saturates, and then fails
  // the end check of a song whose length is known.
  const Frames frames{kiv_shared::saturating_u64(std::round(seconds * static_cast<double>(*rate)))};
  // The comparison is made on rounded frames. For a song of 480000 frames at 48000 Hz, 10.00001
  // seconds gives 480000.48, rounds to 480000 and passes; 10.00002 seconds gives 480000.96, rounds
  // to 480001 and is refused.
  if (duration && frames > *duration)
    return std::unexpected(std::string("that time is past the end of the song"));
  return frames;
}

std::expected<TimelineEventId, std::string> song_cue_add(AppState& state, const SongId& song, double seconds,
                                                         const DeviceId& device, const SignalId& signal) {
  // Runs first and gives its lock back before edit_song takes the lock again, so the two never
  // hold it at once. A bad time returns here with the song unwritten.
  auto frames = validate_cue(state, song, seconds);
  if (!frames) return std::unexpected(frames.error());
  const auto id = TimelineEventId::generate();
  return edit_song(state, song, [&](kiv_core::Song& s) {
    return s.timeline.insert(kiv_core::TimelineEvent{id, *frames, kiv_core::DeviceSignalCue{device, signal}});
  });
}

std::expected<TimelineEventId, std::string> song_cue_add_at_playhead(AppState& state, const SongId& song,
                                                                     const DeviceId& device,
                                                                     const SignalId& signal) {
  // Song and position come from one snapshot, so the position belongs to the song that is
  // compared. Playback may run on meanwhile; the cue keeps the position of this moment.
  const auto snapshot = state.engine->transport()->snapshot();
  // An empty transport is refused with the same text as one holding another song.
  if (!snapshot.song || *snapshot.song != song)
    return std::unexpected(std::string("load this song first; the play head is on another one"));
  const auto id = TimelineEventId::generate();
  // The position is used as a frame count as it stands, so this way of adding needs no sample
  // rate, unlike validate_cue.
  return edit_song(state, song, [&](kiv_core::Song& s) {
    return s.timeline.insert(
        kiv_core::TimelineEvent{id, snapshot.position, kiv_core::DeviceSignalCue{device, signal}});
  });
}

// Parts left out stay as they are. With a signal alone the cue keeps its device; with a time alone
// it keeps device and signal. With nothing given the cue is unchanged, yet the song still goes
// through a full edit.
std::expected<void, std::string> song_cue_update(AppState& state, const SongId& song,
                                                 const TimelineEventId& cue, std::optional<double> seconds,
                                                 std::optional<DeviceId> device,
                                                 std::optional<SignalId> signal) {
  // Stays empty when no time was given, which tells the edit below to leave the cue where it is.
  // The time is checked out here because validate_cue takes the project lock, which edit_song
  // holds while the callback runs.
  std::optional<Frames> frames;
  if (seconds) {
    auto checked = validate_cue(state, song, *seconds);
    if (!checked) return std::unexpected(checked.error());
    frames = *checked;
  }
  // A signal belongs to its device: a new device needs a signal of its own.
  if (device && !signal) return std::unexpected(std::string("choose one of that device's signals"));
  auto found = edit_song(state, song, [&](kiv_core::Song& s) {
    auto* event = s.timeline.find(cue);
    if (!event) return false;
    // The kind is set through the found pointer before update_cue changes the timeline, and the
    // pointer is not used afterwards. Keep this order unless update_cue is known to leave the
    // pointer valid.
    if (signal) event->kind = kiv_core::DeviceSignalCue{device.value_or(event->kind.device_id), *signal};
    if (frames) s.timeline.update_cue(cue, *frames);
    return true;
  });
  // Two layers of result: the outer error means the edit did not run, while an inner false means
  // it ran and found no such cue.
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(std::string("that cue is no longer on this song"));
  return {};
}

std::expected<void, std::string> song_cue_delete(AppState& state, const SongId& song,
                                                 const TimelineEventId& cue) {
  // The removed event itself is dropped; only whether there was one is kept, to tell a stale cue
  // id from a real deletion.
  auto removed =
      edit_song(state, song, [&](kiv_core::Song& s) { return s.timeline.remove(cue).has_value(); });
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) return std::unexpected(std::string("that cue is no longer on this song"));
  return {};
}

// Has no error path: a device that is not saved counts zero signals, and without an open project
// songs and cues stay zero. Cues are still counted for a device that is no longer saved, as they
// hold only its id.
DeviceUsage device_usage(AppState& state, const DeviceId& device) {
  DeviceUsage usage;
  for (const auto& d : state.devices->devices()) {
    if (d.id == device) {
      usage.signals = d.signals.signals.size();
      break;
    }
  }
  auto access = state.project->lock();
  if (const auto* open = access.get()) {
    for (const auto& [id, entry] : open->project.songs) {
      const auto n = std::ranges::count_if(entry.song.timeline.events, [&](const kiv_core::TimelineEvent& e) {
        return e.kind.device_id == device;
      });
      // Every matching cue counts, but a song counts once: three songs with 3, 0 and 2 cues on the
      // device give 5 cues and 2 songs.
      usage.cues += static_cast<std::uint64_t>(n);
      if (n > 0) ++usage.songs;
    }
  }
  return usage;
}

// Works in two passes: the first lists the songs concerned under one lock, the second edits them
// one by one. Only the target must be a saved device, so cues can be rescued from one already
// removed. Cues whose signal is not in the map stay put: with A paired to X, a song with cues on
// A, A and B moves two and keeps B.
std::expected<std::uint64_t, std::string> device_cues_move(AppState& state, const DeviceId& from,
                                                           const DeviceId& to, const SignalMap& signals) {
  if (from == to) return std::unexpected(std::string("choose another device to move the cues to"));
  const auto devices = state.devices->devices();
  const auto target = std::ranges::find_if(devices, [&](const kiv_core::Device& d) { return d.id == to; });
  if (target == devices.end()) return std::unexpected(std::string("that device is no longer saved"));
  // All target signals are checked before the first song is touched, so a wrong pairing cannot
  // stop the move halfway. The old signals are not checked; one that no cue uses simply matches
  // nothing.
  for (const auto& [old_signal, new_signal] : signals) {
    if (!kiv_bluetooth::find_signal(target->signals, new_signal))
      return std::unexpected(target->name + " has no such signal (" + new_signal.to_string() +
                             "); pick one of its own");
  }
  std::vector<SongId> songs;
  {
    auto access = state.project->lock();
    const auto* open = access.get();
    // With no project open there is nothing to move, so the answer is zero rather than an error.
    if (!open) return 0;
    for (const auto& entry : open->project.songs_sorted()) {
      const auto& events = entry.get().song.timeline.events;
      // Only songs with a matching cue are listed, which keeps the others from being rewritten and
      // announced for no change. If none matches, the loop below does not run and the answer is
      // zero.
      if (std::ranges::any_of(events, [&](const kiv_core::TimelineEvent& e) {
            return e.kind.device_id == from && signals.contains(e.kind.signal_id);
          }))
        songs.push_back(entry.get().song.id);
    }
  }
  std::uint64_t moved = 0;
  // The lock is released by now, as edit_song takes it for each song. A song removed in between
  // makes its edit fail and ends the move there.
  for (const auto& song : songs) {
    auto n = edit_song(state, song, [&](kiv_core::Song& s) {
      return static_cast<std::uint64_t>(s.timeline.move_device_cues(from, to, signals));
    });
    // The songs before keep their moved cues: they were written and announced already.
    if (!n) return std::unexpected(n.error());
    moved += *n;
  }
  return moved;
}

// The handlers read their arguments in turn and answer the first one that fails, so a body
// function runs only with arguments that all parsed.
void add_cue_commands(CommandTable& table) {
  table.push_back({"song_cue_add",
                   CommandMode::Sync,
                   true,
                   {"songId", "seconds", "deviceId", "signalId"},
                   [](const CommandContext& c) -> Answer {
                     auto song = c.args.required("songId", read_id<kiv_shared::SongTag>);
                     if (!song) return std::unexpected(song.error());
                     auto seconds = c.args.required("seconds", read_number);
                     if (!seconds) return std::unexpected(seconds.error());
                     auto device = c.args.required("deviceId", read_id<kiv_shared::DeviceTag>);
                     if (!device) return std::unexpected(device.error());
                     auto signal = c.args.required("signalId", read_id<kiv_shared::SignalTag>);
                     if (!signal) return std::unexpected(signal.error());
                     auto id = song_cue_add(*c.state, *song, *seconds, *device, *signal);
                     if (!id) return std::unexpected(id.error());
                     json::Writer w;
                     w.id(*id);
                     return w.take();
                   }});
  table.push_back({"song_cue_add_at_playhead",
                   CommandMode::Sync,
                   true,
                   {"songId", "deviceId", "signalId"},
                   [](const CommandContext& c) -> Answer {
                     auto song = c.args.required("songId", read_id<kiv_shared::SongTag>);
                     if (!song) return std::unexpected(song.error());
                     auto device = c.args.required("deviceId", read_id<kiv_shared::DeviceTag>);
                     if (!device) return std::unexpected(device.error());
                     auto signal = c.args.required("signalId", read_id<kiv_shared::SignalTag>);
                     if (!signal) return std::unexpected(signal.error());
                     auto id = song_cue_add_at_playhead(*c.state, *song, *device, *signal);
                     if (!id) return std::unexpected(id.error());
                     json::Writer w;
                     w.id(*id);
                     return w.take();
                   }});
  table.push_back({"song_cue_update",
                   CommandMode::Sync,
                   true,
                   {"songId", "cueId", "seconds", "deviceId", "signalId"},
                   [](const CommandContext& c) -> Answer {
                     auto song = c.args.required("songId", read_id<kiv_shared::SongTag>);
                     if (!song) return std::unexpected(song.error());
                     auto cue = c.args.required("cueId", read_id<kiv_shared::TimelineEventTag>);
                     if (!cue) return std::unexpected(cue.error());
                     // Two layers again: an error means a value was given but could not be read,
                     // while an empty optional means it was left out and is passed on as such.
                     auto seconds = c.args.optional("seconds", read_number);
                     if (!seconds) return std::unexpected(seconds.error());
                     auto device = c.args.optional("deviceId", read_id<kiv_shared::DeviceTag>);
                     if (!device) return std::unexpected(device.error());
                     auto signal = c.args.optional("signalId", read_id<kiv_shared::SignalTag>);
                     if (!signal) return std::unexpected(signal.error());
                     if (auto done = song_cue_update(*c.state, *song, *cue, *seconds, *device, *signal);
                         !done)
                       return std::unexpected(done.error());
                     return answer_null();
                   }});
  table.push_back({"song_cue_delete",
                   CommandMode::Sync,
                   true,
                   {"songId", "cueId"},
                   [](const CommandContext& c) -> Answer {
                     auto song = c.args.required("songId", read_id<kiv_shared::SongTag>);
                     if (!song) return std::unexpected(song.error());
                     auto cue = c.args.required("cueId", read_id<kiv_shared::TimelineEventTag>);
                     if (!cue) return std::unexpected(cue.error());
                     if (auto done = song_cue_delete(*c.state, *song, *cue); !done)
                       return std::unexpected(done.error());
                     return answer_null();
                   }});
  table.push_back({"device_usage", CommandMode::Sync, true, {"deviceId"}, [](const CommandContext& c) -> Answer {
         auto device = c.args.required("deviceId", read_id<kiv_shared::DeviceTag>);
         if (!device) return std::unexpected(device.error());
         const auto usage = device_usage(*c.state, *device);
         json::Writer w;
         w.begin_object();
         w.key("signals").unsigned_integer(usage.signals);
         w.key("songs").unsigned_integer(usage.songs);
         w.key("cues").unsigned_integer(usage.cues);
         w.end_object();
         return w.take();
       }});
  table.push_back({"device_cues_move",
                   CommandMode::Sync,
                   true,
                   {"from", "to", "signals"},
                   [](const CommandContext& c) -> Answer {
                     auto from = c.args.required("from", read_id<kiv_shared::DeviceTag>);
                     if (!from) return std::unexpected(from.error());
                     auto to = c.args.required("to", read_id<kiv_shared::DeviceTag>);
                     if (!to) return std::unexpected(to.error());
                     // Only the form of the ids is checked here; whether the target device has the
                     // signals is settled in device_cues_move.
                     auto signals = c.args.required("signals", read_signal_map);
                     if (!signals) return std::unexpected(signals.error());
                     auto moved = device_cues_move(*c.state, *from, *to, *signals);
                     if (!moved) return std::unexpected(moved.error());
                     json::Writer w;
                     w.unsigned_integer(*moved);
                     return w.take();
                   }});
}

std::optional<std::jthread> start_cue_player(std::shared_ptr<AppState> state,
                                             kiv_events::Subscription subscription) {
  auto sub = std::make_shared<kiv_events::Subscription>(std::move(subscription));
  // The player gets the project and the engine, not the whole state, so the thread's lambda does
  // not itself keep the AppState alive.
  auto player = std::make_shared<kiv_bluetooth::CuePlayer>(state->project, state->engine);
  auto started =
      start_thread("kiv-cue-player", [player, sub](std::stop_token stop) { player->run(*sub, stop); });
  // A failed start is not fatal: cues can still be edited, and the caller gets an empty result in
  // place of a thread.
  if (!started) {
    log::warn("kiv_desktop", "timeline cues will not be sent", {{"error", started.error()}});
    return std::nullopt;
  }
  return std::move(*started);
}

}  // namespace kiv_desktop
