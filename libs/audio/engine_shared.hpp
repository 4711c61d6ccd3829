// Where the engine's three kinds of thread meet: the front (any thread), the worker "kiv-audio" and
// the render thread of every open output stream.
//
// `Shared` holds the settings the render threads read at once (atomics), the records later loads
// start from and the reports for the playback service (each behind a short lock of its own, never
// two held at once); `StreamCounters` holds one stream's counters, from which the play position is
// computed. A render thread takes no lock in its data callback; it touches only atomics here.
#pragma once

#include <atomic>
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

namespace kiv_audio {

using kiv_core::EngineError;
using kiv_core::LoadedSong;
using kiv_core::LoadRequest;
using kiv_shared::AudioDeviceId;
using kiv_shared::Frames;
using kiv_shared::Guarded;

inline constexpr std::uint64_t kNoWrap = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::size_t kMaxPendingFaults = 32;

// One output stream's counters, shared by the worker and that stream's render thread. Unless a
// comment says otherwise a field is read and written relaxed: each is a number on its own, and the
// sample ring's own release/acquire pair orders the worker's resets before the render side takes
// any audio pushed after them.
struct StreamCounters {
  std::atomic<std::uint64_t> played{0};     // frames the render side took since the last reset
  std::atomic<std::uint64_t> underruns{0};  // periods that found too little song audio while playing
  std::atomic<std::uint64_t> decoded{0};    // frames the worker pushed since the last reset
  // The worker pushed the song's last frame. Stored with release after `decoded`, loaded with
  // acquire, so whoever sees it set also sees the final `decoded`.
  std::atomic<bool> decoded_to_end{false};
  std::atomic<std::uint64_t> base_song{0};    // the song position that belongs to `base_played`
  std::atomic<std::uint64_t> base_played{0};  // the `played` value at which `base_song` holds
  // The `played` value at which a pending loop wrap takes effect; kNoWrap: none pending. The worker
  // stores it with release after `wrap_song`; the render side loads it with acquire, and clears it
  // with release after it has rebased `base_song` and `base_played`, which the worker's acquire load
  // then sees before it arms the next wrap.
  std::atomic<std::uint64_t> wrap_at{kNoWrap};
  std::atomic<std::uint64_t> wrap_song{0};
  std::atomic<std::uint64_t> beats{0};     // the metronome's beats, written after every period
  std::atomic<std::uint32_t> bpm_bits{0};  // the metronome's tempo as its f32 pattern
  // The flush handshake: only the worker raises the request, only the render side answers it. The
  // render side stores `flush_done` with release after it has dropped the queued audio; the
  // worker's acquire load of it therefore sees the ring's head moved.
  std::atomic<std::uint64_t> flush_request{0};
  std::atomic<std::uint64_t> flush_done{0};

  float bpm() const;
  // played 0, decoded 0, base_song := position, base_played 0, no wrap pending, decoded_to_end
  // false; the rest keep their values. Worker only, while nothing of the old position is queued.
  void reset(std::uint64_t position);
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
};

struct Shared {
  Shared();

  // The song runs on the render threads only while set.
  std::atomic<bool> playing{false};
  // One per open output, in output order; the first gives the position.
  Guarded<std::vector<std::shared_ptr<StreamCounters>>> counters;
  Guarded<std::vector<std::string>> faults;  // at most kMaxPendingFaults
  Guarded<LostInterface> lost;
  // A stream died; the worker swaps it back to false and closes every output.
  std::atomic<bool> stream_dead{false};
  // A stream stopped while its interface is still present; take_stream_lost swaps it to false.
  std::atomic<bool> stream_lost{false};
  Guarded<std::optional<AudioDeviceId>> preferred;
  std::atomic<float> volume{1.0f};  // the master volume, 0..1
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
};

// Logs WARN "audio fault" and keeps the text for take_faults, unless 32 are already waiting.
void report_audio_fault(Shared& shared, std::string message);
// Logs WARN "the output stream stopped; it will be reopened"; then not playing, the stream dead
// and lost.
void mark_stream_lost(Shared& shared, std::string_view reason);
// The counters of the open outputs, in output order.
void set_stream_counters(Shared& shared, std::vector<std::shared_ptr<StreamCounters>> counters);
// The song position of the first output, at its effective rate.
Frames song_position(const Shared& shared);
// The guitar removal in use for an amount as set: 0..1, and off below 0.005 or for a value that is
// not a number.
float effective_guitar_removal(float amount);
// base_song + (played - base_played) × rate, truncated and saturating.
std::uint64_t position_from(std::uint64_t base_song, std::uint64_t base_played, std::uint64_t played,
                            float rate);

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
struct Halt {};
struct Shutdown {};
}  // namespace request

using EngineRequest = std::variant<request::LoadSong, request::Preload, request::Play, request::Pause,
                                   request::Stop, request::Seek, request::SetLoop, request::SetTrackEnabled,
                                   request::SetTrackVolume, request::SetSongLevel, request::SetPlaybackRate,
                                   request::SetGuitarRemoval, request::SetStemRemoval, request::SetStemSolo,
                                   request::SetIdleSound, request::Halt, request::Shutdown>;

}  // namespace kiv_audio
