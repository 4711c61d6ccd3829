/*
 * Checks the click synthesizer against output worked out by hand. A test packs a Metronome,
 * applies it to a ClickSynth and renders blocks through render; place then lays the synth's own
 * clicks at the expected frames of a second buffer, and expect_same compares the two. Because the
 * reference clicks come from the synth itself, these comparisons judge timing, choice of click and
 * gain, while the first test looks at the sounds themselves. Other tests read the beat count,
 * tempo and layer count, or look for silence.
 */
#include "audio/click.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/alloc_counter.hpp"

using namespace kiv_audio;
using kiv_shared::ClickSound;
using kiv_shared::Metronome;
using kiv_shared::MetronomeMode;
using kiv_shared::pack_metronome_settings;

namespace {

// At this rate the pulse distances come out as whole frames: 24000 for a beat at 120 bpm, 48000 at
// 60.
constexpr std::uint32_t kRate = 48000;

// Full level, so that the gains expected in the tests need no further factor.
Metronome traditional(float bpm, std::uint8_t beats, std::uint8_t subdivision) {
  Metronome m;
  m.bpm = bpm;
  m.beats_per_bar = beats;
  m.subdivision = subdivision;
  m.level = 1.0f;
  m.accent_first = true;
  return m;
}

// Renders `frames` frames in blocks, the song (when anchored) moving `speed` frames per output frame.
std::vector<float> render(ClickSynth& synth, std::size_t frames, std::size_t channels = 2, float gain = 1.0f,
                          double position = 0.0, float speed = 1.0f, bool playing = true,
                          std::size_t block = 256) {
  std::vector<float> out(frames * channels, 0.0f);
  for (std::size_t at = 0; at < frames; at += block) {
    // The last block may be shorter: 192100 frames make 750 blocks of 256 and one of 100.
    const std::size_t n = std::min(block, frames - at);
    synth.render_clicks(std::span(out).subspan(at * channels, n * channels), channels, gain,
                        ClickTransport{playing, position, speed});
    // The position moves on even when `playing` is false, so the paused case also sees it change
    // from block to block.
    position += static_cast<double>(n) * speed;
  }
  return out;
}

// What a click of `index` at `frame`, scaled by `scale`, puts on channels 0 and 1.
void place(std::vector<float>& out, std::size_t channels, std::size_t frame, std::span<const float> click,
           float scale) {
  // Clicks are added, so two on the same frame sum, and one that runs past the end of the buffer
  // is cut there. Channels from the third on are left as they are.
  for (std::size_t i = 0; i < click.size() && frame + i < out.size() / channels; ++i) {
    out[(frame + i) * channels] += scale * click[i];
    if (channels >= 2) out[(frame + i) * channels + 1] += scale * click[i];
  }
}

// The tolerance covers float rounding. ASSERT stops at the first differing sample, so a shifted
// click does not print thousands of failures.
void expect_same(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6f) << "sample " << i;
}

}  // namespace

// Clicks are numbered nine to a sound, v + 9 × s, so four sounds fill 0 to 35 and 36 is the first
// index that must give an empty span.
TEST(ClickSynth, SoundsHaveTheirLengthsAndStartSilent) {
  ClickSynth synth(kRate);
  const std::size_t lengths[] = {1680, 1200, 2880, 2400};  // 35, 25, 60, 50 ms
  for (std::size_t s = 0; s < 4; ++s)
    for (std::size_t v = 0; v < 9; ++v) {
      const auto c = synth.click(v + 9 * s);
      ASSERT_EQ(c.size(), lengths[s]) << s << " " << v;
      EXPECT_EQ(c[0], 0.0f);
    }
  // The accent of the plain click is a 1600 Hz tone, its beat 1000 Hz: count the rising zero
  // crossings over the first 20 ms.
  auto crossings = [&](std::size_t index) {
    const auto c = synth.click(index);
    int n = 0;
    for (std::size_t i = 1; i < 960; ++i) n += c[i - 1] < 0 && c[i] >= 0;
    return n;
  };
  // 1600 Hz for 0.02 s is 32 periods and 1000 Hz is 20; the margin of one allows for a crossing at
  // the edge of the stretch.
  EXPECT_NEAR(crossings(0), 32, 1);
  EXPECT_NEAR(crossings(1), 20, 1);
  EXPECT_TRUE(synth.click(36).empty());
}

TEST(ClickSynth, FourFourWithAccentAndEighthsAt120) {
  ClickSynth synth(kRate);
  synth.apply_metronome_settings(pack_metronome_settings(traditional(120, 4, 2)));
  // Sixteen pulses are two bars of eighths; the 100 frames more let the pulse at 192000 begin, and
  // place cuts its click at the same point.
  const std::size_t frames = 12000 * 16 + 100;
  const auto out = render(synth, frames, 2, 0.8f);

  std::vector<float> want(frames * 2, 0.0f);
  for (std::size_t k = 0; k <= 16; ++k) {
    // A pulse every 12000 frames; the accent on every eighth; subdivisions at half gain.
    const std::size_t variant = k % 8 == 0 ? 0 : k % 2 == 0 ? 1 : 2;
    // A subdivision ends up at 0.8 × 0.5 = 0.4, a beat or an accent at 0.8.
    place(want, 2, 12000 * k, synth.click(variant), 0.8f * (variant == 2 ? 0.5f : 1.0f));
  }
  expect_same(out, want);
  EXPECT_EQ(synth.beats(), 9u);  // beats at 0, 24000, ..., 192000
  EXPECT_EQ(synth.bpm(), 120.0f);
}

TEST(ClickSynth, PolyrhythmThreeAgainstTwoAt60) {
  Metronome m = traditional(60, 4, 1);
  m.mode = MetronomeMode::Polyrhythm;
  m.voices = kiv_shared::Voices{{3, 2, 0, 0}, 2};
  m.sound = ClickSound::Woodblock;
  ClickSynth synth(kRate);
  synth.apply_metronome_settings(pack_metronome_settings(m));
  const std::size_t frames = 48000 * 6 + 10;
  const auto out = render(synth, frames, 2, 1.0f);

  std::vector<float> want(frames * 2, 0.0f);
  // The voices share a cycle of 144000 frames: the first sounds every 48000, the second every
  // 72000. The woodblock's clicks start at 9; the first voice uses 9 on the cycle's start and 10
  // elsewhere, the second 13 and 12. Both sound at 0, 144000 and 288000, where the clicks add up.
  for (std::size_t k = 0; k <= 6; ++k) place(want, 2, 48000 * k, synth.click(9 + (k % 3 == 0 ? 0 : 1)), 1.0f);
  for (std::size_t k = 0; k <= 4; ++k) place(want, 2, 72000 * k, synth.click(9 + (k % 2 == 0 ? 4 : 3)), 1.0f);
  expect_same(out, want);
  // The beats counted are the first voice's seven pulses; both voices together sound at nine
  // different moments.
  EXPECT_EQ(synth.beats(), 7u);
  EXPECT_EQ(synth.layer_count(), 2u);
}

TEST(ClickSynth, TheTempoTrainerStepsEveryTwoBars) {
  Metronome m = traditional(120, 4, 1);
  // Up to 140 bpm, in steps of 5, with a step after every 2 bars.
  m.ramp = kiv_shared::Ramp{140, 5, 2};
  ClickSynth synth(kRate);
  synth.apply_metronome_settings(pack_metronome_settings(m));
  // Record the tempo as each pulse sounds.
  std::vector<float> tempo_at_pulse;
  std::vector<float> block(2);
  std::uint64_t last_beats = 0;
  // One frame per call, so the tempo is read at the very frame where the beat count changes. 4 ×
  // 14 pulses are fourteen bars.
  for (std::size_t frame = 0; tempo_at_pulse.size() < 4 * 14; ++frame) {
    synth.render_clicks(block, 1, 1.0f, {});
    if (synth.beats() != last_beats) {
      last_beats = synth.beats();
      tempo_at_pulse.push_back(synth.bpm());
    }
  }
  // Bars 1-2 at 120, bar 3 starts at 125, bar 5 at 130, ..., held at 140 from bar 9.
  const float per_bar[] = {120, 120, 125, 125, 130, 130, 135, 135, 140, 140, 140, 140, 140, 140};
  for (std::size_t p = 0; p < tempo_at_pulse.size(); ++p)
    EXPECT_EQ(tempo_at_pulse[p], per_bar[p / 4]) << "pulse " << p;
}

TEST(ClickSynth, AnchoredClicksFallOnTheSongsFramesAtAnySpeed) {
  Metronome m = traditional(120, 4, 1);  // a pulse every 24000 song frames
  m.anchor = kiv_shared::Frames{1000};
  ClickSynth synth(kRate);
  synth.apply_metronome_settings(pack_metronome_settings(m));

  // Song at the anchor: a click on the block's first frame.
  auto out = render(synth, 256, 2, 1.0f, 1000.0);
  EXPECT_EQ(out[0], 0.0f);       // a click's first sample is 0 ...
  EXPECT_NE(out[2 * 20], 0.0f);  // ... and it sounds from there

  // Paused: nothing.
  out = render(synth, 48000, 2, 1.0f, 1000.0, 1.0f, false);
  // The block before this started a click of 1680 frames and rendered 256 of them, so pausing must
  // also cut off a click that is still sounding.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));

  // From a quarter past a pulse, at three speeds: the next pulse is 18000 song frames away and
  // sounds after ceil(18000 / speed) output frames.
  for (float speed : {0.75f, 1.0f, 1.25f}) {
    // A fresh synth for each speed, so nothing carries over from the position of the last run.
    ClickSynth s(kRate);
    s.apply_metronome_settings(pack_metronome_settings(m));
    const auto got = render(s, 60000, 2, 1.0f, 1000.0 + 6000.0, speed);
    std::vector<float> want(got.size(), 0.0f);
    // At 0.75 the clicks fall on output frames 24000 and 56000, at 1.25 on 14400, 33600 and 52800.
    // They are pulses 1 to 3 after the anchor, so the accent on pulse 4 is never reached and click
    // 1 is right throughout.
    for (double pulse = 18000; pulse / speed < 60000; pulse += 24000) {
      const auto frame = static_cast<std::size_t>(std::ceil(pulse / speed));
      place(want, 2, frame, s.click(1), 1.0f);
    }
    SCOPED_TRACE(speed);
    expect_same(got, want);
  }
}

TEST(ClickSynth, AnchoredSubdivisionsAreCountedFromTheAnchor) {
  // Eighths at 120: pulse every 12000 frames, beats on the even pulses from the anchor. Starting
  // half-way into beat 1, the first click is the "and" (a subdivision), whatever came before.
  Metronome m = traditional(120, 4, 2);
  m.anchor = kiv_shared::Frames{0};
  ClickSynth synth(kRate);
  synth.apply_metronome_settings(pack_metronome_settings(m));
  // Song frame 30000 is pulse 2.5, so pulse 3 at 36000 comes 6000 frames later. The next accent,
  // pulse 8 at 96000, lies beyond the rendered stretch.
  const auto got = render(synth, 50000, 2, 1.0f, 24000.0 + 6000.0);
  std::vector<float> want(got.size(), 0.0f);
  place(want, 2, 6000, synth.click(2), 0.5f);   // pulse 3: the "and" of beat 2
  place(want, 2, 18000, synth.click(1), 1.0f);  // pulse 4: beat 3
  place(want, 2, 30000, synth.click(2), 0.5f);  // pulse 5
  place(want, 2, 42000, synth.click(1), 1.0f);  // pulse 6: beat 4
  expect_same(got, want);
  // Pulses 4 and 6 count; the two subdivisions do not.
  EXPECT_EQ(synth.beats(), 2u);
}

TEST(ClickSynth, ChangingOnlyTheLevelKeepsTheBeat) {
  Metronome m = traditional(120, 4, 1);
  ClickSynth synth(kRate);
  synth.apply_metronome_settings(pack_metronome_settings(m));
  // Stops half-way between the pulses at 24000 and 48000. If the new level restarted the beat, an
  // accent would appear at 36000.
  auto first = render(synth, 36000);
  m.level = 0.5f;
  synth.apply_metronome_settings(pack_metronome_settings(m));
  auto second = render(synth, 60000);
  first.insert(first.end(), second.begin(), second.end());

  std::vector<float> want(first.size(), 0.0f);
  place(want, 2, 0, synth.click(0), 1.0f);
  place(want, 2, 24000, synth.click(1), 1.0f);
  // The level is carried in steps of 1/255, so 0.5 comes back as 128/255, about 0.502; expecting
  // exactly 0.5 would miss the tolerance.
  place(want, 2, 48000, synth.click(1), 128.0f / 255.0f);
  place(want, 2, 72000, synth.click(1), 128.0f / 255.0f);
  expect_same(first, want);
  EXPECT_EQ(synth.beats(), 4u);
}

TEST(ClickSynth, ClicksGoToTheFirstTwoChannelsOnly) {
  for (std::size_t channels : {1u, 2u, 4u}) {
    ClickSynth synth(kRate);
    synth.apply_metronome_settings(pack_metronome_settings(traditional(120, 4, 1)));
    // 2000 frames hold the whole first click of 1680 and end before the second beat.
    const auto out = render(synth, 2000, channels);
    double energy[4] = {};
    for (std::size_t i = 0; i < out.size(); ++i) energy[i % channels] += out[i] * out[i];
    EXPECT_GT(energy[0], 1.0) << channels;
    // The energy must be above zero on channel 1 and exactly zero on channels 2 and 3; with one
    // channel the loop does not run.
    for (std::size_t c = 1; c < channels; ++c)
      EXPECT_EQ(energy[c] > 0, c == 1) << channels << " channel " << c;
  }
}

TEST(ClickSynth, HaltingSilencesAndRestartingBeginsAfresh) {
  ClickSynth synth(kRate);
  synth.apply_metronome_settings(pack_metronome_settings(traditional(120, 4, 1)));
  render(synth, 30000);
  EXPECT_EQ(synth.beats(), 2u);
  // Halting clears the beat count and the layers as well as the sound, which is why the restart
  // below counts from 1.
  synth.apply_metronome_settings(kiv_shared::kNoMetronome);
  EXPECT_EQ(synth.beats(), 0u);
  EXPECT_EQ(synth.layer_count(), 0u);
  const auto silent = render(synth, 30000);
  EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float v) { return v == 0.0f; }));
  synth.apply_metronome_settings(pack_metronome_settings(traditional(120, 4, 1)));
  const auto again = render(synth, 100);
  // Looks at frame 50 because a click's first sample is 0.
  EXPECT_NE(again[2 * 50], 0.0f);  // the first click sounds at once
  EXPECT_EQ(synth.beats(), 1u);
}

TEST(ClickSynth, TempoIsClamped) {
  ClickSynth synth(kRate);
  synth.apply_metronome_settings(pack_metronome_settings(traditional(120, 4, 1)));
  struct Case {
    // Tempos are held between 20 and 300. NaN has a case of its own because its comparisons are
    // all false, so a plain clamp would let it through.
    float in, out;
  } cases[] = {{10, 20}, {400, 300}, {std::nanf(""), 20}, {90, 90}};
  for (auto c : cases) {
    synth.set_metronome_tempo(c.in);
    EXPECT_EQ(synth.bpm(), c.out) << c.in;
  }
}

TEST(ClickSynth, RenderingAndApplyingAllocateNothing) {
  ClickSynth synth(kRate);
  Metronome m = traditional(200, 7, 3);
  m.ramp = kiv_shared::Ramp{300, 30, 1};
  Metronome poly = m;
  poly.mode = MetronomeMode::Polymeter;
  poly.voices = kiv_shared::Voices{{4, 3, 5, 7}, 4};
  std::vector<float> out(2 * 512);
  // The buffer and the synth are made before the scope opens, so what is counted is the packing,
  // applying and rendering.
  teska_testing::AllocationScope scope;
  for (int block = 0; block < 500; ++block) {
    // The first 100 blocks run without settings, then come a ramped bar and four voices at once,
    // so both changes happen between blocks of a running synth.
    if (block == 100) synth.apply_metronome_settings(pack_metronome_settings(m));
    if (block == 300) synth.apply_metronome_settings(pack_metronome_settings(poly));
    synth.render_clicks(out, 2, 1.0f, ClickTransport{true, block * 512.0, 1.0f});
  }
  EXPECT_EQ(scope.count(), 0u);
  // Shows that clicks did sound, so the count of zero was not reached by an idle synth.
  EXPECT_GT(synth.beats(), 0u);
}
