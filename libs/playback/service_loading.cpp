// Opening songs on the audio engine: every song the service plays reaches the engine through
// `load_song`, which then brings the service's own state into line with what the engine opened and
// lets the engine prepare the following line.
#include <algorithm>
#include <utility>

#include "playback/service.hpp"
#include "shared/log.hpp"

namespace kiv_playback {

namespace ev = kiv_events;
namespace log = kiv_shared::log;

TransportResult PlaybackService::load_song(const SongId& song, std::unique_lock<std::mutex>& transitions,
                                           bool* superseded) {
  if (superseded) *superseded = false;
  if (loaded_.get() == song) return {};
  if (!songs_) return {};
  auto request = songs_->song(song);
  if (!request) return std::unexpected(TransportError{TransportError::SongNotInSetlist{song}});
  if (request->tracks.empty())
    return std::unexpected(TransportError{TransportError::Audio{"this song has no audio files"}});
  if (!separated_parts_allowed_.load(std::memory_order_relaxed)) request->stems.clear();

  // The engine may wait on the sound server (within its bound): the transport is not held meanwhile.
  const std::uint64_t moves = moves_.load(std::memory_order_relaxed);
  // A song opened afresh plays from its start: the position may go back.
  jumps_.fetch_add(1, std::memory_order_relaxed);
  opening_.set(Opening{song, false});
  // Whether the song changed while it was opened; the opening is over.
  const auto edited_meanwhile = [&] {
    return opening_.with([](Opening& o) { return std::exchange(o, Opening{}).edited; });
  };
  transitions.unlock();
  auto opened = audio_->load_song(*request);
  transitions.lock();
  if (moves_.load(std::memory_order_relaxed) != moves) {
    // Another step changed the transport meanwhile (and may have opened another song since): this
    // answer is no longer the engine's state to record.
    (void)edited_meanwhile();
    if (superseded) *superseded = true;
    return {};
  }
  if (!opened) {
    (void)edited_meanwhile();
    return std::unexpected(TransportError{TransportError::Audio{opened.error().text()}});
  }
  log::info(kLogTarget, "song loaded", {{"rate", opened->sample_rate}});

  // Separated-part settings follow the parts the song really has: a part it shares with the song
  // before keeps its amount and solo, a part it lacks loses them.
  const auto has = [&](Stem stem) { return std::ranges::find(opened->stems, stem) != opened->stems.end(); };
  stem_removal_.with([&](std::map<Stem, float>& removal) {
    std::map<Stem, float> kept;
    for (const auto stem : opened->stems) {
      const auto old = removal.find(stem);
      kept.emplace(stem, old != removal.end() ? old->second : 0.0f);
    }
    removal = std::move(kept);
  });
  stem_solo_.with([&](std::set<Stem>& solo) { std::erase_if(solo, [&](Stem stem) { return !has(stem); }); });
  reapply_stems();

  engine_wraps_.store(audio_->set_loop(std::nullopt), std::memory_order_relaxed);
  wrap_pending_.store(false, std::memory_order_relaxed);

  with_machine([&](PlaybackStateMachine& m) {
    m.sample_rate = opened->sample_rate;
    m.duration = opened->duration.value_or(Frames{});
  });
  loaded_.set(song);
  if (edited_meanwhile()) {
    // Opened with what the song was before an edit that came meanwhile (its files read through
    // again, say): opened again as it is now.
    loaded_.set(std::nullopt);
    return load_song(song, transitions, superseded);
  }

  const bool device_changed = device_.with([&](std::optional<AudioDeviceId>& device) {
    if (device == opened->device) return false;
    device = opened->device;
    return true;
  });
  if (device_changed) publish(ev::AudioDeviceChanged{opened->device});
  for (auto& warning : opened->warnings) publish(ev::EngineFault{std::move(warning)});
  publish(ev::PreloadCompleted{song});
  preload_next();
  return {};
}

void PlaybackService::preload_next() {
  if (!songs_) return;
  const auto next = next_in_queue();
  if (!next) return;
  auto request = songs_->song(*next);
  if (!request || request->tracks.empty()) return;
  if (!separated_parts_allowed_.load(std::memory_order_relaxed)) request->stems.clear();
  audio_->preload(*request);
}

TransportResult PlaybackService::reload_audio() {
  const std::uint64_t taken = halts();
  auto transitions = lock_transitions();
  moved();
  jumps_.fetch_add(1, std::memory_order_relaxed);
  // The transport keeps its place: the song opened again goes on from there (a routing changed in
  // the middle of a song is heard at once, and the song plays on).
  const auto before = view();
  if (auto stopped = audio_->stop(); !stopped)
    return std::unexpected(TransportError{TransportError::Audio{stopped.error().text()}});
  loaded_.set(std::nullopt);
  const auto song = with_machine([](const PlaybackStateMachine& m) { return m.current_song(); });
  if (!song) return std::unexpected(TransportError{TransportError::NoSongSelected{}});
  return reopen_where_it_was(*song, before, taken, transitions);
}

TransportResult PlaybackService::reload_song() {
  const std::uint64_t taken = halts();
  auto transitions = lock_transitions();
  const auto song = loaded_.get();
  if (!song) return {};
  moved();
  jumps_.fetch_add(1, std::memory_order_relaxed);
  const auto before = view();
  loaded_.set(std::nullopt);
  return reopen_where_it_was(*song, before, taken, transitions);
}

TransportResult PlaybackService::reopen_where_it_was(SongId song, const kiv_core::TransportSnapshot& before,
                                                     std::uint64_t taken,
                                                     std::unique_lock<std::mutex>& transitions) {
  bool superseded = false;
  if (auto loaded = load_song(song, transitions, &superseded); !loaded) return loaded;
  if (superseded) return {};
  if (before.position.value != 0) (void)seek(before.position);
  if (before.context == TransportContext::Playing) {
    // A panic while the song opened again stopped the machine: the sound stays off.
    std::lock_guard start(start_mutex_);
    if (halts() != taken) return {};
    if (auto played = audio_->play(); !played)
      return std::unexpected(TransportError{TransportError::Audio{played.error().text()}});
  }
  return {};
}

}  // namespace kiv_playback
