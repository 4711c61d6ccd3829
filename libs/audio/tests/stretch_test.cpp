#include "audio/stretch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "audio_files.hpp"
#include "signal_measure.hpp"

using namespace kiv_audio;

namespace {

// Pushes everything, finishes, and renders until the stretcher is done and drained.
std::vector<float> stretch_all(TimeStretcher& s, std::span<const float> in, std::size_t push_block = 256,
                               std::size_t render_block = 256) {
  std::vector<float> out;
  std::vector<float> block(render_block * s.channels());
  std::size_t at = 0;
  for (;;) {
    const std::size_t got = s.render(block);
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got * s.channels()));
    if (got > 0) continue;
    if (s.done()) break;
    if (at < in.size()) {
      const std::size_t need = static_cast<std::size_t>(s.input_need() - s.input_end());
      const std::size_t n =
          std::min({std::max<std::size_t>(need, 1), push_block, (in.size() - at) / s.channels()});
      s.push(in.subspan(at, n * s.channels()));
      at += n * s.channels();
    } else {
      s.finish();
    }
  }
  return out;
}

// A few seconds of music-like material built from plain arithmetic only (no library sine), so the
// samples are the same wherever the test runs: two smooth tones per channel that drift apart, quiet
// noise, and a noise burst with a sharp attack every 0.37 s.
std::vector<float> mixed_signal(std::uint32_t rate, std::size_t channels, std::size_t frames) {
  auto smooth = [](double phase) {  // a sine-like wave from a pair of parabolas
    const double p = phase - std::floor(phase);
    return p < 0.5 ? 16.0 * p * (0.5 - p) : -16.0 * (p - 0.5) * (1.0 - p);
  };
  std::vector<float> out(frames * channels);
  std::uint32_t noise = 12345;
  const auto burst_every = static_cast<std::size_t>(rate * 37 / 100);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const std::size_t since_burst = i % burst_every;
    const double burst =
        since_burst < rate / 50 ? 1.0 - static_cast<double>(since_burst) / (rate / 50.0) : 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const double n = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
      const double v = 0.3 * smooth((196.0 + 7.0 * c) * t + 0.25 * t * t) +
                       0.15 * smooth((1318.5 - 3.0 * c) * t) + (0.02 + 0.4 * burst) * n;
      out[i * channels + c] = static_cast<float>(v);
    }
  }
  return out;
}

// FNV-1a over the bytes of the samples.
std::uint64_t hash_of(std::span<const float> samples) {
  std::uint64_t h = 14695981039346656037ull;
  for (float v : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int b = 0; b < 4; ++b) {
      h ^= (bits >> (8 * b)) & 0xffu;
      h *= 1099511628211ull;
    }
  }
  return h;
}

}  // namespace

TEST(TimeStretch, SizesFollowTheRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t n, hop, search, compare;
  } cases[] = {{48000, 1920, 960, 480, 480},
               {44100, 1764, 882, 441, 441},
               {1000, 64, 32, 16, 16},
               {0, 64, 32, 16, 16},
               {22050, 882, 441, 220, 220}};
  for (auto c : cases) {
    TimeStretcher s(2, c.rate, 1.25);
    EXPECT_EQ(s.frame_length(), c.n) << c.rate;
    EXPECT_EQ(s.hop(), c.hop) << c.rate;
    EXPECT_EQ(s.search(), c.search) << c.rate;
    EXPECT_EQ(s.compare(), c.compare) << c.rate;
  }
}

TEST(TimeStretch, EachStepConsumesHopTimesSpeedAndProducesAHop) {
  // In silence every candidate scores 0, so each frame starts exactly where the speed puts it.
  for (double speed : {1.25, 0.75, 0.5}) {
    TimeStretcher s(2, 48000, speed);
    s.start_at(0);
    std::vector<float> silence(2 * 256, 0.0f);
    std::vector<float> out(2 * 960);
    for (int step = 1; step <= 12; ++step) {
      while (s.render(out) == 0) s.push(silence);
      // After `step` frames the next one is due at step × 960 × speed; its search may reach one
      // frame past ⌊analysis⌋ + 480, and a candidate there needs its whole frame held.
      const auto analysis = static_cast<std::uint64_t>(std::floor(step * 960 * speed));
      EXPECT_EQ(s.input_need(),
                std::max<std::uint64_t>(analysis + 1 + 480 + 1920, (step - 1) * 960 * speed + 960 + 480))
          << speed << " step " << step;
    }
  }
}

TEST(TimeStretch, ASineKeepsItsPitchAndTheLengthScales) {
  const std::uint32_t rate = 48000;
  const std::size_t frames = rate * 2;
  const auto in = audio_testing::sine(440.0, rate, 2, frames, 0.5f);
  for (double speed : {0.5, 0.75, 1.25, 1.5}) {
    SCOPED_TRACE(speed);
    TimeStretcher s(2, rate, speed);
    s.start_at(0);
    const auto out = stretch_all(s, in);
    const double out_frames = static_cast<double>(out.size() / 2);
    EXPECT_GE(out_frames, frames / speed);
    EXPECT_LE(out_frames, frames / speed + 1920 + 960);
    // Measured over the middle of the result, on each channel.
    const std::size_t mid = out.size() / 2 / 4;
    const auto middle = std::span(out).subspan(mid * 2, mid * 2 * 2);
    for (std::size_t c = 0; c < 2; ++c)
      EXPECT_NEAR(signal_measure::dominant_frequency(middle, rate, 420, 460, 2, c), 440.0, 0.5)
          << "channel " << c;
    // And its level is kept: a steady sine overlaps with itself in phase.
    EXPECT_NEAR(signal_measure::rms(middle), 0.5 / std::sqrt(2.0), 0.02);
  }
}

TEST(TimeStretch, TheFirstHopAfterAStartComesOutAtFullLevel) {
  for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{123457}, std::uint64_t{1} << 40}) {
    TimeStretcher s(2, 48000, 0.75);
    s.start_at(start);
    std::vector<float> dc(2 * 256, 0.5f);
    std::vector<float> out;
    std::vector<float> block(2 * 300);
    while (out.size() < 2 * 4000) {
      const std::size_t got = s.render(block);
      if (got == 0) s.push(dc);
      out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got * 2));
    }
    for (std::size_t i = 0; i < 2 * 960; ++i) ASSERT_EQ(out[i], 0.5f) << "start " << start << " sample " << i;
    for (std::size_t i = 2 * 960; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.5f, 1e-6f) << "start " << start;
  }
}

TEST(TimeStretch, AfterFinishEveryRealFrameComesOutThenAtMostAFrameOfTail) {
  const std::uint32_t rate = 48000;
  for (double speed : {0.75, 1.25}) {
    for (std::size_t frames : {std::size_t{48000}, std::size_t{48000 + 517}, std::size_t{700}}) {
      SCOPED_TRACE(std::to_string(speed) + " " + std::to_string(frames));
      // Silence, then the last 200 frames are a burst: it must come out, and the output must end
      // within a frame and a hop of where the input ends.
      std::vector<float> in(frames, 0.0f);
      const auto burst = audio_testing::sine(1000.0, rate, 1, 200, 0.5f);
      std::copy(burst.begin(), burst.end(), in.end() - 200);
      TimeStretcher s(1, rate, speed);
      s.start_at(0);
      const auto out = stretch_all(s, in);
      const auto real = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) / speed));
      ASSERT_GE(out.size(), real);
      EXPECT_LE(out.size(), real + s.frame_length() + s.hop());
      double in_energy = 0, out_energy = 0;
      for (float v : burst) in_energy += v * v;
      for (float v : out) out_energy += v * v;
      // Overlap-add keeps a steady sound's level; a burst this short is partly windowed away when
      // the frames are spread out (at 1.25 about a quarter of it is left), but it is never dropped.
      EXPECT_GT(out_energy, 0.15 * in_energy / speed);
      std::vector<float> block(64);
      EXPECT_EQ(s.render(block), 0u);
      EXPECT_TRUE(s.done());
    }
  }
}

// A steady tone sounds at its level to the end of the song at that speed: the last frames are not
// taken from the silence after the song, which would end the sound early by the search's drift.
TEST(TimeStretch, ASteadyToneKeepsItsLevelToTheSongsLengthAtThatSpeed) {
  struct Case {
    std::uint32_t rate;
    double speed;
  };
  const Case cases[] = {{48000, 0.5}, {48000, 0.75}, {48000, 0.9}, {44100, 0.95}, {44100, 1.25}, {48000, 1.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " at " + std::to_string(c.speed));
    const std::size_t frames = 10 * c.rate;
    const auto in = audio_testing::sine(220.0, c.rate, 1, frames, 0.2f);
    TimeStretcher s(1, c.rate, c.speed);
    s.start_at(0);
    const auto out = stretch_all(s, in);
    const auto length = static_cast<std::size_t>(static_cast<double>(frames) / c.speed);
    ASSERT_GE(out.size(), length);
    // 10 ms windows over the last 100 ms of the song at this speed: none more than 1 dB down.
    const std::size_t w = c.rate / 100;
    for (std::size_t at = length - 10 * w; at + w <= length; at += w) {
      float peak = 0.0f;
      for (std::size_t i = at; i < at + w; ++i) peak = std::max(peak, std::fabs(out[i]));
      EXPECT_GE(peak, 0.2f * 0.891f) << "at output frame " << at << " of " << length;
    }
  }
}

TEST(TimeStretch, PushingAfterFinishIsIgnoredAndStartAtRunsAgain) {
  TimeStretcher s(1, 48000, 1.25);
  s.start_at(1000);
  s.push(std::vector<float>(500, 0.25f));
  s.finish();
  const auto held = s.input_end();
  s.push(std::vector<float>(500, 0.25f));
  EXPECT_EQ(s.input_end(), held);
  s.start_at(5000);
  EXPECT_FALSE(s.finished());
  EXPECT_FALSE(s.done());
  EXPECT_EQ(s.input_end(), 5000u);
  EXPECT_EQ(s.queued_frames(), 0u);
}

TEST(TimeStretch, SearchNearTheStartStaysInsideWhatIsHeld) {
  // Right after frame 0 the candidates reach below 0; a loud, varied signal makes the early ones
  // attractive. (An unsigned range would wrap and read far outside the input.)
  const auto in = audio_testing::test_signal(8000, 2, 8000);
  for (double speed : {0.5, 1.5}) {
    TimeStretcher s(2, 8000, speed);
    s.start_at(0);
    const auto out = stretch_all(s, in);
    EXPECT_NEAR(static_cast<double>(out.size() / 2), 8000 / speed, 2.0 * s.frame_length());
    for (float v : out) ASSERT_LE(std::fabs(v), 1.0f);
  }
}

TEST(TimeStretch, OutputStaysTheSameToTheBit) {
  // The stretch is tuned for speed without changing what it computes: every output float of these
  // runs is pinned by a hash taken from the straightforward arithmetic. A rewrite that reorders a
  // sum or fuses a multiply and add changes the hash. (A deliberate change of the method records
  // new values here.)
  struct Case {
    std::uint32_t rate;
    std::size_t channels;
    double speed;
    std::size_t push_block, render_block;
    std::size_t frames_out;
    std::uint64_t hash;
  } cases[] = {
      // The block sizes must not matter either.
      {48000, 2, 0.75, 256, 256, 193920, 0xa883acaf40cac8ef},
      {48000, 2, 0.75, 64, 1000, 193920, 0xa883acaf40cac8ef},
      {48000, 2, 0.75, 1024, 37, 193920, 0xa883acaf40cac8ef},
      {48000, 2, 1.25, 256, 256, 117120, 0x956b9390686a5540},
      {48000, 2, 1.25, 64, 1000, 117120, 0x956b9390686a5540},
      {48000, 2, 1.25, 1024, 37, 117120, 0x956b9390686a5540},
      // Sizes that are no multiple of the vector width.
      {44100, 1, 0.75, 256, 256, 178164, 0xa213ca3f03e2380c},
      {44100, 3, 1.25, 100, 333, 107604, 0x5c444cf57e663b3e},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels, speed " +
                 std::to_string(c.speed) + ", blocks " + std::to_string(c.push_block) + "/" +
                 std::to_string(c.render_block));
    const auto in = mixed_signal(c.rate, c.channels, 3 * c.rate);
    TimeStretcher s(c.channels, c.rate, c.speed);
    s.start_at(0);
    const auto out = stretch_all(s, in, c.push_block, c.render_block);
    EXPECT_EQ(out.size() / c.channels, c.frames_out);
    EXPECT_EQ(hash_of(out), c.hash);
  }
}
