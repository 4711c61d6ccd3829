/*
 * Plays a metronome by counting each layer down to its next pulse and mixing prerendered sounds
 * from one shared buffer. The constructor fills that buffer, and apply_metronome_settings turns
 * packed words into layers with a period and a countdown. run_clicks steps the layers frame by
 * frame and calls start_pulse when a countdown runs out, which picks the sound and, at a new bar,
 * may change the tempo. Settings have to be applied first, since run_clicks returns at once
 * without layers. Rendering and silent advancing share that loop, so both move the beat alike.
 */
#include "audio/click.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "shared/measures.hpp"

namespace kiv_audio {

using kiv_shared::Metronome;
using kiv_shared::MetronomeMode;

namespace {

// decay_s is the time constant of an exponential fall: 0.008 within a duration of 0.035 ends near
// e^-4.4, about 1% of the start.
struct SoundSet {
  double accent_hz, beat_hz;
  float duration_s, decay_s;
};

// start_pulse uses the numeric value of the sound setting as the index here, so the order of the
// rows matters.
constexpr SoundSet kSets[ClickSynth::kSounds] = {
    {1600.0, 1000.0, 0.035f, 0.008f},  // Click
    {2400.0, 1800.0, 0.025f, 0.005f},  // Woodblock
    {1320.0, 880.0, 0.060f, 0.030f},   // Beep
    {800.0, 540.0, 0.050f, 0.020f},    // Cowbell
};

// From 3 on the variants are pairs for layers 1 to 3, plain and then 1.6 times higher for the
// accent; start_pulse computes its index from this order. A beat of 1000 Hz gives layer 1 720 and
// 1152 Hz.
double variant_hz(const SoundSet& s, std::size_t variant) {
  const double b = s.beat_hz;
  switch (variant) {
    case 0:
      return s.accent_hz;
    case 1:
      return b;
    case 2:
      return 1.5 * b;
    case 3:
      return 0.72 * b;
    case 4:
      return 0.72 * 1.6 * b;
    case 5:
      return 1.34 * b;
    case 6:
      return 1.34 * 1.6 * b;
    case 7:
      return 0.55 * b;
    default:
      return 0.55 * 1.6 * b;
  }
}

// std::clamp would return a NaN unchanged, and every period derived from it would be NaN as well.
float clamp_bpm(float bpm) {
  return std::isnan(bpm) ? 20.0f : std::clamp(bpm, 20.0f, 300.0f);
}

// The remainder of a signed pulse number, never negative.
std::uint64_t modulo(std::int64_t n, std::uint64_t m) {
  const auto mm = static_cast<std::int64_t>(m);
  // The % operator keeps the sign of the dividend: -1 % 4 is -1, which becomes 3, the last place
  // in the bar before the anchor.
  const std::int64_t r = n % mm;
  return static_cast<std::uint64_t>(r < 0 ? r + mm : r);
}

}  // namespace

ClickSynth::ClickSynth(std::uint32_t sample_rate) : sample_rate_(sample_rate) {
  const double rate = static_cast<double>(sample_rate);
  // The sound rises linearly over half a millisecond, 24 samples at 48000 Hz; the minimum of 1
  // avoids a division by zero.
  const double attack = std::max(rate * 0.0005, 1.0);
  std::size_t total = 0;
  for (std::size_t s = 0; s < kSounds; ++s)
    total += kVariants * static_cast<std::size_t>(kSets[s].duration_s * static_cast<float>(sample_rate));
  click_samples_.reserve(total);
  for (std::size_t s = 0; s < kSounds; ++s) {
    const SoundSet& set = kSets[s];
    const auto length = static_cast<std::size_t>(set.duration_s * static_cast<float>(sample_rate));
    for (std::size_t v = 0; v < kVariants; ++v) {
      click_offsets_[v + kVariants * s] = click_samples_.size();
      const double f = variant_hz(set, v);
      for (std::size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / rate;
        click_samples_.push_back(static_cast<float>(std::sin(2.0 * std::numbers::pi * f * t) *
                                                    std::exp(-t / static_cast<double>(set.decay_s)) *
                                                    std::min(static_cast<double>(i) / attack, 1.0)));
      }
    }
  }
  // The closing offset lets the last sound's length be taken as a difference, like the others.
  click_offsets_.back() = click_samples_.size();
}

std::span<const float> ClickSynth::click(std::size_t index) const {
  if (index >= kVariants * kSounds) return {};
  return std::span(click_samples_)
      .subspan(click_offsets_[index], click_offsets_[index + 1] - click_offsets_[index]);
}

// Needs settings_ to be set. The integer division moves the tempo in whole steps: from 100 towards
// 120 by 5 every 4 bars, 9 bars give 9 / 4 = 2 steps, so 110.
float ClickSynth::ramp_tempo(std::uint64_t bars) const {
  const Metronome& m = *settings_;
  if (!m.ramp) return m.bpm;
  const float moved =
      m.ramp->step_bpm * static_cast<float>(bars / std::max<std::uint64_t>(m.ramp->every_bars, 1));
  const float target = m.ramp->target_bpm;
  const float tempo = target >= m.bpm ? std::min(m.bpm + moved, target) : std::max(m.bpm - moved, target);
  return clamp_bpm(tempo);
}

void ClickSynth::apply_metronome_settings(const kiv_shared::PackedMetronome& words) {
  if (words == last_packed_) return;
  // Must be read before last_packed_ is replaced, as it decides between re-tuning and a fresh
  // start.
  const bool was_running = last_packed_ != kiv_shared::kNoMetronome;
  last_packed_ = words;

  settings_ = kiv_shared::unpack_metronome_settings(words);
  if (!settings_) {
    layers_.fill(Layer{});
    layer_count_ = 0;
    bars_ = 0;
    beats_ = 0;
    level_ = 0.0f;
    anchored_ = false;
    return;
  }
  level_ = settings_->level;
  anchored_ = settings_->anchor.has_value() && settings_->mode == MetronomeMode::Traditional;
  anchor_ = static_cast<double>(settings_->anchor.value_or(kiv_shared::Frames{}).value);

  if (was_running) {
    // Re-tuned in place: the beat goes on at the new tempo, and a ramp keeps its progress.
    set_metronome_tempo(ramp_tempo(bars_));
    // From 60 to 120 bpm at 48000 Hz the beat shrinks from 48000 to 24000 frames; a countdown of
    // 40000 is cut to 24000, so no gap longer than the new period remains.
    for (std::size_t j = 0; j < layer_count_; ++j)
      layers_[j].countdown = std::min(std::max(layers_[j].countdown, 0.0), layers_[j].period);
  } else {
    layers_.fill(Layer{});  // countdowns at 0: the first click sounds at once
    bars_ = 0;
    beats_ = 0;
    pulse_counter_ = 0;
    set_metronome_tempo(ramp_tempo(0));
  }
}

void ClickSynth::set_metronome_tempo(float bpm) {
  if (!settings_) return;
  const Metronome& m = *settings_;
  bpm_ = clamp_bpm(bpm);
  // Frames per beat: 48000 × 60 / 120 = 24000. Only periods and pulse counts change below for the
  // layers in use; their countdowns and pulse numbers stay.
  const double beat = static_cast<double>(sample_rate_) * 60.0 / static_cast<double>(bpm_);
  std::size_t count = 0;
  switch (m.mode) {
    case MetronomeMode::Traditional:
      count = 1;
      layers_[0].period = beat / static_cast<double>(m.subdivision);
      layers_[0].pulse_count = std::uint64_t{std::max<std::uint8_t>(m.beats_per_bar, 1)} * m.subdivision;
      break;
    case MetronomeMode::Polyrhythm:
    case MetronomeMode::Polymeter:
      count = std::min<std::size_t>(m.voices.len, kMaxLayers);
      for (std::size_t j = 0; j < count; ++j) {
        // In a polyrhythm the layers share one bar length: 3 against 4 with a beat of 24000 gives
        // layer 1 a period of 72000 / 4 = 18000. In a polymeter they share the beat, and their
        // bars differ in length.
        const double pulses = static_cast<double>(m.voices.pulses[j]);
        layers_[j].period = m.mode == MetronomeMode::Polyrhythm
                                ? beat * static_cast<double>(m.voices.pulses[0]) / pulses
                                : beat;
        layers_[j].pulse_count = m.voices.pulses[j];
      }
      break;
  }
  for (std::size_t j = count; j < kMaxLayers; ++j) layers_[j] = Layer{};
  layer_count_ = count;
}

void ClickSynth::start_pulse(std::size_t j) {
  const Metronome& m = *settings_;
  Layer& layer = layers_[j];
  const std::uint64_t count = std::max<std::uint64_t>(layer.pulse_count, 1);

  // Layer 0 alone counts bars, on the first pulse of the next one; the test for pulse_index > 0
  // keeps the very first pulse from counting as a finished bar.
  if (j == 0 && layer.pulse_index > 0 && layer.pulse_index % count == 0) {
    // A new bar: the tempo trainer may step.
    const std::uint64_t n = bars_++;
    if (m.ramp) {
      const float before = ramp_tempo(n), after = ramp_tempo(n + 1);
      // Between steps and at the target both tempos agree and nothing is re-tuned. A change is
      // made before the period is added below, so the new bar's first gap already has the new
      // length.
      if (std::fabs(after - before) > 0x1p-23f) {
        set_metronome_tempo(after);
        for (std::size_t k = 0; k < layer_count_; ++k)
          layers_[k].countdown = std::min(layers_[k].countdown, layers_[k].period);
      }
    }
  }

  bool beat = true;
  if (m.mode == MetronomeMode::Traditional) {
    // Anchored, pulses are numbered from the anchor, so beats and subdivisions fall on the song's
    // own grid wherever playback started.
    const std::int64_t number = anchored_ ? pulse_counter_ : static_cast<std::int64_t>(layer.pulse_index);
    // With 4 beats and a subdivision of 2, count is 8: pulse 3 is a subdivision, 2 a beat and 8
    // the first beat of a bar.
    beat = modulo(number, std::max<std::uint8_t>(m.subdivision, 1)) == 0;
    if (!beat) {
      layer.variant = 2;
      layer.gain = 0.5f;
    } else {
      const bool accent = m.accent_first && m.beats_per_bar > 1 && modulo(number, count) == 0;
      layer.variant = accent ? 0 : 1;
      layer.gain = 1.0f;
    }
  } else {
    const bool accent = m.accent_first && layer.pulse_count > 1 && layer.pulse_index % count == 0;
    // Layer 2 gets 5, or 6 when accented, matching the pairs in variant_hz.
    layer.variant = j == 0 ? (accent ? 0 : 1) : 2 * j + 1 + (accent ? 1 : 0);
    layer.gain = 1.0f;
  }
  layer.variant += kVariants * static_cast<std::size_t>(m.sound);

  layer.playing = true;
  layer.sample_index = 0;
  layer.pulse_index += 1;
  // Adding instead of assigning keeps the fraction left over: a period of 2.5 starts pulses at
  // frames 0, 3 and 5, so the tempo does not drift.
  layer.countdown += layer.period;
  if (j == 0) {
    pulse_counter_ += 1;
    if (beat) beats_ += 1;
  }
}

// The values follow the member order of State. The sound buffer and its offsets are left out
// because they stay fixed after construction.
ClickSynth::State ClickSynth::state() const {
  return State{layers_, layer_count_, anchored_, anchor_, settings_, last_packed_,
               bars_,   beats_,       pulse_counter_, level_, bpm_};
}

void ClickSynth::restore(const State& s) {
  layers_ = s.layers;
  layer_count_ = s.layer_count;
  anchored_ = s.anchored;
  anchor_ = s.anchor;
  settings_ = s.settings;
  last_packed_ = s.last_packed;
  bars_ = s.bars;
  beats_ = s.beats;
  pulse_counter_ = s.pulse_counter;
  level_ = s.level;
  bpm_ = s.bpm;
}

void ClickSynth::render_clicks(std::span<float> out, std::size_t channels, float gain,
                               const ClickTransport& transport) {
  if (channels == 0) return;
  run_clicks<true>(out, out.size() / channels, channels, gain, transport);
}

// One channel passes the zero check in run_clicks, and the empty span is not written to without
// sound.
void ClickSynth::advance_clicks(std::size_t frames, const ClickTransport& transport) {
  run_clicks<false>({}, frames, 1, 0.0f, transport);
}

template <bool Sound>
void ClickSynth::run_clicks(std::span<float> out, std::size_t frames, std::size_t channels, float gain,
                            const ClickTransport& transport) {
  // Written as a negated comparison so that a NaN period is refused too.
  if (channels == 0 || layer_count_ == 0 || !(layers_[0].period > 0.0)) return;
  double advance = 1.0;
  if (anchored_) {
    if (!transport.playing) {
      for (Layer& l : layers_) l.playing = false;
      return;
    }
    // The next pulse of the song's grid anchor + k × period, and how far away it is.
    const double period = layers_[0].period;
    // With anchor 1000, period 24000 and position 30000, g is about 1.21, so pulse 2 is next, at
    // 49000, and the countdown is 19000.
    const double g = (transport.position - anchor_) / period;
    const double k = std::floor(g);
    const bool on_pulse = g == k;
    const double next = on_pulse ? k : k + 1.0;
    pulse_counter_ = kiv_shared::saturating_i64(next);
    // period × (1 − (g − k)), taken as the distance from the position to the pulse's own frame:
    // the same span, without the rounding of g's fraction, so a pulse on a whole frame is due on
    // exactly that frame.
    layers_[0].countdown = on_pulse ? 0.0 : std::max((anchor_ + next * period) - transport.position, 0.0);
    // The anchored countdown is in song frames: at speed 0.5 those 19000 last 38000 output frames.
    // A negative speed counts as 0.
    advance = std::max(static_cast<double>(transport.speed), 0.0);
  }

  const float* clicks = click_samples_.data();
  for (std::size_t i = 0; i < frames; ++i) {
    // Layer 0 goes first, so a tempo step at its new bar already applies to the other layers due
    // in the same frame.
    for (std::size_t j = 0; j < layer_count_; ++j)
      if (layers_[j].countdown <= 0.0 && settings_) start_pulse(j);
    for (std::size_t j = 0; j < layer_count_; ++j) layers_[j].countdown -= advance;

    float sum = 0.0f;
    for (std::size_t j = 0; j < layer_count_; ++j) {
      Layer& l = layers_[j];
      if (!l.playing) continue;
      const std::size_t begin = click_offsets_[l.variant], length = click_offsets_[l.variant + 1] - begin;
      if (l.sample_index < length) sum += l.gain * clicks[begin + l.sample_index];
      // Also moves on without sound, so a click begun in a silent run continues from the right
      // sample.
      if (++l.sample_index >= length) l.playing = false;
    }
    if (Sound && sum != 0.0f) {
      const float v = gain * level_ * sum;
      out[i * channels] += v;
      if (channels >= 2) out[i * channels + 1] += v;
    }
  }
}

}  // namespace kiv_audio
