// Where the engine's three kinds of thread meet: the front (any thread), the worker "kiv-audio" and
// the render thread of every open output stream.
//
// `Shared` holds the settings the render threads read at once (atomics), the records later loads
// start from and the reports for the playback service (each behind a short lock of its own, never
// two held at once); `StreamCounters` holds one stream's counters, from which the play position is
// computed. A render thread takes no lock in its data callback; it touches only atomics here.
//
// Changes that must be heard at once and on every output together (play, pause, a seek, a stop, a
// level) are switches at a time on the host's clock: the worker picks a moment a little ahead of
// now, early enough that every stream can still change what it has queued, and each render thread
// makes the change at the frame that is heard at that moment, rewriting its queued audio from
// there (sondo::Stream::rewrite). So the outputs switch together to the frame, however deep their
// buffers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/song.hpp"
#include "core/audio_engine.hpp"
#include "shared/guarded.hpp"
#include "shared/ids.hpp"
#include "shared/measures.hpp"
#include "sondo/host.hpp"
#include "sondo/stream.hpp"

namespace kiv_audio {

using kiv_core::EngineError;
using kiv_core::LoadedSong;
using kiv_core::LoadRequest;
using kiv_shared::AudioDeviceId;
using kiv_shared::Frames;
using kiv_shared::Guarded;

inline constexpr std::uint64_t kNoWrap = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kNoLength = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::size_t kMaxPendingFaults = 32;
// "At once": a switch at this time is made at the first frame that can still change.
inline constexpr std::int64_t kAtOnce = 0;

// A word the worker sleeps on and that anyone may bump to wake it: the front when it posts a
// request, a render thread when its buffer runs low, an error callback when a stream dies. Bumping
// never waits and takes no lock (one futex call), so a render thread may do it.
class WakeWord {
 public:
  void wake() noexcept;
  std::uint32_t value() const noexcept { return word_.load(std::memory_order_acquire); }
  // Sleeps while the word still holds `seen`, at most `limit`.
  void wait(std::uint32_t seen, std::chrono::nanoseconds limit) noexcept;

 private:
  std::atomic<std::uint32_t> word_{0};
};

// What an output plays when: from `at_ns` on the host's clock the song runs from `song` at `rate`
// song frames per nanosecond (0: it stands still); before that time, the run before ran at `prior`.
// Nothing past `written` (the end of what was handed to the device) can have been heard. Written by
// one render thread after every period between two stores of `seq`, odd while written; a reader that
// sees it odd or changed reads again.
struct HeardClock {
  std::atomic<std::uint64_t> seq{0};
  std::atomic<std::int64_t> at_ns{0};
  std::atomic<std::uint64_t> song{0};
  std::atomic<std::uint64_t> rate_bits{0};   // a double's bit pattern
  std::atomic<std::uint64_t> prior_bits{0};  // likewise
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> epoch{0};  // the switch (Shared::switches) the song runs on since

  struct Reading {
    std::int64_t at_ns = 0;
    std::uint64_t song = 0;
    double rate = 0.0;
    double prior = 0.0;
    std::uint64_t written = 0;
    std::uint64_t epoch = 0;
  };

  // Render thread of the stream that owns it.
  void publish(std::int64_t at, std::uint64_t song_frame, double rate, double prior, std::uint64_t written_end,
               std::uint64_t since = 0);
  // Any thread. The fields, read together.
  Reading read() const;
  // Any thread. The song position heard at `now`, to the frame.
  std::uint64_t position_at(std::int64_t now) const;
  // Any thread. The same in fractions of a frame, and whether the song runs then.
  double exact_position_at(std::int64_t now, bool* running = nullptr) const;
};

// One output stream's counters, shared by the worker and that stream's render thread. Unless a
// comment says otherwise a field is read and written relaxed: each is a number on its own, and the
// sample ring's own release/acquire pair orders what the worker wrote before the audio it pushed.
struct StreamCounters {
  // --- Written by the render side --------------------------------------------------------------
  // Ring frames of the current segment taken (or owed after a shortage) by the render side. A
  // rewrite of queued audio takes it back to what had been heard.
  std::atomic<std::uint64_t> played{0};
  // Dropouts heard while the song played: song audio the audience did not hear, silent or skipped.
  // The periods that found too little song audio in the ring (one per run of them), the underruns
  // the sound server reported for the stream, the skips that caught up with another output, a
  // rewrite that could not go back far enough. Breaks heard as one count once: silences with less
  // than a quarter of a second of sound between them, and a skip that follows a break within half a
  // second.
  std::atomic<std::uint64_t> underruns{0};
  // The underruns the sound server reported for the stream while the song played (the render
  // thread came late), each one.
  std::atomic<std::uint64_t> server_underruns{0};
  std::atomic<std::uint64_t> base_song{0};    // the song position that belongs to `base_played`
  std::atomic<std::uint64_t> base_played{0};  // the `played` value at which `base_song` holds
  std::atomic<std::uint64_t> beats{0};        // the metronome's beats, written after every period
  std::atomic<std::uint32_t> bpm_bits{0};     // the metronome's tempo as its f32 pattern
  // What this stream plays when (published after every period).
  HeardClock heard;
  // This stream's resampling adjustment, in parts per million (0 on the first output).
  std::atomic<std::int32_t> adjust_ppm{0};
  // When the song's last frame is heard; the largest value until the render side has written it.
  std::atomic<std::int64_t> end_heard_ns{std::numeric_limits<std::int64_t>::max()};
  // How far ahead of its callbacks the stream can still change what is heard (the depth of what the
  // device has taken already), for the worker's choice of a switch time.
  std::atomic<std::int64_t> lead_ns{0};
  // When the end of what the stream has handed its device is heard, after its last period (0: not
  // known yet): should its system stop asking for more, its sound runs until then.
  std::atomic<std::int64_t> written_until_ns{0};
  // How long the device's system has lately taken, at the most, to take in what the stream sent it
  // (sondo::RenderTimes::turnaround), for the worker's choice of a start time.
  std::atomic<std::int64_t> turnaround_ns{0};
  // Starts heard past their first frame on this stream (the device had them only once it had read
  // past it), in all (release by the render side after the frames, acquire by the worker); and how
  // many frames of the song the last lost.
  std::atomic<std::uint64_t> starts_clipped{0};
  std::atomic<std::uint64_t> start_clipped_frames{0};
  // Raised when the ring runs low; the worker lowers it when it has refilled.
  std::atomic<bool> refill_asked{false};

  // --- Written by the worker -------------------------------------------------------------------
  std::atomic<std::uint64_t> decoded{0};  // frames pushed into the current segment
  // How many of `starts_clipped` the worker has told.
  std::atomic<std::uint64_t> starts_told{0};
  // The worker pushed the song's last frame. Stored with release after `decoded`, loaded with
  // acquire, so whoever sees it set also sees the final `decoded`.
  std::atomic<bool> decoded_to_end{false};
  // The `played` value at which a pending loop wrap takes effect; kNoWrap: none pending. The worker
  // stores it with release after `wrap_song`; the render side loads it with acquire, and clears it
  // with release after it has rebased `base_song` and `base_played`, which the worker's acquire load
  // then sees before it arms the next wrap.
  std::atomic<std::uint64_t> wrap_at{kNoWrap};
  std::atomic<std::uint64_t> wrap_song{0};

  // The segment switch ("flush"): the render side drops the ring's audio before `switch_mark` and
  // plays on from there as song position `switch_song` at `switch_speed`, starting at the frame heard
  // at `switch_at_ns` (kAtOnce: the first that can still change). A `switch_continuous` switch
  // carries on from where the old audio is at that moment (the new audio starts a little earlier
  // in the song and is skipped to it): a level or speed change, heard without a jump. The worker
  // writes the parameters, then raises `flush_request` by 1 with release; the render side answers
  // by storing `flush_done` with release once it has made the switch (or passed it by on a rewrite).
  std::atomic<std::uint64_t> switch_mark{0};
  std::atomic<std::uint64_t> switch_song{0};
  std::atomic<std::uint32_t> switch_speed_bits{0x3f800000};  // 1.0f
  std::atomic<std::int64_t> switch_at_ns{kAtOnce};
  std::atomic<bool> switch_continuous{false};
  std::atomic<std::uint64_t> switch_epoch{0};  // Shared::switches when it was asked for
  // A jump of an output that joins a song already under way (switch_joins): it takes on the song's
  // play state as the worker last set it (`switch_join_playing` as of play change
  // `switch_join_play_seq`) and skips `switch_skip` ring frames at the switch, before any lateness,
  // so that it lands where the outputs already playing are then.
  std::atomic<std::uint64_t> switch_skip{0};
  std::atomic<bool> switch_joins{false};
  // The joining output lands where the output that plays on through the same switch
  // (Shared::lead) is heard at the frame it joins on, as that output's own clock tells once it has
  // made the switch, rather than on `switch_skip`, a reckoning made before the switch was asked
  // for: a new stream's times settle within its first seconds, and a joining output placed on an
  // old reckoning of them is heard off the one it joins.
  std::atomic<bool> switch_lands_on_lead{false};
  std::atomic<bool> switch_join_playing{false};
  std::atomic<std::uint64_t> switch_join_play_seq{0};
  // The switch brings the stream back after the host's return it counted as `switch_rejoins`
  // (rejoins_wanted; 0: none): it goes on from there, or, joining, with the song's play state.
  std::atomic<std::uint64_t> switch_rejoins{0};
  std::atomic<std::uint64_t> flush_request{0};
  std::atomic<std::uint64_t> flush_done{0};
  // The first output: its clock is the one the other outputs follow (Shared::master).
  std::atomic<bool> master{false};
  // The output that plays on through the last switch other outputs joined: it tells its clock as
  // Shared::lead too (set before that switch is asked for).
  std::atomic<bool> leads{false};
  // Until a jump is made and heard, the position is the one it moves to (a seek or stop reads as
  // done when its call has been served): `target_seq` is the `flush_request` count of that jump and
  // `target_epoch` its switch, which the heard clock carries once the render side has published a
  // period after it (the jump is answered in the middle of a period, the clock at its end).
  std::atomic<std::uint64_t> target_song{0};
  std::atomic<std::uint64_t> target_seq{0};
  std::atomic<std::uint64_t> target_epoch{0};
  std::atomic<std::int64_t> target_until_ns{std::numeric_limits<std::int64_t>::min()};

  // --- Written by the error callback ---------------------------------------------------------------
  // When the stream stopped on a failure (the largest value while it runs): nothing it played
  // after that was heard, so its position holds there.
  std::atomic<std::int64_t> stopped_ns{std::numeric_limits<std::int64_t>::max()};

  // --- Written by the render side, read by the engine's status --------------------------------------
  // After every period: the song is being heard on this stream (it runs and has not reached its
  // end), so a failure now is a dropout the audience hears.
  std::atomic<bool> song_heard{false};
  // The song broke off on this stream while it was heard (break_off_song counted it): the outputs
  // opened after it carry that break on. A stream that failed while the song was paused, stopped or
  // over broke nothing, and the next start on its successor is judged as any start.
  std::atomic<bool> broke_off{false};
  // When the first song audio played on this stream since it opened, or since its host last stopped
  // taking its audio, is heard (the largest value until some has been played).
  std::atomic<std::int64_t> sounds_from_ns{std::numeric_limits<std::int64_t>::max()};
  // The host stopped taking the stream's audio (its sound server stopped answering) and has not
  // taken any since: set by the error callback, cleared at the end of the next period (once
  // `rejoining` says whether the output stands).
  std::atomic<bool> held{false};
  // The host has given an account of when the stream's frames are heard: until then the stream
  // knows that only roughly (a new stream's estimate may be a buffer off).
  std::atomic<bool> accounted{false};
  // The host takes the stream's audio (sondo::RenderTimes::taking): until then nothing written on it
  // is heard, however long that lasts.
  std::atomic<bool> taking{false};
  // The host stood still under the stream and runs again without what it held
  // (sondo::RenderTimes::return_kept false): the stream stands where its sound stopped until the
  // worker brings it back together with the other outputs (a switch that answers the last such
  // return, `rejoins_wanted`). Stored after every period in which it changed, after the heard clock
  // (which then tells where it stands) and the count, the flag with release.
  std::atomic<std::uint64_t> rejoins_wanted{0};
  std::atomic<bool> rejoining{false};
  // The stream's level in the desktop's mixer, as the device host last told it.
  std::atomic<bool> outside_muted{false};
  std::atomic<std::uint32_t> outside_volume_bits{0x3f800000};  // 1.0f

  // --- Written by the worker, read by the engine's status --------------------------------------------
  // No track of the song has a channel on this output (its routing names outputs the interface does
  // not have): it plays nothing, and the status does not tell of it as one of the song's outputs.
  std::atomic<bool> plays_nothing{false};

  // --- Set before the counters are shared; read-only afterwards ------------------------------------
  // The output's label, as the stream is named to the desktop ("PA", "Monitors", "PA and Monitors"),
  // and the interface it plays on.
  std::string label;
  std::string device_id;
  std::string device_name;

  float bpm() const;
  // The stream's level in the desktop's mixer.
  sondo::OutsideLevel outside() const;
  // The stream stopped on a failure now (`now_ns`): its position holds there. Only the first stop
  // counts.
  void stop_at(std::int64_t now_ns);
  // Whether it stopped on a failure.
  bool stopped() const;
  // The song the audience was hearing on the stream broke off: one dropout, however many times the
  // break is told (the error callback and the worker's closing both tell it); none, and no break
  // carried on, where the song was not heard on it.
  void break_off_song();
  // Clears the worker's fields for a new segment: nothing decoded, no wrap.
  void reset_decoding();
  // Whether a switch is asked for and not yet made.
  bool switching() const;
  // Whether that switch is a jump (a seek, a stop, a new song) rather than a continuous one.
  bool jumping() const;
  // The song position heard at `now`.
  std::uint64_t position_at(std::int64_t now) const;
};

// Shared by the worker and one stream's error callback.
struct StreamFlags {
  // Set by the worker just before it closes the stream itself; an error then is only logged.
  std::atomic<bool> retired{false};
  // Set by the error callback for every error but a route change and an underrun report.
  std::atomic<bool> failed{false};
};

struct LostInterface {
  std::optional<std::string> id;  // an interface that went away, not yet handed out
  // The worker is asking the server whether that interface is still there; until it knows, the
  // interface is not handed out (a stream that merely stopped is no lost interface).
  bool checking = false;
  // The interface that went away, for the worker to look for in the listing (whether or not `id`
  // has been handed out yet).
  std::optional<std::string> went;
  // An interface that went away and is listed again, no song opened since, not yet handed out.
  std::optional<std::string> back;
};

struct Shared {
  explicit Shared(std::shared_ptr<sondo::Host> host = {});

  // The song runs while set, from `play_at_ns` on (kAtOnce: at once). The writer stores both, then
  // raises `play_seq` with release; a render thread that sees a new `play_seq` (acquire) makes the
  // change at the frame heard at that time.
  std::atomic<bool> playing{false};
  std::atomic<std::int64_t> play_at_ns{kAtOnce};
  std::atomic<std::uint64_t> play_seq{0};
  // One per open output, in output order; the first gives the position.
  Guarded<std::vector<std::shared_ptr<StreamCounters>>> counters;
  // The open streams' rewrite triggers, in output order: any thread may make them replace what they
  // have queued (a panic, a change of the master volume).
  Guarded<std::vector<sondo::RewriteTrigger>> rewriters;
  Guarded<std::vector<std::string>> faults;  // at most kMaxPendingFaults
  // What of the loaded song's routing is not heard as configured, as its last planning found.
  Guarded<std::vector<kiv_core::RoutingNote>> routing;
  Guarded<LostInterface> lost;
  // A stream died; the worker swaps it back to false and closes every output.
  std::atomic<bool> stream_dead{false};
  // A stream stopped while its interface is still present; take_stream_lost swaps it to false.
  std::atomic<bool> stream_lost{false};
  // A stream stopped because the sound server went away or stopped answering; cleared when a new
  // set of outputs is shared (set_stream_counters).
  std::atomic<bool> server_lost{false};
  // What became of the loaded song's files, not yet handed out (at most kMaxPendingFaults).
  Guarded<std::vector<kiv_core::TrackFileChange>> file_changes;
  // The loaded song's length as its tracks play now; kNoLength without a song, or when a track's
  // is not known.
  std::atomic<std::uint64_t> song_lasts{kNoLength};
  // Dropouts counted on outputs that stopped on a failure and were closed: the status goes on
  // counting them after their counters are gone.
  std::atomic<std::uint64_t> closed_underruns{0};
  Guarded<std::optional<AudioDeviceId>> preferred;
  std::atomic<float> volume{1.0f};  // the master volume, 0..1; applied by the render side
  Guarded<std::map<Stem, float>> stem_removal;
  Guarded<std::set<Stem>> stem_solo;
  Guarded<Mixer> mixer;
  std::atomic<float> rate{1.0f};  // as set; readers take its effective form
  std::atomic<float> guitar_removal{0.0f};
  // The three packed metronome words. The front stores the anchor and the shape, then `metronome`
  // with release; the render side loads `metronome` with acquire first, so it never pairs a new
  // settings word with an old anchor or shape.
  std::atomic<std::uint64_t> metronome{0};
  std::atomic<std::uint64_t> metronome_anchor{kNoWrap};
  std::atomic<std::uint64_t> metronome_shape{0};
  std::atomic<bool> idle_wanted{false};
  std::atomic<float> idle_level{1.0f};
  std::atomic<float> idle_gain{0.0f};  // the render side's current idle fade, for a new stream
  // What the first output plays when: the clock the other outputs keep in step with.
  HeardClock master;
  // What the output that plays on through a switch other outputs join plays when
  // (StreamCounters::leads): the clock those land on.
  HeardClock lead;
  // A catch-up of the first output, asked for by another output that found it late: the frames to
  // skip (0: none asked). Another output stores it only while it is 0 (compare-exchange); the first
  // output takes it (exchange with 0), stores `master_caught_up_ns` (when the frames it writes next
  // are heard) and then raises `master_catch_ups` with release.
  std::atomic<std::uint64_t> master_catch_up{0};
  std::atomic<std::int64_t> master_caught_up_ns{0};
  std::atomic<std::uint64_t> master_catch_ups{0};
  // From when the first output's times are fine enough to step another output on
  // (RenderState::fine_from_ns), stored by the first output before each time it publishes.
  std::atomic<std::int64_t> master_fine_from_ns{0};
  // The outputs after the first keep in step with it (EngineOptions::keep_in_step).
  std::atomic<bool> keep_in_step{true};
  // Counts the worker's switches; every output gets the same ones, so two outputs on the same count
  // play the same segment of the song.
  std::atomic<std::uint64_t> switches{0};
  // The worker's wake-up (the request channel posts on it too).
  std::shared_ptr<WakeWord> wake = std::make_shared<WakeWord>();
  // The clock the streams' times are on (the device host's).
  const std::shared_ptr<sondo::Host> host;

  std::int64_t now_ns() const;
  // Asks every open stream to rewrite what it has queued.
  void rewrite_all() const;
};

// Logs WARN "audio fault" and keeps the text for take_faults, unless 32 are already waiting.
void report_audio_fault(Shared& shared, std::string message);
// Logs WARN "the output stream stopped; it will be reopened"; then not playing, the stream dead
// and lost.
void mark_stream_lost(Shared& shared, std::string_view reason);
// The counters of the open outputs, in output order. A list of outputs ends a lost server.
void set_stream_counters(Shared& shared, std::vector<std::shared_ptr<StreamCounters>> counters);
// Keeps the dropouts of an output that stopped on a failure, before its stream is closed for good.
void keep_closed_underruns(Shared& shared, StreamCounters& counters);
// The song position heard on the first output now.
Frames song_position(const Shared& shared);
// The guitar removal in use for an amount as set: 0..1, and off below 0.005 or for a value that is
// not a number.
float effective_guitar_removal(float amount);
// base_song + (played - base_played) × speed, truncated and saturating.
std::uint64_t position_from(std::uint64_t base_song, std::uint64_t base_played, std::uint64_t played,
                            float speed);

// The requests of the engine front to the worker, in this order.
namespace request {
using LoadAnswer = std::expected<LoadedSong, EngineError>;
struct LoadSong {
  LoadRequest request;
  std::promise<LoadAnswer> reply;  // room for one answer; dropped unanswered, the caller reads Stopped
};
struct Preload {
  LoadRequest request;
};
struct Play {};
struct Pause {};
struct Stop {};
struct Seek {
  Frames position;
};
struct SetLoop {
  std::optional<std::pair<Frames, Frames>> region;
};
struct SetTrackEnabled {
  TrackRole role;
  bool on;
};
struct SetTrackVolume {
  TrackRole role;
  float level;  // unclamped
};
struct SetSongLevel {
  float level;  // unclamped
};
struct SetPlaybackRate {
  float rate;  // unclamped
};
struct SetGuitarRemoval {
  float amount;  // unclamped
};
struct SetStemRemoval {
  Stem stem;
  float amount;  // unclamped
};
struct SetStemSolo {
  Stem stem;
  bool on;
};
struct SetIdleSound {
  std::optional<std::filesystem::path> file;
};
struct FollowCutShort {
  std::map<TrackRole, LoadRequest::CutShort> cut_short;
};
struct Halt {};
struct Shutdown {};
}  // namespace request

using EngineRequest = std::variant<request::LoadSong, request::Preload, request::Play, request::Pause,
                                   request::Stop, request::Seek, request::SetLoop, request::SetTrackEnabled,
                                   request::SetTrackVolume, request::SetSongLevel, request::SetPlaybackRate,
                                   request::SetGuitarRemoval, request::SetStemRemoval, request::SetStemSolo,
                                   request::SetIdleSound, request::FollowCutShort, request::Halt,
                                   request::Shutdown>;

}  // namespace kiv_audio
