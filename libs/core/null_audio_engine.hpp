// The silent audio engine: plays nothing and opens no device. It only remembers a play position
// and whether it is playing, so the transport runs on it without audio hardware: commands succeed,
// but the position never advances and a song never finishes. A test engine derives from it and
// overrides only the calls it watches.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/audio_engine.hpp"

namespace kiv_core {

class NullAudioEngine : public AudioEngine {
 public:
  // "NullAudioEngine { playing: false, position: 0 }"
  std::string debug_form() const override;
  // "none"
  std::string name() const override;

  // Ignores the request: no duration, no warnings, no separated parts, no device, 48000 Hz.
  std::expected<LoadedSong, EngineError> load_song(const LoadRequest& request) override;
  void preload(const LoadRequest&) override {}

  EngineResult play() override;
  EngineResult pause() override;
  EngineResult stop() override;
  EngineResult seek(Frames position) override;

  void set_track_enabled(TrackRole, bool) override {}
  void set_volume(float) override {}
  void set_track_volume(TrackRole, float) override {}
  void set_song_level(float) override {}
  void set_preferred_device(std::optional<AudioDeviceId>) override {}
  void set_playback_rate(float) override {}
  void set_guitar_removal(float) override {}
  void set_stem_removal(Stem, float) override {}
  void set_stem_solo(Stem, bool) override {}
  void set_idle_sound(std::optional<std::filesystem::path>, float) override {}
  void set_idle_wanted(bool) override {}
  void set_metronome(std::optional<Metronome>) override {}

  EngineStatus status() const override;
  std::vector<std::string> take_faults() override { return {}; }
  std::optional<AudioDeviceId> take_lost_device() override { return std::nullopt; }
  bool take_stream_lost() override { return false; }
  std::optional<AudioDeviceId> take_device_back() override { return std::nullopt; }

  // Not playing; the position is kept.
  void halt() override;
  // False: this engine never wraps a practice loop itself, so the transport loops by seeking.
  bool set_loop(std::optional<std::pair<Frames, Frames>>) override { return false; }

 private:
  // Each read and written whole; no ordering between the two is promised or needed.
  std::atomic<std::uint64_t> position_{0};
  std::atomic<bool> playing_{false};
};

}  // namespace kiv_core
