/*
 * Checks how metronome settings are packed into three words (metronome, anchor and shape) and
 * unpacked again. Some tests pin the bit positions, others send settings through both functions
 * and compare, and the last one feeds hand-made words to the unpacker. Values out of range come
 * back clamped rather than refused; what makes a set of words unpack to nothing here is a clear
 * bit 48 in the metronome word.
 */
#include "shared/metronome.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace kiv_shared;

namespace {

// Builds a polyrhythm with one voice per pulse count; at most four fit. Unused slots are zeroed
// because unpacking gives zeros there, and the round-trip test compares whole values.
Metronome polyrhythm(std::initializer_list<std::uint8_t> pulses) {
  Metronome m;
  m.mode = MetronomeMode::Polyrhythm;
  m.voices.len = static_cast<std::uint8_t>(pulses.size());
  m.voices.pulses = {0, 0, 0, 0};
  std::size_t i = 0;
  for (auto p : pulses) m.voices.pulses[i++] = p;
  return m;
}

}  // namespace

TEST(MetronomeWords, NoSettingsIsTheAgreedPattern) {
  const auto words = pack_metronome_settings(std::nullopt);
  EXPECT_EQ(words.metronome, 0u);
  // With nothing set the anchor word is all ones. A real anchor of that value comes back one lower
  // in the clamping test, so the two stay apart.
  EXPECT_EQ(words.anchor, ~std::uint64_t{0});
  EXPECT_EQ(words.shape, 0u);
  EXPECT_FALSE(unpack_metronome_settings(words).has_value());
  // Only the "set" bit says whether a metronome is set.
  EXPECT_FALSE(unpack_metronome_settings({0x0000'FFFF'FFFF'FFFFull, 5, 0x7FF}).has_value());
}

TEST(MetronomeWords, FieldsLandInTheirBits) {
  Metronome m;
  m.bpm = 96.5f;
  m.beats_per_bar = 7;
  m.level = 0.5f;
  m.anchor = Frames{123456789u};
  m.mode = MetronomeMode::Polymeter;
  m.subdivision = 3;
  m.accent_first = true;
  m.sound = ClickSound::Cowbell;
  m.voices = Voices{{5, 4, 3, 16}, 4};
  m.ramp = Ramp{140.0f, 5.0f, 2};
  const auto w = pack_metronome_settings(m);

  // The tempo is stored as the raw bits of its float, so it comes back exactly, with no scaling.
  EXPECT_EQ(w.metronome & 0xFFFF'FFFF, std::bit_cast<std::uint32_t>(96.5f));
  EXPECT_EQ((w.metronome >> 32) & 0xFF, 7u);
  EXPECT_EQ((w.metronome >> 40) & 0xFF, 128u);  // 0.5 × 255 = 127.5 rounds away from zero
  // Once tempo, beats and level are shifted out only the set bit is left, so this also shows that
  // the bits above 48 are zero.
  EXPECT_EQ(w.metronome >> 48, 1u);
  EXPECT_EQ(w.anchor, 123456789u);
  // From bit 0: mode in 3 bits (Polymeter is 2), subdivision in 3, accent in 1, sound in 3
  // (Cowbell is 3), four voices of 5 bits each from bit 10, then the ramp's target from bit 30,
  // step from 39 and bar count from 45. A voice needs 5 bits because 16 is a legal count.
  EXPECT_EQ(w.shape, 2u | 3u << 3 | 1u << 6 | 3u << 7 | 5u << 10 | 4u << 15 | 3u << 20 | 16u << 25 |
                         std::uint64_t{140} << 30 | std::uint64_t{5} << 39 | std::uint64_t{2} << 45);
}

TEST(MetronomeWords, InRangeSettingsRoundTripAndCanonicalWordsRepackBitExactly) {
  Metronome plain;
  // The level has 8 bits, so only multiples of 1/255 can come back equal. 200/255 is stored as
  // 200, whereas 0.5 would be stored as 128 and come back as about 0.502.
  plain.level = 200.0f / 255.0f;
  Metronome anchored = plain;
  anchored.anchor = Frames{48000u * 60u};
  anchored.subdivision = 4;
  anchored.sound = ClickSound::Beep;
  anchored.accent_first = false;
  Metronome ramped = plain;
  // The step of 30, the 32 bars and the tempo of 300 sit on their upper limits, which must be kept
  // unchanged. The target is below the starting tempo, so a falling ramp has to survive too.
  ramped.ramp = Ramp{60.0f, 30.0f, 32};
  ramped.bpm = 300.0f;
  Metronome three = polyrhythm({7, 5, 3});
  three.level = 1.0f;
  Metronome meter = polyrhythm({1, 16});
  meter.mode = MetronomeMode::Polymeter;
  meter.level = 0.0f;
  meter.sound = ClickSound::Woodblock;

  for (const Metronome& m : {plain, anchored, ramped, three, meter}) {
    const auto words = pack_metronome_settings(m);
    const auto back = unpack_metronome_settings(words);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
    EXPECT_EQ(pack_metronome_settings(back), words);
  }
}

TEST(MetronomeWords, UnpackingClampsEveryField) {
  struct Case {
    const char* what;
    Metronome in;
    void (*expect)(const Metronome&);
  };
  // Changes one thing in a default Metronome, so each row differs from the defaults only in what
  // it tests.
  auto with = [](auto change) {
    Metronome m;
    change(m);
    return m;
  };
  const Case cases[] = {
      {"bpm 10 plays at 20", with([](Metronome& m) { m.bpm = 10.0f; }),
       [](const Metronome& m) { EXPECT_EQ(m.bpm, 20.0f); }},
      {"bpm 400 plays at 300", with([](Metronome& m) { m.bpm = 400.0f; }),
       [](const Metronome& m) { EXPECT_EQ(m.bpm, 300.0f); }},
      {"bpm not a number plays at 20", with([](Metronome& m) { m.bpm = std::nanf(""); }),
       [](const Metronome& m) { EXPECT_EQ(m.bpm, 20.0f); }},
      {"beats per bar at most 16", with([](Metronome& m) { m.beats_per_bar = 40; }),
       [](const Metronome& m) { EXPECT_EQ(m.beats_per_bar, 16); }},
      {"level above 1", with([](Metronome& m) { m.level = 3.0f; }),
       [](const Metronome& m) { EXPECT_EQ(m.level, 1.0f); }},
      {"level below 0", with([](Metronome& m) { m.level = -1.0f; }),
       [](const Metronome& m) { EXPECT_EQ(m.level, 0.0f); }},
      {"subdivision 0 becomes 1", with([](Metronome& m) { m.subdivision = 0; }),
       [](const Metronome& m) { EXPECT_EQ(m.subdivision, 1); }},
      {"subdivision 6 becomes 4", with([](Metronome& m) { m.subdivision = 6; }),
       [](const Metronome& m) { EXPECT_EQ(m.subdivision, 4); }},
      {"traditional carries the default voices", with([](Metronome& m) {
         m.voices = Voices{{9, 9, 9, 9}, 4};
       }),
       [](const Metronome& m) {
         // Voices set while the mode is left at its default are not kept: four nines come back as
         // 3 and 2 with length 2.
         EXPECT_EQ(m.voices, (Voices{{3, 2, 0, 0}, 2}));
       }},
      {"ramp fields", with([](Metronome& m) {
         m.ramp = Ramp{400.0f, 0.2f, 50};
       }),
       [](const Metronome& m) {
         ASSERT_TRUE(m.ramp);
         EXPECT_EQ(m.ramp->target_bpm, 300.0f);
         EXPECT_EQ(m.ramp->step_bpm, 1.0f);  // a step that rounds to 0 is written as 1
         EXPECT_EQ(m.ramp->every_bars, 32);
       }},
      {"ramp every 0 bars", with([](Metronome& m) {
         m.ramp = Ramp{100.0f, 40.0f, 0};
       }),
       [](const Metronome& m) {
         ASSERT_TRUE(m.ramp);
         EXPECT_EQ(m.ramp->step_bpm, 30.0f);
         EXPECT_EQ(m.ramp->every_bars, 1);
       }},
      {"anchor at the top of the range", with([](Metronome& m) { m.anchor = Frames{~std::uint64_t{0}}; }),
       [](const Metronome& m) { EXPECT_EQ(m.anchor, Frames{~std::uint64_t{0} - 1}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row goes through both functions, so the table fixes their combined result and not which
    // of the two does the clamping.
    const auto m = unpack_metronome_settings(pack_metronome_settings(c.in));
    ASSERT_TRUE(m);
    c.expect(*m);
  }
}

TEST(MetronomeWords, RawWordsOutsideTheRangesAreClamped) {
  // The set bit and a valid tempo of 120. Beats and level stay zero, as the checks below do not
  // read them.
  const std::uint64_t set = std::uint64_t{1} << 48 | std::bit_cast<std::uint32_t>(120.0f);
  // Missing voices are treated by position. Without voice 1 the defaults are used; without voice 2
  // a later voice is dropped, so 9, 0, 5 gives 9, 2; a missing voice 3 before a voice 4 becomes 1,
  // so 31, 20, 0, 3 gives 16, 16, 1, 3.
  struct Case {
    std::uint64_t shape;
    MetronomeMode mode;
    ClickSound sound;
    Voices voices;
  } cases[] = {
      // mode code 5 is Traditional; sound code 6 is Click
      {5u | 6u << 7, MetronomeMode::Traditional, ClickSound::Click, {{3, 2, 0, 0}, 2}},
      // voice 1 absent: the default voices
      {1u | 0u << 10 | 7u << 15, MetronomeMode::Polyrhythm, ClickSound::Click, {{3, 2, 0, 0}, 2}},
      // voice 2 absent: {voice 1, 2}
      {1u | 9u << 10 | 5u << 20, MetronomeMode::Polyrhythm, ClickSound::Click, {{9, 2, 0, 0}, 2}},
      // counts above 16 are 16; the length is set by the last voice present
      {2u | 31u << 10 | 20u << 15 | 3u << 25,
       MetronomeMode::Polymeter,
       ClickSound::Click,
       {{16, 16, 1, 3}, 4}},
      {2u | 4u << 10 | 3u << 15 | 2u << 20 | 3u << 7,
       MetronomeMode::Polymeter,
       ClickSound::Cowbell,
       {{4, 3, 2, 0}, 3}},
  };
  for (const auto& c : cases) {
    const auto m = unpack_metronome_settings({set, ~std::uint64_t{0}, c.shape});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->mode, c.mode) << c.shape;
    EXPECT_EQ(m->sound, c.sound) << c.shape;
    EXPECT_EQ(m->voices, c.voices) << c.shape;
    // The bits from 30 up are zero in each shape above, which means no ramp.
    EXPECT_FALSE(m->ramp) << c.shape;
  }
}
