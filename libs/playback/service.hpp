// The playback service: the one `Transport`. It holds the transport's state machine, opens and
// prepares songs on the audio engine, keeps the levels, the practice settings and the idle loop,
// and runs the 33 ms supervision tick that reports positions, beats and cues, reopens an output
// stream that stopped and moves on at the end of a song.
//
// Locking: `transitions_` is the outermost lock. Play, pause, stop, restart, play from, the five
// selections, the re-selection after an edit, the two reloads and the tick take it first and hold
// it to their end, engine calls included, so none of them interleaves with another, with one
// exception: while the engine opens a song's files (which may wait on the sound server) the lock is
// let go, so a tick, a panic or another command is never held up behind a slow or hung server; a
// step that finds the transport changed meanwhile leaves the rest to the step that changed it.
// Seek, panic, the idle operations, the level and practice setters and the reads do not take it;
// panic must cut the sound even while another thread is opening a song. Every other mutex guards one
// field, is held only briefly, and never while the engine is called or an event is published (the
// exceptions are said where they are).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/audio_engine.hpp"
#include "core/idle.hpp"
#include "core/sinks.hpp"
#include "core/sources.hpp"
#include "core/transport.hpp"
#include "events/bus.hpp"
#include "playback/clock.hpp"
#include "playback/cue_follower.hpp"
#include "playback/machine.hpp"
#include "playback/recovery.hpp"
#include "shared/guarded.hpp"

namespace kiv_playback {

using kiv_core::IdleSound;
using kiv_core::IdleState;
using kiv_core::TransportResult;
using kiv_shared::AudioDeviceId;
using kiv_shared::Guarded;
using kiv_shared::IdleLoop;
using kiv_shared::Metronome;
using kiv_shared::Stem;
using kiv_shared::TrackRole;

// A region of a song played over and over while practising.
struct PracticeLoop {
  SongId song;
  Frames start;
  Frames end;
  std::optional<kiv_shared::Uuid> exercise;  // the exercise the loop was taken from

  bool operator==(const PracticeLoop&) const = default;
};

class PlaybackService final : public kiv_core::Transport {
 public:
  // The log target of every line the service writes.
  static constexpr std::string_view kLogTarget = "kiv_playback::service";

  // Idle, with an empty queue, the silent engine, no sources, no cue leads and the steady clock.
  // Publishes nothing and calls no engine.
  PlaybackService(kiv_events::EventBus events, SelectionPolicy policy);
  PlaybackService(const PlaybackService&) = delete;
  PlaybackService& operator=(const PlaybackService&) = delete;

  // --- Set-up: once, after construction and before the service is shared -----------------------
  void attach_sources(std::shared_ptr<kiv_core::SetlistSource> setlists,
                      std::shared_ptr<kiv_core::SongSource> songs);
  void set_audio_engine(std::shared_ptr<kiv_core::AudioEngine> audio);
  void set_cue_lead(std::shared_ptr<const kiv_core::CueLead> lead);
  void set_clock(std::shared_ptr<const Clock> clock);

  // --- Transport: any thread ----------------------------------------------------------------------
  std::string debug_form() const override;
  kiv_core::TransportSnapshot snapshot() const override;
  TransportContext context() const override;

  TransportResult play() override;
  std::uint64_t halts() const override;
  TransportResult play_taken(std::uint64_t taken) override;
  TransportResult pause() override;
  TransportResult stop() override;
  TransportResult restart() override;
  TransportResult previous_song() override;
  TransportResult next_song() override;
  TransportResult select_song(SongId song) override;
  TransportResult select_song_at(std::uint64_t index) override;
  TransportResult select_setlist(SetlistId setlist) override;

  TransportResult set_track_enabled(TrackRole role, bool on) override;
  bool track_enabled(TrackRole role) const override;
  TransportResult set_volume(float level) override;
  TransportResult set_track_volume(TrackRole role, float level) override;
  float track_volume(TrackRole role) const override;

  // Stored as given; the engine applies its own range.
  TransportResult set_rate(float rate) override;
  float rate() const override;
  TransportResult set_guitar_removal(float amount) override;
  float guitar_removal() const override;
  TransportResult set_stem_removal(Stem stem, float amount) override;
  std::map<Stem, float> stem_removal() const override;
  TransportResult set_stem_solo(Stem stem, bool on) override;
  std::set<Stem> stem_solo() const override;
  void set_separated_parts_allowed(bool allowed) override;

  TransportResult seek(Frames position) override;

  void set_idle_sound(IdleSound sound) override;
  void set_idle_loop(IdleLoop idle) override;

  TransportResult set_metronome(std::optional<Metronome> metronome) override;
  std::optional<Metronome> metronome() const override;

  TransportResult reload_audio() override;
  TransportResult reload_song() override;
  TransportResult panic() override;

  // --- Beyond the interface: any thread -----------------------------------------------------------

  // The interface the loaded song plays on; none until a song has been loaded on one.
  std::optional<AudioDeviceId> device() const;
  // Always none in this program: nothing chooses a preferred interface through the transport.
  std::optional<AudioDeviceId> preferred_device() const;
  // The song of the queue's line after the selected one, as the transport will play it (the queue
  // may lag behind an edit of the setlist it refused); none without a selection or on the last line.
  std::optional<SongId> next_in_queue() const;
  // Plays the selected song from a position; the song must be the selected one. `taken`: what
  // `halts` read when the play was taken (as for `play_taken`); none: now.
  TransportResult play_from(SongId song, Frames position, std::optional<std::uint64_t> taken = std::nullopt);
  // Puts the selected song's play head at a position and leaves it paused there, so that Play
  // carries on from that point (Play from a stop starts at the top). What a session restored after
  // a crash needs: the song where it was, not playing. Refused while playing and without a song.
  TransportResult hold_at(Frames position);
  // The lines of a setlist changed: when it is the loaded one, take its new lines as the queue.
  TransportResult reselect_after_edit(SetlistId setlist);
  // A song's files changed: reopen it in place when it is loaded (or being opened: it is opened
  // again once that ends, with what changed), prepare it again when it is next.
  TransportResult song_edited(SongId song);
  // Reading a song's files through found what they play anew: a song the engine plays now follows
  // it in place (its length on the transport, the tracks found cut short), without opening it
  // again, which would break its sound; otherwise as `song_edited`.
  TransportResult song_files_read(SongId song);

  // Where the sound server stands for the musician: reconnecting while the outputs stopped because
  // the server went away and are being reopened; after a trouble the musician was told of (the
  // server away, or not answering while it stood still under the outputs), for a while: back once
  // the song sounds again on every output, or, while the song does not play, answering again (no
  // sound is claimed); connected otherwise.
  enum class SoundServer : std::uint8_t { Connected, Reconnecting, Back, Answers };
  SoundServer sound_server() const;

  // --- The transport ticker thread, every 33 ms ---------------------------------------------------
  void tick();

 private:
  enum class Flow : std::uint8_t { Continue, End };

  // What the engine was last told about the idle sound.
  struct IdleTold {
    std::optional<std::filesystem::path> file;
    float level = 1.0f;
    bool wanted = false;
  };

  std::unique_lock<std::mutex> lock_transitions() const { return std::unique_lock(transitions_); }
  // `f` runs on the machine with its mutex held.
  template <class F>
  decltype(auto) with_machine(F&& f) const {
    std::lock_guard lock(machine_mutex_);
    return std::forward<F>(f)(machine_);
  }
  template <class F>
  decltype(auto) with_machine(F&& f) {
    std::lock_guard lock(machine_mutex_);
    return std::forward<F>(f)(machine_);
  }
  kiv_core::TransportSnapshot view() const;

  void emit(Events events) const;
  void publish(kiv_events::Event event) const;

  // Run under the caller's `transitions_`.
  TransportResult machine_play();
  TransportResult machine_play_from(Frames from);
  void reapply_stems();
  // With the caller's `transitions` held, let go of while the engine opens the song. `superseded`:
  // another step changed the transport meanwhile (the song may or may not be loaded; that step
  // decides what happens next).
  TransportResult load_song(const SongId& song, std::unique_lock<std::mutex>& transitions,
                            bool* superseded = nullptr);
  // The two reloads' end: opens `song` again and brings it to where the transport was `before`
  // (its position, and playing when it played).
  TransportResult reopen_where_it_was(SongId song, const kiv_core::TransportSnapshot& before,
                                      std::uint64_t taken, std::unique_lock<std::mutex>& transitions);
  // A step that changes the transport: the steps in flight that let go of `transitions` learn of it.
  void moved() { moves_.fetch_add(1, std::memory_order_relaxed); }
  void preload_next();
  // The shared song switch of the four song selections; `target` finds the line under the machine
  // mutex.
  template <class Target>
  TransportResult switch_song(Target&& target);
  // Song-switch steps after the machine step: stop the interrupted song, forget the loaded one,
  // silence an anchored metronome, open the new song.
  void finish_switch(TransportContext old_state, const std::optional<SongId>& old_song,
                     std::unique_lock<std::mutex>& transitions);

  // Tells each output newly muted or turned down in the desktop's mixer, once.
  void tick_outside_levels(const std::vector<kiv_core::OutsideLevel>& now);
  // The tick's phases that may end it early.
  Flow tick_lost_device();
  // The interface that went away listed again: the selected song opens on it, ready to play.
  Flow tick_device_back(std::unique_lock<std::mutex>& transitions);
  void tick_start_recovery(Frames engine_position);
  Flow tick_recovery(const kiv_core::EngineStatus& status, std::unique_lock<std::mutex>& transitions);
  // The sound server stood still under the open outputs (which hold where their sound stopped):
  // once it answers again and every output sounds, it is told back.
  void tick_server_held(const kiv_core::EngineStatus& status);
  // Whether the outputs of a recovery whose song is open again play again (see Recovery::before).
  bool outputs_returned(const Recovery& recovery) const;
  // The interface the loaded song plays on follows the engine's first output (which moves with the
  // interfaces listed); the outputs seen are kept for a recovery.
  void tick_outputs(const kiv_core::EngineStatus& status);
  // What became of the loaded song's files is told with the song, and the song's length follows
  // what its tracks play now.
  void tick_file_changes(const kiv_core::EngineStatus& status);
  Flow tick_practice_loop(const kiv_core::TransportSnapshot& now, Frames position, Frames last);
  void tick_end_of_song(const kiv_core::TransportSnapshot& view, std::unique_lock<std::mutex>& transitions);

  void drive_idle(TransportContext context);
  std::optional<PracticeLoop> practice_loop_for_current() const;
  void clear_practice_loop();
  static void log_idle(IdleLoop idle);

  kiv_events::EventBus events_;
  std::shared_ptr<kiv_core::SetlistSource> setlists_;
  std::shared_ptr<kiv_core::SongSource> songs_;
  std::shared_ptr<kiv_core::AudioEngine> audio_;
  std::shared_ptr<const kiv_core::CueLead> cue_lead_;
  std::shared_ptr<const Clock> clock_;

  mutable std::mutex transitions_;
  mutable std::mutex machine_mutex_;
  PlaybackStateMachine machine_;

  // Each setting is guarded on its own, so a reader of one never waits for a writer of another. A
  // `with` on one must not publish, call the audio engine or take another of the service's locks.
  Guarded<std::optional<SongId>> loaded_;  // the song the engine has open
  // The song the engine is opening while the transport is not held, and whether the song changed
  // meanwhile (what it was opened with is then not the song as it is).
  struct Opening {
    std::optional<SongId> song;
    bool edited = false;
  };
  Guarded<Opening> opening_;
  Guarded<std::optional<AudioDeviceId>> device_;
  Guarded<std::optional<AudioDeviceId>> preferred_;
  Guarded<float> volume_{1.0f};
  Guarded<std::map<TrackRole, float>> track_volumes_{std::map<TrackRole, float>{
      {TrackRole::Backing, 1.0f}, {TrackRole::Click, 1.0f}, {TrackRole::Guide, 1.0f}}};
  Guarded<float> guitar_removal_{0.0f};
  Guarded<std::map<Stem, float>> stem_removal_;
  Guarded<std::set<Stem>> stem_solo_;
  Guarded<CueFollower> cues_;
  std::atomic<bool> separated_parts_allowed_{false};
  Guarded<std::optional<PracticeLoop>> practice_loop_;
  Guarded<float> rate_{1.0f};
  Guarded<std::optional<Metronome>> metronome_;
  // The atomics below are each read and written whole and only under `transitions_` (but for
  // `separated_parts_allowed_`), so relaxed order is enough.
  std::atomic<std::uint64_t> announced_beat_{0};
  std::atomic<bool> engine_wraps_{false};
  std::atomic<std::uint64_t> last_position_{0};
  std::atomic<bool> wrap_pending_{false};
  // Counts the steps that changed the transport (see `moved`); any thread, relaxed: a step compares
  // it with the value it saw before letting go of `transitions`.
  std::atomic<std::uint64_t> moves_{0};
  // Counts the steps that move the play head on purpose (seeks, stops, song changes, panics): while
  // playing, a position behind the last one reported is shown only after one of them.
  std::atomic<std::uint64_t> jumps_{0};
  std::atomic<std::uint64_t> jumps_seen_{0};
  // Counts Stops and Panics (`halts`). A step that starts the sound (play, play from, restart, a
  // reload of a playing song) notes it when taken, and starts the sound only under `start_mutex_`
  // and only if no halt came since: a panic takes the same mutex around its halt, and a stop counts
  // under `transitions_`, which those steps hold while they start, so the sound is never started
  // behind either.
  std::atomic<std::uint64_t> halts_{0};
  std::mutex start_mutex_;
  // Taken by the tick and by panic and the lost-interface step, which cancel it. The tick holds it
  // across the engine's play of a recovery, so a panic either cancels the recovery before that play
  // or halts the engine after it.
  mutable std::mutex recovery_mutex_;
  std::optional<Recovery> recovery_;
  // The outputs the mixer had turned down at the last tick (the ticker thread only).
  std::vector<kiv_core::OutsideLevel> outside_told_;
  // The loaded song's outputs at the last tick without a recovery, and that song (the ticker thread
  // only).
  std::vector<kiv_core::OpenOutput> outputs_seen_;
  std::optional<SongId> outputs_song_;
  // What is told of the sound server after a trouble, Back or Answers, and until when (under
  // recovery_mutex_).
  struct ServerTold {
    SoundServer word = SoundServer::Connected;
    MonotonicTime until;
  };
  std::optional<ServerTold> server_told_;
  // Tells `word` of the sound server for a while (Recovery::kToldBack).
  void tell_server(SoundServer word);
  // The sound server stood still under the loaded song's outputs and they have not all sounded
  // again since; and whether the musician was told meanwhile that it does not answer (the ticker
  // thread only).
  bool server_held_ = false;
  bool server_silence_told_ = false;
  Guarded<IdleSound> idle_;
  // Held across the engine calls of `drive_idle`, so it always matches the engine's last instruction.
  std::mutex idle_told_mutex_;
  std::optional<IdleTold> idle_told_;
  Guarded<IdleState> idle_state_;
};

}  // namespace kiv_playback
