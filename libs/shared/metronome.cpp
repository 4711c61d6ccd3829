/*
 * Packs metronome settings into three words and rebuilds them. The first word holds the raw tempo
 * bits, beats per bar, level and a set bit, the second the anchor, the third the remaining
 * settings as small bit fields. Packing mostly limits values to what their fields hold and
 * unpacking applies the musical ranges, so a round trip can change a value. Shifts and widths must
 * match in both functions.
 */
#include "shared/metronome.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kiv_shared {

namespace {

// Sits just above the level byte, so the word is non-zero even when tempo, beats and level are all
// 0.
constexpr std::uint64_t kSetBit = std::uint64_t{1} << 48;
// All ones marks a missing anchor, so a real one stops just below.
constexpr std::uint64_t kLargestAnchor = ~std::uint64_t{0} - 1;

std::uint64_t bits(std::uint64_t word, unsigned shift, unsigned width) {
  // The width must stay below 64, as a shift by 64 is undefined.
  return (word >> shift) & ((std::uint64_t{1} << width) - 1);
}

// A float rounded to the nearest whole number (halves away from zero), limited to 0..most; not a
// number counts as 0.
std::uint64_t rounded_field(float value, std::uint64_t most) {
  if (std::isnan(value) || value <= 0.0f) return 0;
  const double r = std::round(static_cast<double>(value));
  if (r >= static_cast<double>(most)) return most;
  return static_cast<std::uint64_t>(r);
}

float clamp_bpm(float bpm) {
  // std::clamp would hand a NaN back unchanged.
  if (std::isnan(bpm)) return 20.0f;
  return std::clamp(bpm, 20.0f, 300.0f);
}

}  // namespace

PackedMetronome pack_metronome_settings(const std::optional<Metronome>& settings) {
  if (!settings) return kNoMetronome;
  const Metronome& m = *settings;
  PackedMetronome words;

  const float level = std::isnan(m.level) ? 0.0f : std::clamp(m.level, 0.0f, 1.0f);
  // 0.5 gives 127.5, rounds to 128 and reads back as about 0.502.
  const auto level_byte = static_cast<std::uint64_t>(std::lround(level * 255.0f));
  words.metronome = std::uint64_t{std::bit_cast<std::uint32_t>(m.bpm)} |
                    (std::uint64_t{m.beats_per_bar} << 32) | (level_byte << 40) | kSetBit;

  words.anchor = m.anchor ? std::min(m.anchor->value, kLargestAnchor) : ~std::uint64_t{0};

  std::uint64_t shape = static_cast<std::uint64_t>(m.mode) & 7;
  // A value above 7 would spill into the accent bit.
  shape |= std::uint64_t{std::min<std::uint8_t>(m.subdivision, 7)} << 3;
  shape |= std::uint64_t{m.accent_first} << 6;
  shape |= (static_cast<std::uint64_t>(m.sound) & 7) << 7;
  const unsigned used = std::min<unsigned>(m.voices.len, 4);
  // Five bits a voice from bit 10, ending just below the ramp target at bit 30. Unused slots stay
  // 0, which is how unpacking finds the length.
  for (unsigned i = 0; i < used; ++i)
    shape |= std::uint64_t{std::min<std::uint8_t>(m.voices.pulses[i], 31)} << (10 + 5 * i);
  if (m.ramp) {
    const std::uint64_t target = rounded_field(m.ramp->target_bpm, 511);
    // A zero target reads back as no ramp, so the whole ramp is left out.
    if (target != 0) {
      const std::uint64_t step = std::max<std::uint64_t>(rounded_field(m.ramp->step_bpm, 63), 1);
      shape |= target << 30;
      shape |= step << 39;
      shape |= std::uint64_t{std::min<std::uint8_t>(m.ramp->every_bars, 63)} << 45;
    }
  }
  words.shape = shape;
  return words;
}

std::optional<Metronome> unpack_metronome_settings(const PackedMetronome& words) {
  if ((words.metronome & kSetBit) == 0) return std::nullopt;
  Metronome m;
  m.bpm = clamp_bpm(std::bit_cast<float>(static_cast<std::uint32_t>(bits(words.metronome, 0, 32))));
  m.beats_per_bar = static_cast<std::uint8_t>(std::min<std::uint64_t>(bits(words.metronome, 32, 8), 16));
  m.level = std::min(static_cast<float>(bits(words.metronome, 40, 8)) / 255.0f, 1.0f);
  m.anchor = words.anchor == ~std::uint64_t{0} ? std::nullopt : std::optional<Frames>(Frames{words.anchor});

  const std::uint64_t shape = words.shape;
  switch (bits(shape, 0, 3)) {
    case 1:
      m.mode = MetronomeMode::Polyrhythm;
      break;
    case 2:
      m.mode = MetronomeMode::Polymeter;
      break;
    default:
      m.mode = MetronomeMode::Traditional;
      break;
  }
  m.subdivision = static_cast<std::uint8_t>(std::clamp<std::uint64_t>(bits(shape, 3, 3), 1, 4));
  m.accent_first = bits(shape, 6, 1) != 0;
  const std::uint64_t sound = bits(shape, 7, 3);
  m.sound = sound <= 3 ? static_cast<ClickSound>(sound) : ClickSound::Click;

  m.voices = Voices{};
  // Traditional mode ignores any packed pulses and keeps the default voices.
  if (m.mode != MetronomeMode::Traditional) {
    std::array<std::uint64_t, 4> p{};
    for (unsigned i = 0; i < 4; ++i) p[i] = bits(shape, 10 + 5 * i, 5);
    if (p[0] != 0 && p[1] != 0) {
      // The last non-zero slot sets the length and a gap before it becomes 1: 3, 2, 0, 5 reads as
      // 3, 2, 1, 5.
      const unsigned len = p[3] != 0 ? 4 : p[2] != 0 ? 3 : 2;
      m.voices.len = static_cast<std::uint8_t>(len);
      for (unsigned i = 0; i < 4; ++i)
        m.voices.pulses[i] = i < len ? static_cast<std::uint8_t>(std::clamp<std::uint64_t>(p[i], 1, 16)) : 0;
    } else if (p[0] != 0) {
      // A lone first voice is paired with one of 2 pulses, keeping at least two voices.
      m.voices.pulses = {static_cast<std::uint8_t>(std::min<std::uint64_t>(p[0], 16)), 2, 0, 0};
      m.voices.len = 2;
    }
  }

  if (const std::uint64_t target = bits(shape, 30, 9); target != 0) {
    Ramp r;
    r.target_bpm = static_cast<float>(std::clamp<std::uint64_t>(target, 20, 300));
    r.step_bpm = static_cast<float>(std::clamp<std::uint64_t>(bits(shape, 39, 6), 1, 30));
    r.every_bars = static_cast<std::uint8_t>(std::clamp<std::uint64_t>(bits(shape, 45, 6), 1, 32));
    m.ramp = r;
  }
  return m;
}

}  // namespace kiv_shared
