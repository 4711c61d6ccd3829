// The practice metronome's settings, as the transport keeps them and hands them to the audio
// engine, and their packed form.
//
// The engine front writes the settings as three 64-bit words into atomics that every render thread
// reads before each block: three plain words cross threads without a lock, and a render thread can
// tell a change by comparing them. Unpacking clamps every field, so whatever the words hold the
// synthesiser only ever sees settings in range. A metronome whose anchor is set is tied to the song
// position.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "shared/measures.hpp"

namespace kiv_shared {

enum class MetronomeMode : std::uint8_t { Traditional, Polyrhythm, Polymeter };

enum class ClickSound : std::uint8_t { Click, Woodblock, Beep, Cowbell };

// The tempo trainer: the tempo moves by `step_bpm` towards `target_bpm` every `every_bars` bars.
struct Ramp {
  float target_bpm = 120.0f;    // a whole number, 20..300
  float step_bpm = 1.0f;        // a whole number, 1..30
  std::uint8_t every_bars = 1;  // 1..32

  bool operator==(const Ramp&) const = default;
};

// The voices of a polyrhythm or polymeter: 2..4 voices of 1..16 pulses.
struct Voices {
  std::array<std::uint8_t, 4> pulses{3, 2, 0, 0};
  std::uint8_t len = 2;

  bool operator==(const Voices&) const = default;
};

struct Metronome {
  float bpm = 120.0f;              // 20..300
  std::uint8_t beats_per_bar = 4;  // 0..16
  float level = 1.0f;              // 0..1
  std::optional<Frames> anchor;    // pulses fall on anchor + k x period of the song position
  MetronomeMode mode = MetronomeMode::Traditional;
  std::uint8_t subdivision = 1;  // pulses per beat, 1..4
  bool accent_first = true;
  ClickSound sound = ClickSound::Click;
  std::optional<Ramp> ramp;
  Voices voices;

  bool operator==(const Metronome&) const = default;
};

// The three words as the engine's shared state holds them.
struct PackedMetronome {
  std::uint64_t metronome = 0;
  std::uint64_t anchor = ~std::uint64_t{0};
  std::uint64_t shape = 0;

  bool operator==(const PackedMetronome&) const = default;
};

// The words that mean "no metronome".
inline constexpr PackedMetronome kNoMetronome{};

PackedMetronome pack_metronome_settings(const std::optional<Metronome>& settings);
std::optional<Metronome> unpack_metronome_settings(const PackedMetronome& words);

}  // namespace kiv_shared
