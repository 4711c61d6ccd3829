#include "audio/track_set.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/track_files.hpp"
#include "shared/log.hpp"

namespace kiv_audio {

namespace {

// Reading is part of the song's story in the log, with its opening.
constexpr std::string_view kTarget = "kiv_audio::song";

constexpr float kSpeedEpsilon = 0x1p-23f;
constexpr float kGuitarOff = 0.005f;

template <class Map, class Key, class Value>
Value value_or(const Map& map, const Key& key, Value fallback) {
  const auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

// Adds the active separated parts to (or, soloed, in place of) the first backing track's block.
void mix_stems(TrackSet& set, std::size_t frames) {
  if (set.stems.empty()) return;
  const auto backing = std::find_if(set.tracks.begin(), set.tracks.end(),
                                    [](const TrackReader& t) { return t.role == TrackRole::Backing; });
  if (backing == set.tracks.end() || backing->channels == 0) return;
  const bool solo_mode =
      std::any_of(set.stems.begin(), set.stems.end(), [](const auto& s) { return s.second.solo; });
  const std::size_t bch = backing->channels;
  if (solo_mode)
    std::fill_n(backing->buffer.begin(), std::min(backing->buffer.size(), backing->frames_read * bch), 0.0f);

  for (auto& [stem, part] : set.stems) {
    if (!part.active || part.ended) continue;
    const std::size_t pch = std::max<std::size_t>(part.channels, 1);
    const std::size_t want = std::min(part.buffer.size(), pch * frames);
    const auto got = decode_next_block(part.decoder, std::span(part.buffer).first(want));
    if (!got) {
      kiv_shared::log::warn(kTarget, "a separated part failed part-way through",
                            {{"error", got.error().text()}});
      part.ended = true;
      continue;
    }
    if (*got == 0) {
      part.ended = true;
      continue;
    }
    if (*got < want) part.ended = true;  // the last samples are still mixed
    if (solo_mode && !part.solo) continue;
    // Removal subtracts the part from a backing track that is the full mix.
    const float gain = solo_mode ? 1.0f : -part.amount;
    const std::size_t n = std::min(backing->frames_read, *got / pch);
    float* b = backing->buffer.data();
    const float* p = part.buffer.data();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < bch; ++c) b[i * bch + c] += p[i * pch + std::min(c, pch - 1)] * gain;
  }
}

}  // namespace

TrackSet::TrackSet(std::vector<TrackReader> tracks_, ChannelMap channel_map_,
                   std::map<Stem, StemReader> stems_, std::uint32_t sample_rate_, float song_level_,
                   std::size_t block_frames_)
    : tracks(std::move(tracks_)),
      channel_map(std::move(channel_map_)),
      block_frames(block_frames_),
      stems(std::move(stems_)),
      sample_rate(sample_rate_),
      song_level(song_level_),
      channels(channel_map.output_channels),
      looked_at(std::chrono::steady_clock::now()) {
  entries.resize(tracks.size());
  failures.reserve(tracks.size());
  scratch.assign(std::size_t{std::max<std::uint16_t>(channels, 1)} * block_frames, 0.0f);
}

std::uint64_t output_position(const TrackSet& set) {
  return set.position > set.latency ? set.position - set.latency : 0;
}

namespace {

// Reads the track's part of a block of `frames` frames into its buffer. A track that comes short of
// the block, or fails, has its file looked at first: one written to is read on from what it is
// now, and one that may still be being written is held silent, not ended (track_files.hpp).
void read_track(TrackSet& set, TrackReader& t, std::size_t frames) {
  const std::size_t ch = std::max<std::size_t>(t.channels, 1);
  const std::size_t want = std::min(t.buffer.size(), ch * frames);
  const auto silent_from = [&](std::size_t have) {
    std::fill(t.buffer.begin() + static_cast<std::ptrdiff_t>(have),
              t.buffer.begin() + static_cast<std::ptrdiff_t>(want), 0.0f);
    t.frames_read = want / ch;
  };
  if (t.file.holding) {
    silent_from(0);
    return;
  }
  std::size_t have = 0;
  for (int attempt = 0;; ++attempt) {
    const auto got = decode_next_block(t.decoder, std::span(t.buffer).subspan(have, want - have));
    if (got) have += *got;
    if (got && have == want) break;
    // What a failed read wrote is not known: read again, the block is read whole from its start.
    if (!got) have = 0;
    const ShortRead next = track_came_short(set, t, set.position + have / ch, set.looked_at);
    if (next == ShortRead::Reopened && attempt == 0) continue;
    if (next != ShortRead::Ended) {
      // (A file written to again while it was being opened again: held, and looked at again.)
      if (next == ShortRead::Reopened) t.file.holding = true;
      silent_from(have);
      return;
    }
    if (!got && !t.failure_reported) {
      const std::string text = got.error().text();
      kiv_shared::log::warn(kTarget, "a track failed part-way through",
                            {{"role", kiv_shared::track_role_name(t.role)}, {"error", text}});
      set.failures.push_back(text);
      t.failure_reported = true;
    }
    t.ended = true;
    break;
  }
  t.frames_read = have / ch;
}

}  // namespace

BlockRead read_track_block(TrackSet& set, std::size_t frames, std::span<float> out) {
  for (TrackReader& t : set.tracks) {
    t.frames_read = 0;
    if (t.ended) continue;
    read_track(set, t, frames);
    while (const auto damage = t.decoder.take_damage_reached()) {
      const auto rate = t.decoder.sample_rate();
      kiv_shared::log::warn(kTarget, "a damaged stretch of a track plays as silence",
                            {{"role", kiv_shared::track_role_name(t.role)},
                             {"file", path_display_name(t.decoder.path())},
                             {"from", kiv_shared::clock_text(kiv_shared::Frames{damage->from}, rate)},
                             {"to", kiv_shared::clock_text(kiv_shared::Frames{damage->to}, rate)}});
    }
  }

  mix_stems(set, frames);

  std::size_t real = 0;
  for (const TrackReader& t : set.tracks) real = std::max(real, t.frames_read);
  bool tail_done = true;
  if (set.guitar) {
    // The remover holds the last `latency` frames of the song: every track runs on in silence after
    // its end (a read always hands out whole blocks), and once every track has ended the silence is
    // counted off against what the remover still holds.
    for (TrackReader& t : set.tracks) {
      const std::size_t ch = t.channels;
      if (t.frames_read < frames && t.buffer.size() >= frames * ch) {
        std::fill(t.buffer.begin() + static_cast<std::ptrdiff_t>(t.frames_read * ch),
                  t.buffer.begin() + static_cast<std::ptrdiff_t>(frames * ch), 0.0f);
        t.frames_read = frames;
      }
    }
    const bool every_track_ended =
        std::all_of(set.tracks.begin(), set.tracks.end(), [](const TrackReader& t) { return t.ended; });
    if (every_track_ended) {
      const std::uint64_t silent = frames - real;
      // What the remover still held of the song comes out in this block's silence.
      real += static_cast<std::size_t>(std::min<std::uint64_t>(silent, set.tail_left));
      set.tail_left = set.tail_left > silent ? set.tail_left - silent : 0;
    }
    tail_done = set.tail_left == 0;
  }

  if (set.guitar) {
    for (TrackReader& t : set.tracks) {
      const std::size_t n = t.frames_read * t.channels;
      if (t.buffer.size() < n) continue;
      const std::span<float> block = std::span(t.buffer).first(n);
      if (t.role == TrackRole::Backing)
        set.guitar->process(block, t.channels);
      else if (t.delay)
        t.delay->process(block);
    }
  }

  set.entries.resize(set.tracks.size());  // keeps its room: allocates only if tracks were added
  for (std::size_t i = 0; i < set.tracks.size(); ++i) {
    const TrackReader& t = set.tracks[i];
    const std::size_t n = t.frames_read * t.channels;
    BlockEntry& e = set.entries[i];
    e.samples = t.buffer.size() >= n ? std::span<const float>(t.buffer).first(n) : std::span<const float>();
    e.gain = value_or(set.levels, t.role, 1.0f);
    if (t.role == TrackRole::Backing) e.gain *= set.song_level;
    e.on = value_or(set.enabled, t.role, true);
    e.channels = t.channels;
    e.role = t.role;
  }
  mix_routes(set.channel_map, set.entries, frames, out);

  std::size_t advanced = 0;
  for (const TrackReader& t : set.tracks) advanced = std::max(advanced, t.frames_read);
  set.position = set.position > std::numeric_limits<std::uint64_t>::max() - advanced
                     ? std::numeric_limits<std::uint64_t>::max()
                     : set.position + advanced;
  const bool finished = tail_done && std::all_of(set.tracks.begin(), set.tracks.end(),
                                                 [](const TrackReader& t) { return t.ended; });
  return {frames, finished, finished ? real : frames};
}

BlockRead read_stretched_block(TrackSet& set, std::size_t frames, std::span<float> out) {
  if (!set.stretcher) return read_track_block(set, frames, out);
  TimeStretcher& s = *set.stretcher;
  const std::size_t ch = std::max<std::size_t>(set.channels, 1);
  const std::size_t limit = std::min(out.size(), frames * ch);
  std::size_t written = 0;
  // The song has ended only once the stretcher has laid down its last real input and flushed its
  // tail, and every frame of that has been handed out. (A stretcher that has only been told the
  // input is over can still hold a few thousand frames of the song's last audio.)
  auto drained = [&] { return s.done() && s.queued_frames() == 0; };
  for (;;) {
    written += s.render(out.subspan(written * ch, limit - written * ch));
    if (written >= frames || drained()) break;
    std::size_t m = 0;
    if (!s.finished()) {
      const std::uint64_t need = s.input_need() > s.input_end() ? s.input_need() - s.input_end() : 0;
      m = static_cast<std::size_t>(std::min<std::uint64_t>(set.block_frames, need));
    }
    if (m == 0 || set.stretch_input.size() < ch * m) break;
    const std::span<float> input = std::span(set.stretch_input).first(ch * m);
    const BlockRead r = read_track_block(set, m, input);
    // Only the song: the stretcher pads its end itself, and knows where it is.
    s.push(input.first(ch * r.song_frames));
    if (r.finished) s.finish();
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(std::min(written * ch, out.size())), out.end(), 0.0f);
  return {frames, drained(), frames};
}

void catch_up_stems(TrackSet& set) {
  const bool solo_mode =
      std::any_of(set.stems.begin(), set.stems.end(), [](const auto& s) { return s.second.solo; });
  for (auto& [stem, part] : set.stems) {
    const bool wanted = solo_mode ? part.solo : part.amount > 0.0f;
    if (wanted && !part.active) {
      if (auto r = seek_decoder(part.decoder, set.position); !r) {
        kiv_shared::log::warn(kTarget, "a separated part could not catch up to the song",
                              {{"error", r.error().text()}, {"stem", kiv_shared::stem_name(stem)}});
        part.ended = true;
      } else {
        part.ended = false;
      }
    }
    part.active = wanted;
  }
}

namespace {

// The input frame to read from for song frame `frame`: the remover's latency earlier while it runs,
// so that its past is the song's own.
std::uint64_t input_for(const TrackSet& set, std::uint64_t frame) {
  return set.guitar ? (frame > GuitarRemover::kLatency ? frame - GuitarRemover::kLatency : 0) : frame;
}

// The readers stand at input frame `from`; makes the set hand out the song from `frame` on: the
// parts brought there, everything that remembers the past reset, and while guitar removal runs,
// the remover filled through its latency (what it hands out meanwhile is thrown away).
void settle_at(TrackSet& set, std::uint64_t frame, std::uint64_t from) {
  set.position = from;
  for (auto& [stem, part] : set.stems) {
    part.active = false;
    part.ended = false;
  }
  catch_up_stems(set);
  for (TrackReader& t : set.tracks)
    if (t.delay) t.delay->reset();
  if (set.guitar) {
    set.guitar->reset();
    set.latency = GuitarRemover::kLatency;
    set.tail_left = GuitarRemover::kLatency;
    const std::size_t ch = std::max<std::uint16_t>(set.channels, 1);
    for (std::uint64_t discard = frame - from + GuitarRemover::kLatency; discard > 0;) {
      const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(set.block_frames, discard));
      if (set.scratch.size() < m * ch) break;
      read_track_block(set, m, std::span(set.scratch).first(m * ch));
      discard -= m;
    }
  } else {
    set.latency = 0;
    set.tail_left = 0;
  }
  if (set.stretcher) set.stretcher->start_at(frame);
}

}  // namespace

void seek_track(TrackSet& set, std::uint64_t frame) {
  const std::uint64_t from = input_for(set, frame);
  for (TrackReader& t : set.tracks) {
    if (auto r = seek_decoder(t.decoder, from); !r) {
      const std::string text = r.error().text();
      kiv_shared::log::warn(kTarget, "a track could not reach that position",
                            {{"role", kiv_shared::track_role_name(t.role)}, {"error", text}});
      set.failures.push_back(text);
      t.ended = true;
      t.failure_reported = true;
    } else {
      t.ended = false;
      t.failure_reported = false;
      t.frames_read = 0;
      // A file written to and not taken in yet is not read from the old reader's place.
      t.file.holding = written_since_opened(t);
    }
  }
  settle_at(set, frame, from);
}

std::expected<void, DecodeError> rewind_tracks(TrackSet& set) {
  for (TrackReader& t : set.tracks) {
    if (auto r = seek_decoder(t.decoder, 0); !r) return std::unexpected(std::move(r.error()));
    t.ended = false;
    t.failure_reported = false;
    t.frames_read = 0;
    t.file.holding = written_since_opened(t);
  }
  settle_at(set, 0, 0);
  return {};
}

std::vector<Stem> stem_list(const TrackSet& set) {
  std::vector<Stem> out;
  for (const auto& [stem, part] : set.stems) out.push_back(stem);
  return out;
}

void set_channel_map(TrackSet& set, ChannelMap map) {
  set.channel_map = std::move(map);
  if (set.channel_map.output_channels == set.channels) return;
  set.channels = set.channel_map.output_channels;
  set.scratch.assign(std::size_t{std::max<std::uint16_t>(set.channels, 1)} * set.block_frames, 0.0f);
  if (set.stretcher) {
    // (The speed is set again from plain reading, which makes a stretcher of the new width.)
    const float speed = set.speed;
    set_playback_speed(set, 1.0f);
    set_playback_speed(set, speed);
  }
}

void set_playback_speed(TrackSet& set, float speed) {
  if (speed == set.speed) return;  // never true for a value that is not a number
  set.speed = speed;
  if (std::fabs(speed - 1.0f) >= kSpeedEpsilon) {
    auto stretcher =
        std::make_unique<TimeStretcher>(set.channels, set.sample_rate, static_cast<double>(speed));
    stretcher->start_at(output_position(set));
    set.stretcher = std::move(stretcher);
    set.stretch_input.assign(std::size_t{set.channels} * set.block_frames, 0.0f);
  } else {
    set.stretcher.reset();
    set.stretch_input.clear();
    set.stretch_input.shrink_to_fit();
  }
}

void set_track_guitar_removal(TrackSet& set, float amount) {
  if (amount == set.guitar_amount) return;  // never true for a value that is not a number
  set.guitar_amount = amount;
  // Where the song is: the remover's latency comes or goes, and the set reads on from there.
  const std::uint64_t at = output_position(set);
  // Not a number counts as off: it would turn every sample of the backing track into one.
  if (!(amount >= kGuitarOff)) {
    const bool was_on = set.guitar != nullptr;
    set.guitar.reset();
    for (TrackReader& t : set.tracks) t.delay.reset();
    if (was_on) seek_track(set, at);
    return;
  }
  const bool stereo_backing = std::any_of(set.tracks.begin(), set.tracks.end(), [](const TrackReader& t) {
    return t.role == TrackRole::Backing && t.channels == 2;
  });
  if (!stereo_backing) return;
  if (set.guitar) {
    set.guitar->set_amount(amount);
    return;
  }
  set.guitar = std::make_unique<GuitarRemover>(set.sample_rate, amount);
  for (TrackReader& t : set.tracks)
    if (t.role == TrackRole::Click || t.role == TrackRole::Guide) t.delay.emplace(t.channels);
  seek_track(set, at);
}

}  // namespace kiv_audio
