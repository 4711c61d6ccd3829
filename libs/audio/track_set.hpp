// A loaded song as one output stream reads it: the readers of its track roles and separated parts,
// the routing of track channels to output channels, and the practice processing, read block by
// block into one interleaved output block in this order: decoding, separated parts (solo, or
// removal by subtraction from the backing track), guitar removal on the backing track with the click
// and guide delayed to match, per-role switch and level (and the song's level trim on the backing
// track), mixing through the channel map with clamping, then time stretching when the speed is not 1.
//
// Audio worker only; nothing here locks. Every buffer is made when the set is built or when the
// speed or the guitar removal changes: reading a block allocates nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/channel_map.hpp"
#include "audio/guitar.hpp"
#include "audio/song.hpp"
#include "audio/stretch.hpp"

namespace kiv_audio {

struct TrackSet {
  TrackSet(std::vector<TrackReader> tracks, ChannelMap channel_map, std::map<Stem, StemReader> stems,
           std::uint32_t sample_rate, float song_level, std::size_t block_frames = kBlockFrames);

  std::unique_ptr<TimeStretcher> stretcher;  // present while the speed is not 1
  std::vector<TrackReader> tracks;
  ChannelMap channel_map;
  // Read and seek failures' texts; the worker takes them after each read or seek and reports them.
  std::vector<std::string> failures;
  std::vector<float> stretch_input;       // channels × block frames, present with the stretcher
  std::unique_ptr<GuitarRemover> guitar;  // present while guitar removal is on
  // Input frames read since the song's start: the song frame the next read decodes, plus the guitar
  // remover's latency while it runs (see output_position).
  std::uint64_t position = 0;
  std::map<TrackRole, bool> enabled;  // a role that is absent is on
  std::map<TrackRole, float> levels;  // a role that is absent plays at 1.0
  std::size_t block_frames = kBlockFrames;
  std::map<Stem, StemReader> stems;
  std::uint32_t sample_rate = 0;
  float song_level = 1.0f;  // applied to the backing role only
  float speed = 1.0f;
  float guitar_amount = 0.0f;
  std::uint16_t channels = 0;  // of the output block: the channel map's output channels
  // While guitar removal runs, the frames its latency holds back: a read hands out the song from
  // position − latency, and after the last real frame this many frames of silence are still fed
  // through to bring the song's end out.
  std::uint64_t latency = 0;
  std::uint64_t tail_left = 0;

  // What became of the tracks' files (track_files.hpp); the worker takes them and tells them.
  std::vector<kiv_core::TrackFileChange> file_changes;
  // A track was opened again on its file as it now is, which holds audio up to this song frame
  // (the largest count when its length is not known): what was already read ahead of the song of
  // it came from the file as it was. The worker takes it (and reads the song again from where it
  // is heard, when the file holds audio there).
  std::optional<std::uint64_t> reopened_to;
  // When the tracks' files were last looked at, the time a read that comes short goes by; and when
  // they are looked at next.
  std::chrono::steady_clock::time_point looked_at{};
  std::chrono::steady_clock::time_point next_look{};

  // One entry per track, refilled by every read.
  std::vector<BlockEntry> entries;
  // Output frames read and thrown away while the remover fills its latency (a block's worth).
  std::vector<float> scratch;
};

// The song frame the next block read starts with: the input position less the guitar remover's
// latency, so the click and every other role stay on the song's own frames.
std::uint64_t output_position(const TrackSet& set);

struct BlockRead {
  std::size_t frames = 0;
  bool finished = false;  // nothing more will come
  // The frames of the block that hold the song: fewer than `frames` only in the block that finishes
  // it (the rest is silence after its end).
  std::size_t song_frames = 0;
};

// One block at speed 1; `frames` must not exceed the block frames. Always answers the frames asked
// for (silence after every track's end); finished once every track reader has ended.
BlockRead read_track_block(TrackSet& set, std::size_t frames, std::span<float> out);

// `frames` frames at the playback speed. With a stretcher, finished means the stretcher has laid down
// its last input and its tail and every stretched frame has been handed out.
BlockRead read_stretched_block(TrackSet& set, std::size_t frames, std::span<float> out);

// Moves the whole set to a song frame; failures are logged and collected, never answered.
void seek_track(TrackSet& set, std::uint64_t frame);

// Moves every track reader to frame 0 and answers the first failure (then later readers stay put).
std::expected<void, DecodeError> rewind_tracks(TrackSet& set);

// Brings each wanted separated part to the set's position.
void catch_up_stems(TrackSet& set);

std::vector<Stem> stem_list(const TrackSet& set);

// Routes the set's tracks anew (the outputs it feeds changed): the block takes the map's channel
// count, and the time stretch, while it runs, starts again at the set's place with that count.
void set_channel_map(TrackSet& set, ChannelMap map);

// A speed at least 2^-23 away from 1 stretches; otherwise reading is plain.
void set_playback_speed(TrackSet& set, float speed);

// An amount below 0.005 switches guitar removal off; it needs a stereo backing track.
void set_track_guitar_removal(TrackSet& set, float amount);

}  // namespace kiv_audio
