// The practice metronome's sound, made on an output stream's render thread.
//
// `ClickSynth` holds the click sounds, rendered when the stream opens, and up to four pulse layers
// (one for the plain metronome, one per voice of a polyrhythm or polymeter). Before every block the
// data callback hands it the three packed settings words; a change is applied in place without
// losing the beat. With an anchor the pulses fall on the song's own frames and follow its speed.
//
// Render thread only: nothing here locks, allocates or logs after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shared/metronome.hpp"

namespace kiv_audio {

// What the data callback knows of the song for this block.
struct ClickTransport {
  bool playing = false;
  double position = 0.0;  // song frames at the block's first frame
  float speed = 1.0f;     // song frames per output frame
};

class ClickSynth {
 public:
  static constexpr std::size_t kVariants = 9;
  static constexpr std::size_t kSounds = 4;
  static constexpr std::size_t kMaxLayers = 4;

  // Renders the 36 click sounds; no metronome is set.
  explicit ClickSynth(std::uint32_t sample_rate);

  void apply_metronome_settings(const kiv_shared::PackedMetronome& words);
  // Re-tunes the layers to a tempo, keeping their phase; clamped to 20..300 (not a number: 20).
  void set_metronome_tempo(float bpm);
  // Adds this block's clicks to `out` (interleaved, `channels` per frame) on its first two channels;
  // `gain` is the master volume.
  void render_clicks(std::span<float> out, std::size_t channels, float gain, const ClickTransport& transport);
  // Runs `frames` frames of the metronome without sound: where a block already rendered is rendered
  // again from a saved state, the beat goes on as if it had been heard.
  void advance_clicks(std::size_t frames, const ClickTransport& transport);

  // Read by the data callback after each block.
  std::uint64_t beats() const { return beats_; }
  float bpm() const { return bpm_; }
  std::uint64_t bars() const { return bars_; }
  std::size_t layer_count() const { return layer_count_; }
  const std::optional<kiv_shared::Metronome>& settings() const { return settings_; }
  // Click sound `variant + 9 × sound`: 0 accent, 1 beat, 2 subdivision, then voices 2 to 4, each
  // plain and accented.
  std::span<const float> click(std::size_t index) const;

 public:
  struct Layer {
    bool playing = false;
    std::size_t sample_index = 0;
    double period = 0.0;
    double countdown = 0.0;
    std::uint64_t pulse_index = 0;
    std::uint64_t pulse_count = 1;
    std::size_t variant = 0;  // index into the click sounds
    float gain = 1.0f;
  };

  // Everything a block changes, to go back to (a rewrite of queued audio). Copying it allocates
  // nothing.
  struct State {
    std::array<Layer, kMaxLayers> layers{};
    std::size_t layer_count = 0;
    bool anchored = false;
    double anchor = 0.0;
    std::optional<kiv_shared::Metronome> settings;
    kiv_shared::PackedMetronome last_packed = kiv_shared::kNoMetronome;
    std::uint64_t bars = 0;
    std::uint64_t beats = 0;
    std::int64_t pulse_counter = 0;
    float level = 0.0f;
    float bpm = 0.0f;
  };
  State state() const;
  void restore(const State& state);

 private:
  float ramp_tempo(std::uint64_t bars) const;
  void start_pulse(std::size_t layer);
  template <bool Sound>
  void run_clicks(std::span<float> out, std::size_t frames, std::size_t channels, float gain,
                  const ClickTransport& transport);

  std::uint32_t sample_rate_;
  std::vector<float> click_samples_;  // all 36 sounds, one after another
  std::array<std::size_t, kVariants * kSounds + 1> click_offsets_{};

  std::array<Layer, kMaxLayers> layers_{};
  std::size_t layer_count_ = 0;
  bool anchored_ = false;
  double anchor_ = 0.0;
  std::optional<kiv_shared::Metronome> settings_;
  kiv_shared::PackedMetronome last_packed_ = kiv_shared::kNoMetronome;
  std::uint64_t bars_ = 0;
  std::uint64_t beats_ = 0;
  std::int64_t pulse_counter_ = 0;  // layer 0's pulse number; relative to the anchor when anchored
  float level_ = 0.0f;
  float bpm_ = 0.0f;
};

}  // namespace kiv_audio
