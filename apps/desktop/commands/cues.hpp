// The timeline cues of a song (at this point of the song, send this stored signal to this saved
// device): adding one at a time or at the play head, moving or re-pointing one, deleting one, what
// removing a device would take with it, and moving every cue of one device over to another. And
// the cue player that sends them during playback.
//
// Cues are part of the song, like markers: each edit is one ordinary song edit (the Show Mode
// check with the label "edit song", the change under the project lock, the song's document written
// while the lock is held, then `ProjectChanged`, and `ProjectSaveFailed` after a failed write, which
// never fails the command). None of them needs the device connected, saved or holding the signal.
// The checks of the arguments come before the Show Mode check, so a bad argument is reported even
// in Show Mode.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "desktop/ipc/dispatch.hpp"
#include "events/bus.hpp"
#include "shared/ids.hpp"
#include "shared/measures.hpp"

namespace kiv_desktop {

class AppState;

using SignalMap = std::unordered_map<kiv_shared::SignalId, kiv_shared::SignalId>;

struct DeviceUsage {
  std::uint64_t signals = 0;  // of the saved device; 0 when it is not saved
  std::uint64_t songs = 0;    // with at least one cue on the device
  std::uint64_t cues = 0;     // on the device, over all songs
  bool operator==(const DeviceUsage&) const = default;
};

// ---- Bodies (the main thread) -------------------------------------------------------------------

// A time on the song as a frame position: seconds times the song's sample rate, rounded to the
// nearest frame (halves away from zero) and held at the largest count beyond it. Refuses a time
// that is not a finite number of zero or more, a song that is gone, a song whose rate is not known
// yet, and a position past the song's known end (the end itself is allowed).
std::expected<kiv_shared::Frames, std::string> validate_cue(AppState& state, const kiv_shared::SongId& song,
                                                            double seconds);

std::expected<kiv_shared::TimelineEventId, std::string> song_cue_add(AppState& state,
                                                                     const kiv_shared::SongId& song,
                                                                     double seconds,
                                                                     const kiv_shared::DeviceId& device,
                                                                     const kiv_shared::SignalId& signal);
// At the transport's play head, when the transport holds this song; no time check.
std::expected<kiv_shared::TimelineEventId, std::string> song_cue_add_at_playhead(
    AppState& state, const kiv_shared::SongId& song, const kiv_shared::DeviceId& device,
    const kiv_shared::SignalId& signal);
// A given signal replaces the cue's (with the given device, or its own); a given time moves it. The
// song is written and announced whether or not the cue was still there.
std::expected<void, std::string> song_cue_update(AppState& state, const kiv_shared::SongId& song,
                                                 const kiv_shared::TimelineEventId& cue,
                                                 std::optional<double> seconds,
                                                 std::optional<kiv_shared::DeviceId> device,
                                                 std::optional<kiv_shared::SignalId> signal);
std::expected<void, std::string> song_cue_delete(AppState& state, const kiv_shared::SongId& song,
                                                 const kiv_shared::TimelineEventId& cue);
DeviceUsage device_usage(AppState& state, const kiv_shared::DeviceId& device);
// Every cue of `from` whose signal the map pairs now points at `to` and the paired signal, song by
// song (each its own edit). Answers how many moved.
std::expected<std::uint64_t, std::string> device_cues_move(AppState& state, const kiv_shared::DeviceId& from,
                                                           const kiv_shared::DeviceId& to,
                                                           const SignalMap& signals);

// song_cue_add, song_cue_add_at_playhead, song_cue_update, song_cue_delete, device_usage,
// device_cues_move.
void add_cue_commands(CommandTable& table);

// Starts "kiv-cue-player" on the subscription: each `TimelineCueReached` becomes the cue's
// `SendDeviceSignal`, dispatched with the source `Internal`. None when the thread could not be
// started (logged). Its subscription is best made for `kiv_bluetooth::CuePlayer::events()`.
std::optional<std::jthread> start_cue_player(std::shared_ptr<AppState> state,
                                             kiv_events::Subscription subscription);

}  // namespace kiv_desktop
