// The playback interface: what the command engine, the desktop commands and the ticker drive. The
// playback service is its one implementation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/idle.hpp"
#include "core/outcome.hpp"
#include "shared/ids.hpp"
#include "shared/measures.hpp"
#include "shared/metronome.hpp"
#include "shared/track.hpp"
#include "shared/transport_state.hpp"

namespace kiv_core {

using kiv_shared::Frames;
using kiv_shared::Metronome;
using kiv_shared::SampleRate;
using kiv_shared::SetlistId;
using kiv_shared::SongId;
using kiv_shared::Stem;
using kiv_shared::TrackRole;

// One copy of the whole transport state, each part read whole under its own lock (the parts may
// come from slightly different moments).
struct TransportSnapshot {
  TransportContext context = TransportContext::Idle;
  std::optional<SetlistId> setlist;    // the setlist loaded into the queue
  std::optional<SongId> song;          // the song of the selected line
  std::optional<std::uint64_t> index;  // the selected line
  std::uint64_t length = 0;            // lines in the queue
  Frames position;
  Frames duration;  // as the last load reported it; 0 when it reported none
  SampleRate sample_rate = kiv_shared::kDefaultSampleRate;
  float volume = 1.0f;
  std::map<TrackRole, float> track_volumes{
      {TrackRole::Backing, 1.0f}, {TrackRole::Click, 1.0f}, {TrackRole::Guide, 1.0f}};
  float rate = 1.0f;
  float guitar_removal = 0.0f;
  std::map<Stem, float> stem_removal;
  std::set<Stem> stem_solo;
  std::optional<Metronome> metronome;
  IdleLoop idle = IdleLoop::Down;
  bool under_way = false;

  IdleState idle_state() const { return {idle, under_way}; }
  bool operator==(const TransportSnapshot&) const = default;
};

// Every operation may be called from any thread at any time; the implementation orders its own
// steps (play, pause, stop, restart, the song and setlist changes and the reloads run one after
// another; panic, seek, the switches and the setters do not wait for them). Each operation publishes
// the events it causes itself.
class Transport {
 public:
  virtual ~Transport() = default;

  // The implementation's name and fields, for diagnostics.
  virtual std::string debug_form() const = 0;

  virtual TransportSnapshot snapshot() const = 0;
  virtual TransportContext context() const = 0;

  // Start or resume the selected song.
  virtual TransportResult play() = 0;
  // How many Stops and Panics the transport has carried out: where a command stands in their order.
  virtual std::uint64_t halts() const = 0;
  // As `play`, for a play taken while `halts` read `taken`: once a Stop or Panic has been carried
  // out since, the sound is not started (a Play that waited behind a slow command never undoes the
  // Stop pressed after it), and the answer is success all the same.
  virtual TransportResult play_taken(std::uint64_t taken) = 0;
  // Pause the playing song.
  virtual TransportResult pause() = 0;
  // Stop and rewind to the start.
  virtual TransportResult stop() = 0;
  // Back to the start of the selected song, playing on if it was playing.
  virtual TransportResult restart() = 0;
  virtual TransportResult previous_song() = 0;
  virtual TransportResult next_song() = 0;
  // Select the first line that holds the song.
  virtual TransportResult select_song(SongId song) = 0;
  // Select a line by its zero-based index.
  virtual TransportResult select_song_at(std::uint64_t index) = 0;
  // Load a setlist into the queue and select its first line.
  virtual TransportResult select_setlist(SetlistId setlist) = 0;

  // The click or the guide on or off; the backing track always plays.
  virtual TransportResult set_track_enabled(TrackRole role, bool on) = 0;
  virtual bool track_enabled(TrackRole role) const = 0;
  // Levels, clamped to 0..1.
  virtual TransportResult set_volume(float level) = 0;
  virtual TransportResult set_track_volume(TrackRole role, float level) = 0;
  virtual float track_volume(TrackRole role) const = 0;

  // Practice controls.
  virtual TransportResult set_rate(float rate) = 0;
  virtual float rate() const = 0;
  virtual TransportResult set_guitar_removal(float amount) = 0;
  virtual float guitar_removal() const = 0;
  virtual TransportResult set_stem_removal(Stem stem, float amount) = 0;
  virtual std::map<Stem, float> stem_removal() const = 0;
  virtual TransportResult set_stem_solo(Stem stem, bool on) = 0;
  virtual std::set<Stem> stem_solo() const = 0;
  // Whether later loads open separated parts.
  virtual void set_separated_parts_allowed(bool allowed) = 0;

  // Move the play head of the selected song, clamped to its duration; starts and stops nothing.
  virtual TransportResult seek(Frames position) = 0;

  virtual void set_idle_sound(IdleSound sound) = 0;
  virtual void set_idle_loop(IdleLoop idle) = 0;

  // Set or clear the practice metronome.
  virtual TransportResult set_metronome(std::optional<Metronome> metronome) = 0;
  virtual std::optional<Metronome> metronome() const = 0;

  // Reopen the selected song on the audio engine.
  virtual TransportResult reload_audio() = 0;
  // Reopen the loaded song in place, keeping the position and whether it was playing.
  virtual TransportResult reload_song() = 0;
  // Stop everything at once; takes effect even while another thread is opening a song.
  virtual TransportResult panic() = 0;
};

}  // namespace kiv_core
