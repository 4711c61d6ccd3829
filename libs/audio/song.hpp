// Opening a song's files: one audio file per track role and, when the song has them, one per
// separated part, into a `PreparedSong` that a track set is then made from.
//
// Audio worker only: opening reads from disk, and a prepared song is never shared between threads.
// Every block buffer is made here, once per reader; reading a block reuses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/decode.hpp"
#include "core/audio_engine.hpp"
#include "shared/file_change.hpp"
#include "shared/mix.hpp"
#include "shared/track.hpp"

namespace kiv_audio {

using kiv_shared::Stem;
using kiv_shared::TrackRole;

// The frames read from every file at a time.
inline constexpr std::size_t kBlockFrames = 256;

// Delays samples by 2048 frames, to keep the click and guide in step with the guitar remover.
struct DelayLine {
  explicit DelayLine(std::size_t channels);
  // Swaps each sample with the one written 2048 frames before.
  void process(std::span<float> samples);
  void reset();

  std::vector<float> buffer;  // 2048 × max(channels, 1) samples
  std::size_t index = 0;
};

// What became of a track's file since the reader opened it (track_files.hpp).
struct TrackFile {
  // The last look that found the file written to, and when: a file written to again and again
  // (a copy under way) is seen so until it stands still.
  std::optional<FileLook> seen;
  std::chrono::steady_clock::time_point changed_at{};
  // The track is silent and not at its end: its file ended or failed soon after it was written to,
  // and may still be being written. Since which song frame.
  bool holding = false;
  std::optional<std::uint64_t> held_from;
  // Where in the song it was last opened again (0: as the song opened): it lasts at least to there.
  std::uint64_t reopened_at = 0;
  // A path that names another file, or none, has been told.
  bool moved_told = false;
  // A change not told yet (its file may still be being written; changes told more often than once
  // a second would only repeat), since when, and when the last was told.
  std::optional<kiv_shared::FileChange> untold;
  std::chrono::steady_clock::time_point untold_since{};
  std::chrono::steady_clock::time_point told_at{};
};

// One track role's file being read.
struct TrackReader {
  AudioDecoder decoder;
  std::vector<float> buffer;       // channels × block frames, zeroed when made
  std::optional<DelayLine> delay;  // on the click and guide while guitar removal is on
  std::size_t frames_read = 0;     // frames decoded into buffer by the last read
  std::uint16_t channels = 1;
  bool ended = false;             // the file gave its last frame, or failed
  bool failure_reported = false;  // a read failure was already logged and collected
  TrackRole role = TrackRole::Backing;
  // How long the track plays, when known without decoding it: what the file holds or states, or
  // what reading it through found it plays (a file cut short).
  std::optional<std::uint64_t> lasts = std::nullopt;
  TrackFile file = {};
};

// One separated part's file being read.
struct StemReader {
  AudioDecoder decoder;
  std::vector<float> buffer;  // channels × block frames, zeroed when made
  float amount = 0.0f;        // removal amount
  std::uint16_t channels = 1;
  bool solo = false;
  bool active = false;  // decoded in step with the song
  bool ended = false;
};

// The opened files of one load request.
struct PreparedSong {
  // The largest frame count of the tracks, present only when every track's file states one.
  std::optional<std::uint64_t> duration;
  std::vector<TrackReader> tracks;  // in role order
  kiv_shared::MixSettings mix;
  std::map<Stem, StemReader> stems;  // the parts that opened and run at the song's rate
  std::size_t block_frames = kBlockFrames;
  std::uint32_t sample_rate = 0;  // the rate of the first track in role order
  float level = 1.0f;             // the request's level, clamped to 0..1
};

// Why a song cannot be opened.
struct SongLoadError {
  // "this song has no audio files"
  struct NoAudioFiles {
    bool operator==(const NoAudioFiles&) const = default;
  };
  // The file's own text.
  struct Decode {
    DecodeError error;
    bool operator==(const Decode&) const = default;
  };
  // "this song's tracks disagree about sample rate: {role} is {found} Hz, the others are {expected} Hz"
  struct RateMismatch {
    TrackRole role;
    std::uint32_t found;
    std::uint32_t expected;
    bool operator==(const RateMismatch&) const = default;
  };

  std::variant<NoAudioFiles, Decode, RateMismatch> kind;

  std::string text() const;
  bool operator==(const SongLoadError&) const = default;
};

// The per-role switches and levels the engine keeps and copies into every feed it builds. Made
// with all three roles on at level 1.0.
struct Mixer {
  Mixer();

  std::map<TrackRole, bool> enabled;
  std::map<TrackRole, float> levels;
};

// Opens every track role's file (all must open and share one rate) and every separated part's file
// (one that fails or runs at another rate is left out with a warning).
std::expected<PreparedSong, SongLoadError> load_song_tracks(const kiv_core::LoadRequest& request,
                                                            std::size_t block_frames);

// `load_song_tracks` with blocks of 256 frames; a rate mismatch is something the interface cannot
// play, the other failures are messages.
std::expected<PreparedSong, kiv_core::EngineError> prepare_song(const kiv_core::LoadRequest& request);

}  // namespace kiv_audio
