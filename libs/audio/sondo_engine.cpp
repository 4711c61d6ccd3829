#include "audio/sondo_engine.hpp"

#include <pthread.h>

#include <sstream>
#include <system_error>

#include "audio/output_stream.hpp"
#include "audio/worker.hpp"
#include "shared/log.hpp"
#include "sondo/pulse/pulse_host.hpp"

namespace kiv_audio {

namespace {

constexpr std::string_view kTarget = "kiv_audio::sondo_engine";

kiv_core::EngineError stopped() {
  return kiv_core::EngineError{kiv_core::EngineError::Stopped{}};
}

}  // namespace

std::shared_ptr<SondoAudioEngine> start_audio_engine(EngineOptions options) {
  auto host = options.host ? options.host : sondo::pulse_host();
  const auto margin = options.switch_margin.value_or(
      std::chrono::duration_cast<std::chrono::microseconds>(host->change_margin()));
  Platform platform{host, options.platform_bound, margin};
  auto shared = std::make_shared<Shared>(platform.host);
  shared->keep_in_step.store(options.keep_in_step, std::memory_order_relaxed);
  auto [sender, receiver] = make_request_channel(shared->wake);

  std::optional<std::thread> worker;
  try {
    worker.emplace([receiver = std::move(receiver), shared, platform]() mutable {
      ::pthread_setname_np(::pthread_self(), "kiv-audio");
      // Nothing may escape a thread body: a worker that ends closes its channel, and the front
      // answers Stopped from then on.
      try {
        run_audio_worker(std::move(receiver), std::move(shared), std::move(platform));
      } catch (const std::exception& e) {
        kiv_shared::log::error(kTarget, "the audio worker stopped on an exception", {{"error", e.what()}});
      } catch (...) {
        kiv_shared::log::error(kTarget, "the audio worker stopped on an exception");
      }
    });
  } catch (const std::system_error&) {
    // The receiving end went with the thread's start data: every request now finds the channel
    // closed.
    report_audio_fault(*shared, "the audio worker could not be started");
  }
  return std::make_shared<SondoAudioEngine>(std::move(sender), std::move(shared), std::move(worker));
}

SondoAudioEngine::SondoAudioEngine(RequestSender requests, std::shared_ptr<Shared> shared,
                                   std::optional<std::thread> worker)
    : requests_(std::move(requests)), shared_(std::move(shared)), worker_(std::move(worker)) {}

SondoAudioEngine::~SondoAudioEngine() {
  requests_.post(request::Shutdown{});
  std::optional<std::thread> worker;
  {
    std::lock_guard lock(worker_mutex_);
    worker.swap(worker_);
  }
  if (worker && worker->joinable()) worker->join();
}

std::string SondoAudioEngine::debug_form() const {
  std::ostringstream out;
  bool running = false;
  {
    std::lock_guard lock(worker_mutex_);
    running = worker_.has_value();
  }
  out << "SondoAudioEngine { requests: RequestSender, shared: Shared { playing: " << std::boolalpha
      << shared_->playing.load(std::memory_order_relaxed)
      << ", volume: " << shared_->volume.load(std::memory_order_relaxed)
      << ", rate: " << shared_->rate.load(std::memory_order_relaxed)
      << " }, worker: " << (running ? "Some" : "None") << " }";
  return out.str();
}

kiv_core::EngineResult SondoAudioEngine::post_or_stopped(EngineRequest request) {
  if (!requests_.post(std::move(request))) return std::unexpected(stopped());
  return {};
}

std::expected<kiv_core::LoadedSong, kiv_core::EngineError> SondoAudioEngine::load_song(
    const kiv_core::LoadRequest& request) {
  std::promise<request::LoadAnswer> reply;
  auto answer = reply.get_future();
  if (!requests_.post(request::LoadSong{request, std::move(reply)})) return std::unexpected(stopped());
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The worker dropped the request without answering.
    return std::unexpected(stopped());
  }
}

void SondoAudioEngine::preload(const kiv_core::LoadRequest& request) {
  requests_.post(request::Preload{request});
}

kiv_core::EngineResult SondoAudioEngine::play() {
  return post_or_stopped(request::Play{});
}
kiv_core::EngineResult SondoAudioEngine::pause() {
  return post_or_stopped(request::Pause{});
}
kiv_core::EngineResult SondoAudioEngine::stop() {
  return post_or_stopped(request::Stop{});
}
kiv_core::EngineResult SondoAudioEngine::seek(Frames position) {
  return post_or_stopped(request::Seek{position});
}

void SondoAudioEngine::set_track_enabled(TrackRole role, bool on) {
  shared_->mixer.with([&](Mixer& mixer) { mixer.enabled[role] = on; });
  requests_.post(request::SetTrackEnabled{role, on});
}

void SondoAudioEngine::set_volume(float level) {
  shared_->volume.store(kiv_shared::clamp_level(level), std::memory_order_relaxed);
  // The render threads apply it: what the devices hold is rewritten, so it is heard at once.
  shared_->rewrite_all();
}

void SondoAudioEngine::set_track_volume(TrackRole role, float level) {
  shared_->mixer.with([&](Mixer& mixer) { mixer.levels[role] = kiv_shared::clamp_level(level); });
  requests_.post(request::SetTrackVolume{role, level});
}

void SondoAudioEngine::set_song_level(float level) {
  requests_.post(request::SetSongLevel{level});
}

void SondoAudioEngine::set_preferred_device(std::optional<AudioDeviceId> device) {
  shared_->preferred.with([&](auto& preferred) { preferred = std::move(device); });
}

void SondoAudioEngine::set_playback_rate(float rate) {
  requests_.post(request::SetPlaybackRate{rate});
}

void SondoAudioEngine::set_guitar_removal(float amount) {
  requests_.post(request::SetGuitarRemoval{amount});
}

void SondoAudioEngine::set_stem_removal(Stem stem, float amount) {
  shared_->stem_removal.with([&](auto& removal) { removal[stem] = amount; });
  requests_.post(request::SetStemRemoval{stem, amount});
}

void SondoAudioEngine::set_stem_solo(Stem stem, bool on) {
  shared_->stem_solo.with([&](auto& solo) {
    if (on)
      solo.insert(stem);
    else
      solo.erase(stem);
  });
  requests_.post(request::SetStemSolo{stem, on});
}

void SondoAudioEngine::set_idle_sound(std::optional<std::filesystem::path> file, float level) {
  shared_->idle_level.store(kiv_shared::clamp_level(level), std::memory_order_relaxed);
  requests_.post(request::SetIdleSound{std::move(file)});
}

void SondoAudioEngine::set_idle_wanted(bool wanted) {
  shared_->idle_wanted.store(wanted, std::memory_order_relaxed);
}

void SondoAudioEngine::set_metronome(std::optional<kiv_shared::Metronome> metronome) {
  const auto words = kiv_shared::pack_metronome_settings(metronome);
  shared_->metronome_anchor.store(words.anchor, std::memory_order_relaxed);
  shared_->metronome_shape.store(words.shape, std::memory_order_relaxed);
  // Release: a render thread that sees the new settings word sees its anchor and shape.
  shared_->metronome.store(words.metronome, std::memory_order_release);
}

kiv_core::EngineStatus SondoAudioEngine::status() const {
  kiv_core::EngineStatus status;
  const std::int64_t now = shared_->now_ns();
  // The routing before the outputs: the worker shares new outputs before it says the routing they
  // mend is mended, so a routing read as mended comes with those outputs.
  status.routing = shared_->routing.get();
  status.position = song_position(*shared_);
  shared_->counters.with([&](const auto& list) {
    if (list.empty()) return;
    status.beats = list.front()->beats.load(std::memory_order_relaxed);
    status.bpm = list.front()->bpm();
  });
  status.underruns = shared_->closed_underruns.load(std::memory_order_relaxed);
  shared_->counters.with([&](const auto& list) {
    for (const auto& c : list) {
      status.underruns += c->underruns.load(std::memory_order_relaxed);
      // (A stream that stopped, or whose routing gives it nothing of the song, plays nothing: what
      // the mixer does to it does not matter, and the song is not heard there.)
      if (c->stopped() || c->plays_nothing.load(std::memory_order_relaxed)) continue;
      if (const auto level = c->outside(); !level.full())
        status.outside.push_back({c->label, level.muted, level.volume});
      status.outputs.push_back({c->label, AudioDeviceId{c->device_id}, c->device_name,
                                now >= c->sounds_from_ns.load(std::memory_order_relaxed)});
      status.server_held = status.server_held || c->held.load(std::memory_order_relaxed);
    }
  });
  status.server_lost = shared_->server_lost.load(std::memory_order_relaxed);
  if (shared_->host) {
    status.server_news = shared_->host->endpoint_changes().value_or(0);
    status.server_silent = shared_->host->known()->silent();
  }
  status.finished = shared_->counters.with([&](const auto& list) {
    if (list.empty()) return false;
    for (const auto& c : list) {
      // Acquire: seen set, the final `decoded` is seen too.
      if (!c->decoded_to_end.load(std::memory_order_acquire) || c->switching()) return false;
      // (An output that resamples leaves the last few frames, silence after the end, untaken.)
      if (c->played.load(std::memory_order_relaxed) + kResampleEndFrames < c->decoded.load(std::memory_order_relaxed))
        return false;
      // The last frame has been heard, not only handed to the device.
      if (now < c->end_heard_ns.load(std::memory_order_relaxed)) return false;
    }
    return true;
  });
  status.playing = shared_->playing.load(std::memory_order_relaxed);
  if (const auto lasts = shared_->song_lasts.load(std::memory_order_relaxed); lasts != kNoLength)
    status.duration = Frames{lasts};
  return status;
}

std::vector<std::string> SondoAudioEngine::take_faults() {
  return shared_->faults.with([](std::vector<std::string>& faults) { return std::exchange(faults, {}); });
}

std::optional<AudioDeviceId> SondoAudioEngine::take_lost_device() {
  auto id = shared_->lost.with([](LostInterface& lost) -> std::optional<std::string> {
    // While the worker asks whether the interface is still there, it is not handed out yet.
    if (lost.checking) return std::nullopt;
    return std::exchange(lost.id, std::nullopt);
  });
  if (!id) return std::nullopt;
  return AudioDeviceId{std::move(*id)};
}

std::vector<kiv_core::TrackFileChange> SondoAudioEngine::take_file_changes() {
  return shared_->file_changes.with([](auto& changes) { return std::exchange(changes, {}); });
}

void SondoAudioEngine::follow_cut_short(std::map<TrackRole, kiv_core::LoadRequest::CutShort> cut_short) {
  requests_.post(request::FollowCutShort{std::move(cut_short)});
}

std::optional<AudioDeviceId> SondoAudioEngine::take_device_back() {
  auto id = shared_->lost.with([](LostInterface& lost) { return std::exchange(lost.back, std::nullopt); });
  if (!id) return std::nullopt;
  return AudioDeviceId{std::move(*id)};
}

bool SondoAudioEngine::take_stream_lost() {
  return shared_->stream_lost.exchange(false, std::memory_order_acq_rel);
}

void SondoAudioEngine::halt() {
  // Everything the render threads read changes before the request goes, and what the devices hold
  // is rewritten: the outputs fall silent at once even while the worker is still busy with an
  // earlier request.
  shared_->playing.store(false, std::memory_order_relaxed);
  shared_->play_at_ns.store(kAtOnce, std::memory_order_relaxed);
  shared_->play_seq.fetch_add(1, std::memory_order_release);
  set_metronome(std::nullopt);
  shared_->idle_wanted.store(false, std::memory_order_relaxed);
  shared_->rewrite_all();
  requests_.post(request::Halt{});
}

bool SondoAudioEngine::set_loop(std::optional<std::pair<Frames, Frames>> region) {
  return requests_.post(request::SetLoop{region});
}

}  // namespace kiv_audio
