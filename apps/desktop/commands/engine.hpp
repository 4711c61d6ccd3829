// The engine and transport commands: the front end's hold on the running show. `engine_dispatch`
// hands one musician's command to the command engine, `engine_snapshot` answers the whole
// transport and engine state in one object, `transport_seek` and `transport_play_from` move the
// play head without a command, `set_mode` switches between Backstage and Show Mode, and
// `idle_loop_set` puts the idle loop up or takes it down.
//
// None of them checks Show Mode: the musician's commands are never locked, and the refusals the
// engine makes are ordinary answers.
//
// All but the snapshot move the transport or depend on where it stands, and moving it may wait for
// a song to open (on the sound server, within the audio worker's bound): they are ordered commands,
// carried out in their turn on the transport's lane (kiv_playback::CommandLane) and answered from
// there, never on the window's thread. Stop and Panic, and the commands that never wait, are carried
// out at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_engine.hpp"
#include "core/command.hpp"
#include "core/features.hpp"
#include "core/outcome.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "shared/ids.hpp"
#include "shared/json.hpp"
#include "shared/measures.hpp"
#include "shared/track.hpp"
#include "shared/transport_state.hpp"

namespace kiv_desktop {

class AppState;

// The whole transport and engine state in one answer.
struct EngineSnapshot {
  kiv_shared::TransportContext context = kiv_shared::TransportContext::Idle;
  bool show_mode = false;
  std::optional<kiv_shared::SetlistId> setlist;
  std::optional<kiv_shared::SongId> song;       // the queue's entry at the index, when inside it
  std::optional<kiv_shared::SongId> next_song;  // the entry after it, when there is one
  std::optional<std::uint64_t> index;
  std::uint64_t length = 0;
  kiv_shared::Frames position;
  kiv_shared::Frames duration;
  kiv_shared::SampleRate sample_rate = kiv_shared::kDefaultSampleRate;
  bool click = true;
  bool guide = true;
  kiv_core::FeatureRegistry features;
  std::string audio_backend;
  std::string midi_backend;
  std::uint64_t underruns = 0;
  float volume = 1.0f;
  std::map<kiv_shared::TrackRole, float> track_volumes;
  kiv_shared::IdleLoop idle = kiv_shared::IdleLoop::Down;
  kiv_shared::IdleLoop idle_press = kiv_shared::IdleLoop::Ready;
  // "connected", "reconnecting" (the sound server went away and the outputs are being reopened),
  // "back" (after it was away or did not answer, the song sounds again on every output, a moment
  // ago) or "answers" (the same while the song does not play: the server answers again).
  std::string sound_server = "connected";
  // The outputs the desktop's mixer has muted or turned down, from outside the program.
  std::vector<kiv_core::OutsideLevel> outside_levels;
  // The loaded song's open outputs, and what of its routing is not heard as configured now.
  std::vector<kiv_core::OpenOutput> outputs;
  std::vector<kiv_core::RoutingNote> routing;

  bool operator==(const EngineSnapshot&) const = default;
};

// ---- Bodies (any thread; all but the snapshot in their turn on the transport's lane) ----------

// Gathers each part under its own short hold of the service's lock, one after another, so the
// parts may come from slightly different moments; no lock is held while the answer is written.
EngineSnapshot engine_snapshot(AppState& state);
std::expected<void, std::string> transport_seek(AppState& state, kiv_shared::Frames position);
// A song other than the selected one answers "that marker belongs to a song that is no longer
// selected". `taken`: what the transport's halts read when the lane took it.
std::expected<void, std::string> transport_play_from(AppState& state, kiv_shared::SongId song,
                                                     kiv_shared::Frames position, std::uint64_t taken);
std::expected<void, std::string> set_mode(AppState& state, bool show);
kiv_shared::IdleLoop idle_loop_set(AppState& state, bool up);

// ---- The transport's order, for the commands of every subsystem ------------------------------

// A musician's step beyond the commands (a setlist chosen, a play from a marker): `body` runs in its
// turn on the transport's lane, given what the transport's halts read when the lane took it, and
// answers the call. A Stop or Panic that comes first cancels it, and the call fails with the
// cancellation's words ("SelectSetlist was cancelled by Stop").
void in_turn(AppState& state, std::string name, Reply reply, std::function<Answer(std::uint64_t taken)> body);
// The end of an edit the transport must follow (a setlist's new lines, a song's new files):
// `follow` runs in its turn on the transport's lane, never cancelled, and then the call is answered
// `answer`, so that the page reads the transport in line with the edit it was answered.
void after_edit(AppState& state, std::string name, Reply reply, Answer answer, std::function<void()> follow);

// ---- JSON forms ------------------------------------------------------------------------------

// {"accepted":true}, or {"accepted":false,"reason":text}.
void write_outcome(json::Writer& writer, const kiv_core::CommandOutcome& outcome);
// {"state":"available"}, {"state":"unavailable","reason":text} or {"state":"notImplemented"}.
void write_feature_status(json::Writer& writer, const kiv_core::FeatureStatus& status);
// One key per feature, in registry order.
void write_features(json::Writer& writer, const kiv_core::FeatureRegistry& features);
void write_engine_snapshot(json::Writer& writer, const EngineSnapshot& snapshot);

// engine_dispatch, engine_snapshot, transport_seek, transport_play_from, set_mode, idle_loop_set.
void add_engine_commands(CommandTable& table);

}  // namespace kiv_desktop
