// The worker's handling of LoadSong and Preload: one feed per interface the song's routing uses,
// keeping an open stream where it can serve the new song unchanged, and the next song opened ahead
// of time.
#include <algorithm>

#include "audio/routing_plan.hpp"
#include "audio/worker.hpp"
#include "shared/log.hpp"

namespace kiv_audio {

namespace {

constexpr std::string_view kTarget = "kiv_audio::sondo_engine";
constexpr float kPendingSeconds = 0.35f;

EngineError message(std::string text) {
  return EngineError{EngineError::Message{std::move(text)}};
}

bool has_role(const OutputPlan& plan, TrackRole role) {
  return std::find(plan.roles.begin(), plan.roles.end(), role) != plan.roles.end();
}

// The part of the song that one output plays: its roles' tracks, and the separated parts when it
// carries the backing.
LoadRequest request_for(const LoadRequest& song, const OutputPlan& plan) {
  LoadRequest own;
  own.mix = song.mix;
  for (const auto& [role, path] : song.tracks)
    if (has_role(plan, role)) own.tracks.emplace(role, path);
  if (has_role(plan, TrackRole::Backing)) own.stems = song.stems;
  own.level = song.level;
  return own;
}

// The engine's settings recorded in `Shared`, copied into a new track set.
void apply_settings(TrackSet& set, const Mixer& mixer, Shared& shared) {
  for (const auto& [role, on] : mixer.enabled) set.enabled[role] = on;
  for (const auto& [role, level] : mixer.levels) set.levels[role] = kiv_shared::clamp_level(level);
  set_playback_speed(set, kiv_shared::PlaybackRate{shared.rate.load(std::memory_order_relaxed)}.effective());
  set_track_guitar_removal(set,
                           effective_guitar_removal(shared.guitar_removal.load(std::memory_order_relaxed)));
  for (const auto& [stem, amount] : shared.stem_removal.get()) {
    auto it = set.stems.find(stem);
    if (it == set.stems.end()) continue;
    it->second.amount = amount;
    catch_up_stems(set);
  }
  for (const Stem stem : shared.stem_solo.get()) {
    auto it = set.stems.find(stem);
    if (it == set.stems.end()) continue;
    it->second.solo = true;
    catch_up_stems(set);
  }
}

// An old stream that can play the new output unchanged: same interface and rate, enough channels,
// nothing queued, not failed. It leaves `old`.
std::unique_ptr<OutputStream> take_over(std::vector<std::unique_ptr<OutputStream>>& old,
                                        const OutputPlan& plan, std::uint32_t rate, std::uint16_t channels) {
  for (std::size_t i = 0; i < old.size(); ++i) {
    OutputStream& s = *old[i];
    if (s.device.id != plan.device.id || s.sample_rate != rate || s.channels < channels) continue;
    if (s.song_producer->queued() != 0 || s.flags->failed.load(std::memory_order_relaxed)) continue;
    auto stream = std::move(old[i]);
    if (i + 1 != old.size()) old[i] = std::move(old.back());
    old.pop_back();
    stream->flags->retired.store(false, std::memory_order_relaxed);
    // It may have failed while it was retired: then its error was only logged, and it is closed.
    if (stream->flags->failed.load(std::memory_order_relaxed)) return nullptr;
    return stream;
  }
  return nullptr;
}

}  // namespace

bool same_request(const LoadRequest& a, const LoadRequest& b) {
  // Levels equal as floats (a level that is not a number never matches); paths equal component by
  // component; the routing's targets byte for byte, channels in order.
  return a.level == b.level && a.tracks == b.tracks && a.stems == b.stems && a.mix == b.mix;
}

void audio_engine_preload(WorkerState& worker, const LoadRequest& request) {
  auto song = prepare_song(request);
  if (!song) {
    kiv_shared::log::debug(kTarget, "the next song could not be preloaded",
                           {kiv_shared::log::Field::display("error", song.error().text())});
    return;
  }
  kiv_shared::log::debug(kTarget, "next song preloaded");
  worker.preloaded.reset();  // the song preloaded before closes its files first
  worker.preloaded.emplace(PreloadedSong{request, std::move(*song)});
}

std::optional<PreparedSong> take_preloaded(WorkerState& worker, const LoadRequest& request) {
  if (!worker.preloaded || !same_request(worker.preloaded->request, request)) return std::nullopt;
  PreparedSong song = std::move(worker.preloaded->song);
  worker.preloaded.reset();
  kiv_shared::log::debug(kTarget, "using the preloaded song");
  return song;
}

std::expected<LoadedSong, EngineError> audio_engine_load_song(WorkerState& worker,
                                                              const LoadRequest& request) {
  Shared& shared = *worker.shared;
  shared.playing.store(false, std::memory_order_relaxed);

  // One bound for every call on the sound server this load makes.
  const PlatformDeadline deadline = worker.deadline();
  auto devices = worker.backend.list_output_devices(deadline);
  if (!devices) return std::unexpected(message(devices.error().text()));
  const auto preferred = shared.preferred.get();
  std::vector<TrackRole> roles;
  for (const auto& [role, path] : request.tracks) roles.push_back(role);
  auto plan = resolve_outputs(request.mix, roles, *devices, preferred);
  if (!plan) return std::unexpected(EngineError{EngineError::NoInterface{}});

  // The idle sound goes on where the old first stream's reader was.
  std::uint64_t idle_position = 0;
  if (!worker.feeds.empty() && worker.feeds.front().stream->idle)
    idle_position = worker.feeds.front().stream->idle->position;
  std::vector<std::unique_ptr<OutputStream>> old;
  for (OutputFeed& feed : worker.feeds) old.push_back(std::move(feed.stream));
  worker.feeds.clear();
  // A stream being replaced that fails now is only logged.
  for (auto& stream : old) stream->flags->retired.store(true, std::memory_order_relaxed);

  const Mixer mixer = shared.mixer.get();
  std::vector<OutputFeed> fresh;
  std::vector<std::string> warnings;
  std::optional<std::uint64_t> duration;
  bool every_duration_known = true;
  // A failing output ends the load with no outputs at all: every old stream and every feed built so
  // far closes.
  auto fail = [&](EngineError error) -> std::expected<LoadedSong, EngineError> {
    fresh.clear();
    old.clear();
    return std::unexpected(std::move(error));
  };

  for (const OutputPlan& entry : plan->outputs) {
    if (entry.roles.empty()) continue;
    const LoadRequest own = request_for(request, entry);
    std::optional<PreparedSong> prepared = take_preloaded(worker, own);
    if (!prepared) {
      auto opened = prepare_song(own);
      if (!opened) return fail(std::move(opened.error()));
      prepared.emplace(std::move(*opened));
    }
    std::vector<TrackRole> prepared_roles;
    for (const TrackReader& t : prepared->tracks) prepared_roles.push_back(t.role);
    const std::uint16_t needed = needed_output_channels(request.mix, prepared_roles, entry.device.id);

    auto stream = take_over(old, entry, prepared->sample_rate, needed);
    if (!stream) {
      auto opened = open_output_stream(worker.shared, worker.platform.host, entry.device,
                                       prepared->sample_rate, needed, deadline);
      if (!opened) return fail(std::move(opened.error()));
      stream = std::move(*opened);
    }
    open_idle_sound(worker.idle_file, *stream, request.mix, entry.pa_fallback, idle_position);

    if (prepared->duration)
      duration = std::max(duration.value_or(0), *prepared->duration);
    else
      every_duration_known = false;
    const std::uint32_t rate = prepared->sample_rate;
    TrackSet set =
        check_role_outputs(std::move(*prepared), entry.device.id, stream->channels, entry.pa_fallback);
    apply_settings(set, mixer, shared);
    for (auto& notice : set.failures) warnings.push_back(std::move(notice));
    set.failures.clear();

    const std::size_t c = std::max<std::uint16_t>(stream->channels, 1);
    OutputFeed feed{std::move(set),
                    std::move(stream),
                    std::vector<float>(kBlockFrames * c, 0.0f),
                    {},
                    0,
                    request.mix,
                    entry.pa_fallback,
                    false};
    feed.pending_room = static_cast<std::size_t>(kPendingSeconds * static_cast<float>(rate)) * c;
    feed.pending.reserve(feed.pending_room);
    fresh.push_back(std::move(feed));
  }

  for (auto& stream : old) {
    kiv_shared::log::info(
        kTarget, "the output stream was closed",
        {{"device", stream->device.id.value}, {"discarded", stream->song_producer->queued()}});
    stream.reset();
  }
  old.clear();
  if (fresh.empty()) return std::unexpected(message("this song has no audio files"));

  LoadedSong answer;
  answer.duration =
      every_duration_known && duration ? std::optional<Frames>(Frames{*duration}) : std::nullopt;
  answer.warnings = std::move(warnings);
  answer.stems = stem_list(fresh.front().tracks);
  answer.device = fresh.front().stream->device.id;
  answer.sample_rate = fresh.front().tracks.sample_rate;

  std::vector<std::shared_ptr<StreamCounters>> counters;
  for (OutputFeed& feed : fresh) {
    feed.stream->counters->reset(0);
    counters.push_back(feed.stream->counters);
  }
  set_stream_counters(shared, std::move(counters));
  worker.feeds = std::move(fresh);
  worker.preloaded.reset();
  return answer;
}

}  // namespace kiv_audio
