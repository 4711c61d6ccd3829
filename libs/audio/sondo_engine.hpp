// The real audio engine: a thin front over the audio worker "kiv-audio" and the output streams.
//
// Each operation writes a setting the render threads read at once into an atomic of `Shared`,
// records a setting later loads start from under one of its short locks, or posts a request for the
// worker, as fixed per operation. Only `load_song` waits for the worker; `status` and the take
// operations are answered from `Shared` and the stream counters.
//
// Any thread, all at once: the IPC commands, the MIDI callback, the transport ticker, the runtime's
// workers. The front holds no lock of its own and never holds two of `Shared`'s at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/engine_shared.hpp"
#include "audio/request_channel.hpp"
#include "audio/sondo_backend.hpp"
#include "core/audio_engine.hpp"
#include "sondo/host.hpp"

namespace kiv_audio {

struct EngineOptions {
  // The device host the engine plays through; null: the program's PulseAudio host.
  std::shared_ptr<sondo::Host> host;
  // The longest one step of the worker's calls on the sound server may take (a song load's device
  // listing and stream opening, a reopening, the check of a failed stream's interface).
  std::chrono::milliseconds platform_bound = kPlatformBound;
  // How much later than the streams could change it a change is timed for, so that every stream's
  // render thread has woken to make it: play, pause, seeks and level changes are heard this long
  // after the device's own reach. None: the device host's own (sondo::Host::change_margin).
  std::optional<std::chrono::microseconds> switch_margin = std::nullopt;
  // The outputs after the first keep in step with it (a control run of a measurement turns it off).
  bool keep_in_step = true;
};

class SondoAudioEngine final : public kiv_core::AudioEngine {
 public:
  SondoAudioEngine(RequestSender requests, std::shared_ptr<Shared> shared, std::optional<std::thread> worker);
  SondoAudioEngine(const SondoAudioEngine&) = delete;
  SondoAudioEngine& operator=(const SondoAudioEngine&) = delete;
  // Posts Shutdown and waits for the worker, whose outputs close before this returns.
  ~SondoAudioEngine() override;

  std::string debug_form() const override;
  std::string name() const override { return "sondo"; }

  std::expected<kiv_core::LoadedSong, kiv_core::EngineError> load_song(
      const kiv_core::LoadRequest& request) override;
  void preload(const kiv_core::LoadRequest& request) override;

  kiv_core::EngineResult play() override;
  kiv_core::EngineResult pause() override;
  kiv_core::EngineResult stop() override;
  kiv_core::EngineResult seek(Frames position) override;

  void set_track_enabled(TrackRole role, bool on) override;
  void set_volume(float level) override;
  void set_track_volume(TrackRole role, float level) override;
  void set_song_level(float level) override;
  void set_preferred_device(std::optional<AudioDeviceId> device) override;
  void set_playback_rate(float rate) override;
  void set_guitar_removal(float amount) override;
  void set_stem_removal(Stem stem, float amount) override;
  void set_stem_solo(Stem stem, bool on) override;
  void set_idle_sound(std::optional<std::filesystem::path> file, float level) override;
  void set_idle_wanted(bool wanted) override;
  void set_metronome(std::optional<kiv_shared::Metronome> metronome) override;

  kiv_core::EngineStatus status() const override;
  std::vector<std::string> take_faults() override;
  std::optional<AudioDeviceId> take_lost_device() override;
  bool take_stream_lost() override;
  std::optional<AudioDeviceId> take_device_back() override;
  std::vector<kiv_core::TrackFileChange> take_file_changes() override;
  void follow_cut_short(std::map<TrackRole, kiv_core::LoadRequest::CutShort> cut_short) override;

  void halt() override;
  bool set_loop(std::optional<std::pair<Frames, Frames>> region) override;

  // The state the worker and the render threads share with the front, for diagnostics and tests.
  const Shared& shared_state() const { return *shared_; }

 private:
  kiv_core::EngineResult post_or_stopped(EngineRequest request);

  RequestSender requests_;
  std::shared_ptr<Shared> shared_;
  mutable std::mutex worker_mutex_;
  std::optional<std::thread> worker_;
};

// Starts the worker thread "kiv-audio" and answers the engine. When the thread cannot be started the
// fault "the audio worker could not be started" is queued and the engine answers Stopped.
std::shared_ptr<SondoAudioEngine> start_audio_engine(EngineOptions options = {});

}  // namespace kiv_audio
