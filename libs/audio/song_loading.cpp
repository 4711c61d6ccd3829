// The worker's handling of LoadSong and Preload: one feed per interface the song's routing uses, all
// of them fed from one reading of the song, keeping an open stream where it can serve the new song
// (so the idle sound plays on through a song change), and the next song opened ahead of time.
#include <algorithm>
#include <cmath>

#include "audio/routing_plan.hpp"
#include "audio/track_files.hpp"
#include "audio/worker.hpp"
#include "shared/log.hpp"

namespace kiv_audio {

namespace {

constexpr std::string_view kTarget = "kiv_audio::sondo_engine";

EngineError message(std::string text) {
  return EngineError{EngineError::Message{std::move(text)}};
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

// An old stream that can play the new output at the new song's rate (named for another output, it
// would show in the desktop's mixer as what it no longer is).
// What it still holds of the old song is dropped by the switch the load asks for, so it keeps
// playing the idle sound without a break. It leaves `old`.
std::unique_ptr<OutputStream> take_over(Shared& shared, std::vector<std::unique_ptr<OutputStream>>& old,
                                        const PlannedOutput& planned, std::uint32_t rate) {
  for (std::size_t i = 0; i < old.size(); ++i) {
    OutputStream& s = *old[i];
    if (s.sample_rate != rate || !can_carry(s, planned)) continue;
    auto stream = std::move(old[i]);
    if (i + 1 != old.size()) old[i] = std::move(old.back());
    old.pop_back();
    stream->flags->retired.store(false, std::memory_order_relaxed);
    // It may have failed while it was retired: then its error was only logged, and it is closed
    // (the dropouts it counted stay in the count).
    if (stream->flags->failed.load(std::memory_order_relaxed)) {
      keep_closed_underruns(shared, *stream->counters);
      return nullptr;
    }
    return stream;
  }
  return nullptr;
}

}  // namespace

std::uint64_t idle_heard(OutputStream& stream) {
  if (!stream.idle) return 0;
  const IdleReader& reader = *stream.idle;
  const std::size_t c = std::max<std::uint16_t>(stream.channels, 1);
  double waiting = static_cast<double>(stream.idle_producer->queued() / c);
  if (stream.stream)
    waiting += std::chrono::duration<double>(stream.stream->latency()).count() * stream.sample_rate;
  const double file_rate = static_cast<double>(reader.decoder.sample_rate());
  const auto back = static_cast<std::uint64_t>(waiting * file_rate / std::max<double>(stream.sample_rate, 1.0));
  return reader.position > back ? reader.position - back : 0;
}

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
  // A file written to or replaced since it was preloaded is opened as it is now (one removed is
  // not a new one: what was opened of it plays).
  const auto changed = [](const TrackReader& t) {
    const auto& opened = t.decoder.opened_as();
    const auto named = look_at(t.decoder.path());
    return written_since_opened(t) || (opened && named && !named->same_file(*opened));
  };
  if (std::ranges::any_of(worker.preloaded->song.tracks, changed)) {
    kiv_shared::log::debug(kTarget, "the preloaded song's files changed since; it is opened again");
    worker.preloaded.reset();
    return std::nullopt;
  }
  PreparedSong song = std::move(worker.preloaded->song);
  worker.preloaded.reset();
  kiv_shared::log::debug(kTarget, "using the preloaded song");
  return song;
}

std::expected<LoadedSong, EngineError> audio_engine_load_song(WorkerState& worker,
                                                              const LoadRequest& request) {
  Shared& shared = *worker.shared;
  // The old song falls silent at once.
  shared.playing.store(false, std::memory_order_relaxed);
  shared.play_at_ns.store(kAtOnce, std::memory_order_relaxed);
  shared.play_seq.fetch_add(1, std::memory_order_release);
  shared.rewrite_all();

  // Until it has opened, no song is loaded: nothing of the old one's routing is told, nor its length,
  // nor what became of its files.
  worker.loaded.reset();
  shared.song_lasts.store(kNoLength, std::memory_order_relaxed);
  shared.file_changes.with([](auto& changes) { changes.clear(); });
  worker.start_due.reset();
  shared.routing.with([](auto& list) { list.clear(); });

  // One bound for every call on the sound server this load makes. While the server stands still
  // (the outputs are held, or it is known not to answer), its interfaces are what its news last
  // told: it could not be asked. A song opened meanwhile goes on the outputs open now, which make
  // its start when the server runs again.
  const PlatformDeadline deadline = worker.deadline();
  const bool held = std::any_of(worker.feeds.begin(), worker.feeds.end(), [](const OutputFeed& f) {
    return f.stream->counters->held.load(std::memory_order_relaxed);
  });
  auto devices = held || worker.backend.silent() ? worker.backend.known_output_devices()
                                                 : worker.backend.list_output_devices(deadline);
  if (!devices) return std::unexpected(message(devices.error().text()));
  const auto preferred = shared.preferred.get();
  std::vector<TrackRole> roles;
  for (const auto& [role, path] : request.tracks) roles.push_back(role);
  auto plan = resolve_outputs(request.mix, roles, *devices, preferred);
  if (!plan) return std::unexpected(EngineError{EngineError::NoInterface{}});

  // The song, once for every output.
  std::optional<PreparedSong> prepared = take_preloaded(worker, request);
  if (!prepared) {
    auto opened = prepare_song(request);
    if (!opened) return std::unexpected(std::move(opened.error()));
    prepared.emplace(std::move(*opened));
  }

  // The idle sound goes on where the old first stream's is heard.
  const std::uint64_t idle_position = worker.feeds.empty() ? 0 : idle_heard(*worker.feeds.front().stream);
  std::vector<std::unique_ptr<OutputStream>> old;
  for (OutputFeed& feed : worker.feeds) old.push_back(std::move(feed.stream));
  worker.feeds.clear();
  worker.tracks.reset();
  // A stream being replaced that fails now is only logged.
  for (auto& stream : old) stream->flags->retired.store(true, std::memory_order_relaxed);

  const Mixer mixer = shared.mixer.get();
  std::vector<OutputFeed> fresh;
  ChannelMap map;
  std::vector<std::string> warnings;
  // A failing output ends the load with no outputs at all: every old stream and every feed built so
  // far closes.
  auto fail = [&](EngineError error) -> std::expected<LoadedSong, EngineError> {
    for (const OutputFeed& feed : fresh) keep_closed_underruns(*worker.shared, *feed.stream->counters);
    for (const auto& stream : old) keep_closed_underruns(*worker.shared, *stream->counters);
    fresh.clear();
    old.clear();
    return std::unexpected(std::move(error));
  };

  for (const PlannedOutput& entry : planned_outputs(*plan, request.mix, prepared->tracks)) {
    auto stream = take_over(*worker.shared, old, entry, prepared->sample_rate);
    if (!stream) {
      auto opened = open_output_stream(worker.shared, worker.platform.host, entry.device,
                                       prepared->sample_rate, entry.needed, entry.label, deadline, worker.in_break);
      if (!opened) return fail(std::move(opened.error()));
      stream = std::move(*opened);
    }
    open_idle_sound(worker.idle_file, *stream, request.mix, entry.pa_fallback, idle_position);

    const std::size_t offset = append_routes(map, request.mix, entry, *stream, warnings);
    fresh.push_back(OutputFeed{std::move(stream), offset, request.mix, entry.pa_fallback});
  }

  for (auto& stream : old) {
    kiv_shared::log::info(
        kTarget, "the output stream was closed",
        {{"device", stream->device.id.value}, {"discarded", stream->song_producer->queued()}});
    // The dropouts its audience heard stay in the count, which never goes back.
    keep_closed_underruns(*worker.shared, *stream->counters);
    stream.reset();
  }
  old.clear();
  if (fresh.empty()) return std::unexpected(message("this song has no audio files"));

  const std::optional<std::uint64_t> duration = prepared->duration;
  const std::uint32_t rate = prepared->sample_rate;
  TrackSet set(std::move(prepared->tracks), std::move(map), std::move(prepared->stems), rate, prepared->level,
               prepared->block_frames);
  for (TrackRole role : kiv_shared::kTrackRoles) {
    set.enabled[role] = true;
    set.levels[role] = 1.0f;
  }
  apply_settings(set, mixer, shared);

  LoadedSong answer;
  answer.duration = duration ? std::optional<Frames>(Frames{*duration}) : std::nullopt;
  answer.warnings = std::move(warnings);
  answer.stems = stem_list(set);
  answer.device = fresh.front().stream->device.id;
  answer.sample_rate = rate;

  worker.feeds = std::move(fresh);
  worker.in_break = false;
  worker.tracks.emplace(std::move(set));
  size_mix_buffers(worker);
  worker.preloaded.reset();
  worker.loaded = request;
  // Opened on what is listed now: whatever went away is this song's routing to follow.
  worker.gone.reset();
  publish_outputs(worker);
  set_routing_problems(shared, *plan);
  // Every output switches to the new song's start together; a stream kept from the old song drops
  // what it still held of it there.
  switch_outputs(worker, 0, false, switch_time(worker), false);
  tell_file_changes(worker);
  return answer;
}

}  // namespace kiv_audio
