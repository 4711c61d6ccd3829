/*
 * Opens the files a load request names and gathers them, with the request's mix and level, into
 * one `PreparedSong`. The tracks are opened first, because the first of them sets the sample rate
 * that the other tracks and then the separated parts are held to. A track that fails ends the load
 * with a `SongLoadError`, which `prepare_song` turns into an engine error, while a part that fails
 * only goes missing. The delay line and mixer defaults used once a song plays are defined here
 * too.
 */
#include "audio/song.hpp"

#include <algorithm>
#include <limits>

#include "audio/guitar.hpp"
#include "shared/log.hpp"
#include "shared/measures.hpp"

namespace kiv_audio {

namespace {

constexpr std::string_view kTarget = "kiv_audio::song";

// channels × frames, or nothing when it does not fit: the channel count comes from a file's header.
std::optional<std::size_t> checked_samples(std::size_t channels, std::size_t frames) {
  // Tested by division, since the unsigned product would wrap to a small size and pass. Zero
  // channels skip the division and give 0; 2 channels × 256 frames give 512.
  if (channels != 0 && frames > std::numeric_limits<std::size_t>::max() / channels) return std::nullopt;
  return channels * frames;
}

std::expected<std::vector<float>, DecodeError> block_buffer(const AudioDecoder& d, std::size_t block_frames) {
  const auto n = checked_samples(d.channels(), block_frames);
  if (!n)
    return std::unexpected(DecodeError{DecodeError::Kind::Unsupported, path_display_name(d.path()), {}});
  return std::vector<float>(*n, 0.0f);
}

// The error made in place, never moved as a whole variant.
template <class Kind>
std::unexpected<SongLoadError> fail(Kind kind) {
  return std::unexpected<SongLoadError>(std::in_place, std::move(kind));
}

}  // namespace

// At least one channel's worth, so the buffer is never empty and `process` can index it even for a
// file with no channels.
DelayLine::DelayLine(std::size_t channels)
    : buffer(GuitarRemover::kLatency * std::max<std::size_t>(channels, 1), 0.0f) {}

void DelayLine::process(std::span<float> samples) {
  for (float& s : samples) {
    // The slot at `index` holds the oldest sample, so one swap takes it out and stores the new
    // one. With 2 channels the ring has 4096 slots: a sample returns 2048 frames later, on its own
    // channel. `index` carries over between calls, so the block size does not matter.
    std::swap(s, buffer[index]);
    if (++index == buffer.size()) index = 0;
  }
}

void DelayLine::reset() {
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  index = 0;
}

std::string SongLoadError::text() const {
  if (std::holds_alternative<NoAudioFiles>(kind)) return "this song has no audio files";
  if (const auto* d = std::get_if<Decode>(&kind)) return d->error.text();
  // Only the mismatch is left here; a new kind of error needs its own branch above, or `std::get`
  // throws.
  const auto& m = std::get<RateMismatch>(kind);
  return "this song's tracks disagree about sample rate: " +
         std::string(kiv_shared::track_role_name(m.role)) + " is " + std::to_string(m.found) +
         " Hz, the others are " + std::to_string(m.expected) + " Hz";
}

Mixer::Mixer() {
  for (TrackRole role : kiv_shared::kTrackRoles) {
    enabled[role] = true;
    levels[role] = 1.0f;
  }
}

std::expected<PreparedSong, SongLoadError> load_song_tracks(const kiv_core::LoadRequest& request,
                                                            std::size_t block_frames) {
  // Without this, an empty request would yield a song at rate 0 with a known duration of 0.
  if (request.tracks.empty()) return fail(SongLoadError::NoAudioFiles{});

  PreparedSong song;
  song.block_frames = block_frames;
  bool every_length_known = true;
  std::uint64_t longest = 0;
  for (const auto& [role, path] : request.tracks) {
    auto decoder = open_audio_file(path);
    if (!decoder) return fail(SongLoadError::Decode{std::move(decoder.error())});
    if (song.tracks.empty()) {
      song.sample_rate = decoder->sample_rate();
    } else if (decoder->sample_rate() != song.sample_rate) {
      return fail(SongLoadError::RateMismatch{role, decoder->sample_rate(), song.sample_rate});
    }
    auto buffer = block_buffer(*decoder, block_frames);
    if (!buffer) return fail(SongLoadError::Decode{std::move(buffer.error())});
    // What plays: a file cut short lasts what it holds, not what its header states, as the library
    // counts it. The reader knows it without decoding for some formats (an MP3's frames); for the
    // others the import's reading through found it, and only that measures a file that states no
    // length.
    auto frames = decoder->known_length();
    // The correction applies only while the reader still reports the stated length: stated 1000
    // and playing 600 gives 600, but a reader that already counts 600 is left alone. An unknown
    // length never matches, so `*frames` is safe.
    if (const auto cut = request.cut_short.find(role);
        cut != request.cut_short.end() && frames == cut->second.states.value)
      frames = std::min(*frames, cut->second.plays.value);
    if (const auto read = request.unstated.find(role); !frames && read != request.unstated.end())
      frames = read->second.value;
    if (frames)
      longest = std::max(longest, *frames);
    else
      every_length_known = false;
    // Read before the decoder is moved into the reader below.
    const std::uint16_t channels = decoder->channels();
    song.tracks.push_back(
        TrackReader{std::move(*decoder), std::move(*buffer), std::nullopt, 0, channels, false, false, role, frames});
  }

  for (const auto& [stem, path] : request.stems) {
    auto decoder = open_audio_file(path);
    if (!decoder) {
      kiv_shared::log::warn(kTarget, "a separated part could not be opened",
                            {{"stem", kiv_shared::stem_name(stem)}, {"error", decoder.error().text()}});
      continue;
    }
    if (decoder->sample_rate() != song.sample_rate) {
      kiv_shared::log::warn(kTarget, "a separated part runs at a different rate than the song",
                            {{"stem", kiv_shared::stem_name(stem)},
                             {"found", decoder->sample_rate()},
                             {"expected", song.sample_rate}});
      continue;
    }
    auto buffer = block_buffer(*decoder, block_frames);
    if (!buffer) {
      kiv_shared::log::warn(kTarget, "a separated part could not be opened",
                            {{"stem", kiv_shared::stem_name(stem)}, {"error", buffer.error().text()}});
      continue;
    }
    const std::uint16_t channels = decoder->channels();
    song.stems.emplace(
        stem, StemReader{std::move(*decoder), std::move(*buffer), 0.0f, channels, false, false, false});
  }

  // One track of unknown length leaves the whole duration unset; separated parts never count
  // towards it.
  if (every_length_known) song.duration = longest;
  song.mix = request.mix;
  song.level = kiv_shared::clamp_level(request.level);
  return song;
}

std::expected<PreparedSong, kiv_core::EngineError> prepare_song(const kiv_core::LoadRequest& request) {
  auto song = load_song_tracks(request, kBlockFrames);
  if (song) return std::move(*song);
  const SongLoadError& e = song.error();
  if (std::holds_alternative<SongLoadError::RateMismatch>(e.kind))
    return std::unexpected(kiv_core::EngineError{kiv_core::EngineError::CannotPlay{e.text()}});
  return std::unexpected(kiv_core::EngineError{kiv_core::EngineError::Message{e.text()}});
}

}  // namespace kiv_audio
