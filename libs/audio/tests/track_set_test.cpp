#include "audio/track_set.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio_files.hpp"
#include "shared/measures.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_audio;
using audio_testing::write_wav16;
using kiv_core::LoadRequest;
using kiv_shared::Stem;
using teska_testing::TempDir;

namespace {

constexpr std::uint32_t kRate = 48000;

// Backing L and R on outputs 0 and 1, the click on 2, the guide on 3.
ChannelMap four_outputs() {
  return ChannelMap{{{1.0f, 0, 0, TrackRole::Backing},
                     {1.0f, 1, 1, TrackRole::Backing},
                     {1.0f, 0, 2, TrackRole::Click},
                     {1.0f, 0, 3, TrackRole::Guide}},
                    4};
}

// Samples as a 16-bit file holds them.
std::vector<float> quantised(std::vector<float> x) {
  for (float& v : x)
    v = static_cast<float>(std::lround(std::clamp<double>(v, -1.0, 32767.0 / 32768) * 32768.0)) / 32768.0f;
  return x;
}

std::vector<float> channel(std::span<const float> x, std::size_t channels, std::size_t c) {
  std::vector<float> out;
  for (std::size_t i = c; i < x.size(); i += channels) out.push_back(x[i]);
  return out;
}

// A simple tone, different per channel.
std::vector<float> tone(double hz, std::uint16_t channels, std::size_t frames, float amplitude = 0.3f) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint16_t c = 0; c < channels; ++c)
      out[i * channels + c] =
          static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * (c + 1) * i / kRate));
  return out;
}

struct ReadAll {
  std::vector<float> samples;
  std::size_t blocks = 0;
  std::size_t finished_at = 0;  // blocks read when finished was first answered
};

ReadAll read_all(TrackSet& set, bool stretched, std::size_t max_blocks = 100000) {
  ReadAll r;
  std::vector<float> block(set.channels * set.block_frames);
  while (r.blocks < max_blocks) {
    const BlockRead b = stretched ? read_stretched_block(set, set.block_frames, block)
                                  : read_track_block(set, set.block_frames, block);
    EXPECT_EQ(b.frames, set.block_frames);
    r.samples.insert(r.samples.end(), block.begin(), block.end());
    ++r.blocks;
    if (b.finished) {
      r.finished_at = r.blocks;
      break;
    }
  }
  return r;
}

// An in-memory reader whose seeks can be made to fail, and which can say its file was damaged.
class MemoryReader final : public ContainerReader {
 public:
  MemoryReader(std::vector<float> samples, std::uint16_t channels, bool seeks_fail,
               std::vector<FrameSpan> damaged = {})
      : samples_(std::move(samples)), ch_(channels), seeks_fail_(seeks_fail), damaged_(std::move(damaged)) {}
  std::vector<FrameSpan> damaged() const override { return damaged_; }
  Read read(std::span<float> out) override {
    const std::size_t n = std::min(out.size() / ch_, samples_.size() / ch_ - pos_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(pos_ * ch_), n * ch_, out.begin());
    pos_ += n;
    return {n, pos_ == samples_.size() / ch_ ? Read::Status::End : Read::Status::More, {}};
  }
  std::expected<std::int64_t, std::string> seek(std::uint64_t frame) override {
    if (seeks_fail_) return std::unexpected(std::string("the disk went away"));
    pos_ = std::min<std::size_t>(frame, samples_.size() / ch_);
    return static_cast<std::int64_t>(pos_);
  }

 private:
  std::vector<float> samples_;
  std::uint16_t ch_;
  std::size_t pos_ = 0;
  bool seeks_fail_;
  std::vector<FrameSpan> damaged_;
};

class ReadingTracks : public ::testing::Test {
 protected:
  std::filesystem::path wav(const std::string& name, std::uint16_t channels,
                            const std::vector<float>& samples) {
    const auto p = dir_ / name;
    write_wav16(p, kRate, channels, samples);
    return p;
  }
  TrackSet open(const LoadRequest& r, ChannelMap map = four_outputs()) {
    auto song = prepare_song(r);
    EXPECT_TRUE(song.has_value()) << (song ? "" : song.error().text());
    return TrackSet(std::move(song->tracks), std::move(map), std::move(song->stems), song->sample_rate,
                    song->level);
  }
  TempDir dir_{"teska-tracks"};
};

}  // namespace

TEST_F(ReadingTracks, AShortClickFallsSilentWhileTheBackingGoesOn) {
  const auto backing = tone(220, 2, 2000), click = tone(1000, 1, 700);
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("backing.wav", 2, backing);
  r.tracks[TrackRole::Click] = wav("click.wav", 1, click);
  TrackSet set = open(r);
  const auto got = read_all(set, false);
  EXPECT_EQ(got.finished_at, 8u);  // 2000 frames in blocks of 256
  EXPECT_EQ(set.position, 2000u);
  const auto out_click = channel(got.samples, 4, 2), out_left = channel(got.samples, 4, 0);
  const auto want_click = quantised(click), want_backing = quantised(backing);
  for (std::size_t i = 0; i < out_click.size(); ++i) {
    ASSERT_EQ(out_click[i], i < 700 ? want_click[i] : 0.0f) << i;
    ASSERT_EQ(out_left[i], i < 2000 ? want_backing[2 * i] : 0.0f) << i;
  }
}

TEST_F(ReadingTracks, RolesAreSwitchedAndLevelledAndTheSongLevelTrimsOnlyTheBacking) {
  const auto backing = tone(220, 2, 600), click = tone(1000, 1, 600), guide = tone(500, 1, 600);
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("backing.wav", 2, backing);
  r.tracks[TrackRole::Click] = wav("click.wav", 1, click);
  r.tracks[TrackRole::Guide] = wav("guide.wav", 1, guide);
  r.level = 0.5f;
  TrackSet set = open(r);
  set.enabled[TrackRole::Guide] = false;
  set.levels[TrackRole::Click] = 0.25f;
  // The backing role is in neither map: on, at level 1 (then trimmed by the song level).
  const auto got = read_all(set, false);
  const auto b = quantised(backing), c = quantised(click);
  for (std::size_t i = 0; i < 600; ++i) {
    ASSERT_EQ(got.samples[4 * i], b[2 * i] * 0.5f) << i;
    ASSERT_EQ(got.samples[4 * i + 2], c[i] * 0.25f) << i;
    ASSERT_EQ(got.samples[4 * i + 3], 0.0f) << i;
  }
}

TEST_F(ReadingTracks, SeparatedPartsAreRemovedBySubtractionOrSoloed) {
  const std::size_t frames = 3000;
  const auto drums = tone(300, 2, frames, 0.2f), bass = tone(90, 2, frames, 0.2f);
  const auto voice_mono = tone(700, 1, frames, 0.2f);
  std::vector<float> mix(frames * 2);
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = drums[i] + bass[i] + voice_mono[i / 2];
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("mix.wav", 2, mix);
  r.stems[Stem::Drums] = wav("drums.wav", 2, drums);
  r.stems[Stem::Bass] = wav("bass.wav", 2, bass);
  r.stems[Stem::Vocals] = wav("vocals.wav", 1, voice_mono);  // a mono part feeds both channels

  const auto qd = quantised(drums), qb = quantised(bass), qv = quantised(voice_mono), qm = quantised(mix);
  struct Case {
    const char* what;
    float drums, bass, vocals;
    bool solo_bass;
    double (*expect)(double m, double d, double b, double v);
  } cases[] = {
      {"drums removed", 1.0f, 0, 0, false, [](double m, double d, double, double) { return m - d; }},
      {"drums halved", 0.5f, 0, 0, false, [](double m, double d, double, double) { return m - 0.5 * d; }},
      {"vocals removed from both sides", 0, 0, 1.0f, false,
       [](double m, double, double, double v) { return m - v; }},
      {"bass soloed", 1.0f, 0, 0, true, [](double, double, double b, double) { return b; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackSet set = open(r);
    ASSERT_EQ(stem_list(set), (std::vector<Stem>{Stem::Drums, Stem::Bass, Stem::Vocals}));
    set.stems.at(Stem::Drums).amount = c.drums;
    set.stems.at(Stem::Bass).amount = c.bass;
    set.stems.at(Stem::Vocals).amount = c.vocals;
    set.stems.at(Stem::Bass).solo = c.solo_bass;
    catch_up_stems(set);
    const auto got = read_all(set, false);
    for (std::size_t i = 0; i < frames; ++i)
      for (std::size_t ch = 0; ch < 2; ++ch)
        ASSERT_NEAR(got.samples[4 * i + ch], c.expect(qm[2 * i + ch], qd[2 * i + ch], qb[2 * i + ch], qv[i]),
                    1e-6)
            << i << " " << ch;
  }
}

TEST_F(ReadingTracks, APartWantedMidSongIsBroughtToTheSongsPosition) {
  const std::size_t frames = 6000;
  const auto drums = tone(300, 2, frames, 0.4f);
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("mix.wav", 2, drums);  // the whole mix is the drums
  r.stems[Stem::Drums] = wav("drums.wav", 2, drums);
  TrackSet set = open(r);
  std::vector<float> block(4 * 256);
  for (int i = 0; i < 10; ++i) read_track_block(set, 256, block);
  // The part has not been decoded so far; once wanted it joins in step, and the mix cancels.
  set.stems.at(Stem::Drums).amount = 1.0f;
  catch_up_stems(set);
  EXPECT_TRUE(set.stems.at(Stem::Drums).active);
  for (int i = 0; i < 10; ++i) {
    read_track_block(set, 256, block);
    for (float v : block) ASSERT_EQ(v, 0.0f);
  }
}

// The remover's latency is taken up before the first block: the click and the guide come out on their
// own frames (an anchored metronome stays on the song's grid), and the backing's last frames still
// come out after the files have ended.
TEST_F(ReadingTracks, GuitarRemovalNeedsAStereoBackingAndKeepsEveryRoleOnItsOwnFrames) {
  const std::size_t frames = 6000;
  const auto click = tone(1000, 1, frames), guide = tone(440, 1, frames);
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("mono.wav", 1, tone(220, 1, frames));
  r.tracks[TrackRole::Click] = wav("click.wav", 1, click);
  {
    TrackSet set = open(r);
    set_track_guitar_removal(set, 1.0f);
    EXPECT_FALSE(set.guitar);
    EXPECT_FALSE(set.tracks[1].delay);
  }
  // The same tone on both sides: common content, which the remover keeps.
  const auto mono = tone(220, 1, frames);
  std::vector<float> stereo(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  r.tracks[TrackRole::Backing] = wav("stereo.wav", 2, stereo);
  r.tracks[TrackRole::Guide] = wav("guide.wav", 1, guide);
  TrackSet set = open(r);
  set_track_guitar_removal(set, 1.0f);
  ASSERT_TRUE(set.guitar);
  EXPECT_EQ(output_position(set), 0u);
  const auto got = read_all(set, false);
  ASSERT_GE(got.samples.size() / 4, frames);
  const auto qc = quantised(click), qg = quantised(guide);
  for (std::size_t i = 0; i < frames; ++i) {
    ASSERT_EQ(got.samples[4 * i + 2], qc[i]) << i;
    ASSERT_EQ(got.samples[4 * i + 3], qg[i]) << i;
  }
  const auto left = channel(got.samples, 4, 0);
  auto rms = [](std::span<const float> x) {
    double sum = 0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
  };
  const double tail = rms(std::span(left).subspan(frames - 2048, 2048));
  const double before = rms(std::span(mono).subspan(frames - 2048, 2048));
  EXPECT_NEAR(20 * std::log10(tail / before), 0.0, 1.0) << "the last 2048 frames of the backing are there";
}

TEST_F(ReadingTracks, GuitarRemovalSwitchesAtTheThreshold) {
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("stereo.wav", 2, tone(220, 2, 100));
  r.tracks[TrackRole::Click] = wav("click.wav", 1, tone(1000, 1, 100));
  TrackSet set = open(r);
  struct Step {
    float amount;
    bool on;
  } steps[] = {{0.005f, true}, {0.5f, true}, {0.004f, false}, {std::nanf(""), false}, {0.3f, true}};
  for (auto s : steps) {
    set_track_guitar_removal(set, s.amount);
    EXPECT_EQ(static_cast<bool>(set.guitar), s.on) << s.amount;
    EXPECT_EQ(static_cast<bool>(set.tracks[1].delay), s.on) << s.amount;
    if (s.on) {
      EXPECT_EQ(set.guitar->amount(), s.amount);
    }
  }
}

TEST_F(ReadingTracks, OnlyASpeedAwayFromOneStretches) {
  const auto backing = tone(220, 2, 5000);
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("backing.wav", 2, backing);
  TrackSet plain = open(r);
  const auto want = read_all(plain, true).samples;

  struct Case {
    float speed;
    bool stretches;
  } cases[] = {{1.0f, false},
               {1.01f, true},
               {1.0f + 0x1p-22f, true},
               {kiv_shared::PlaybackRate{1.004f}.effective(), false}};
  for (auto c : cases) {
    TrackSet set = open(r);
    set_playback_speed(set, 1.3f);
    set_playback_speed(set, c.speed);
    EXPECT_EQ(static_cast<bool>(set.stretcher), c.stretches) << c.speed;
    if (!c.stretches) {
      EXPECT_EQ(read_all(set, true).samples, want) << c.speed;
    }
  }
}

// Every frame the stretcher makes of the song is handed out before the set says it has finished:
// the song's last audio is not cut off while the stretcher still holds it.
TEST_F(ReadingTracks, AStretchedSongEndsOnlyAfterItsLastStretchedFrame) {
  for (std::size_t frames : {std::size_t{20000}, std::size_t{20000 + 77}}) {
    const auto backing = tone(330, 1, frames, 0.5f);
    LoadRequest r;
    r.tracks[TrackRole::Backing] = wav("backing.wav", 1, backing);
    const auto q = quantised(backing);
    for (float speed : {0.75f, 1.25f}) {
      SCOPED_TRACE(std::to_string(speed) + " " + std::to_string(frames));
      TrackSet set = open(r, ChannelMap{{{1.0f, 0, 0, TrackRole::Backing}}, 1});
      set_playback_speed(set, speed);
      const auto got = read_all(set, true);

      // The same song through a stretcher of its own, pushed whole and drained to the end.
      TimeStretcher s(1, kRate, speed);
      s.start_at(0);
      s.push(q);
      s.finish();
      std::vector<float> want, part(1000);
      while (const std::size_t n = s.render(part)) want.insert(want.end(), part.begin(), part.begin() + n);

      ASSERT_GE(want.size(), static_cast<std::size_t>(frames / speed));
      // All of it came out, and then nothing but silence: the silence that pads the tracks' last
      // block, stretched (at most a block of input, laid down in whole hops), and the end of the
      // last block read.
      ASSERT_GE(got.samples.size(), want.size());
      EXPECT_LT(got.samples.size() - want.size(), static_cast<std::size_t>(256 / speed) + 2 * 960 + 256);
      for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got.samples[i], want[i]) << i;
      for (std::size_t i = want.size(); i < got.samples.size(); ++i) ASSERT_EQ(got.samples[i], 0.0f) << i;
    }
  }
}

TEST_F(ReadingTracks, ASeekMovesEveryTrackAndAFailingTrackFallsSilentOnce) {
  const std::size_t frames = 40000;
  const auto backing = tone(220, 2, frames);
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("backing.wav", 2, backing);
  auto song = prepare_song(r);
  ASSERT_TRUE(song);
  // A guide whose reader cannot seek.
  song->tracks.push_back(
      TrackReader{AudioDecoder("/music/guide.flac", TrackFormat{frames, kRate, 1},
                               std::make_unique<MemoryReader>(tone(440, 1, frames), 1, true)),
                  std::vector<float>(256), std::nullopt, 0, 1, false, false, TrackRole::Guide});
  TrackSet set(std::move(song->tracks), four_outputs(), {}, kRate, 1.0f);

  teska_testing::ScopedCaptureLog log;
  std::vector<float> block(4 * 256);
  read_track_block(set, 256, block);
  EXPECT_NE(block[3 + 4 * 100], 0.0f);  // the guide plays until the seek
  seek_track(set, 30000);
  EXPECT_EQ(set.position, 30000u);
  ASSERT_EQ(set.failures.size(), 1u);
  EXPECT_EQ(set.failures[0], "guide.flac could not be decoded: the disk went away");
  const auto warnings = log->with_message("a track could not reach that position");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("role"), "Guide");

  const auto q = quantised(backing);
  for (std::size_t b = 0; b < 4; ++b) {
    read_track_block(set, 256, block);
    for (std::size_t i = 0; i < 256; ++i) {
      ASSERT_EQ(block[4 * i], q[2 * (30000 + b * 256 + i)]) << i;
      ASSERT_EQ(block[4 * i + 3], 0.0f) << i;
    }
  }
  EXPECT_EQ(set.failures.size(), 1u);  // reading the failed track again adds nothing
  EXPECT_EQ(log->with_message("a track failed part-way through").size(), 0u);

  // A rewind answers the failure instead.
  auto rewound = rewind_tracks(set);
  ASSERT_FALSE(rewound);
  EXPECT_EQ(rewound.error().text(), "guide.flac could not be decoded: the disk went away");
}

// The log tells each damaged stretch of a track as the song reaches it, by role, file and where;
// played again after a seek, it is told again.
TEST_F(ReadingTracks, ADamagedStretchIsToldInTheLogWhenItPlays) {
  const std::size_t frames = 4 * kRate;
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("backing.wav", 2, tone(220, 2, frames));
  auto song = prepare_song(r);
  ASSERT_TRUE(song);
  song->tracks.push_back(TrackReader{
      AudioDecoder("/music/guide.mp3", TrackFormat{frames, kRate, 1},
                   std::make_unique<MemoryReader>(
                       tone(440, 1, frames), 1, false,
                       std::vector<FrameSpan>{{kRate + 100, 2 * kRate + 7}, {3 * kRate, 3 * kRate + 500}})),
      std::vector<float>(256), std::nullopt, 0, 1, false, false, TrackRole::Guide});
  TrackSet set(std::move(song->tracks), four_outputs(), {}, kRate, 1.0f);

  teska_testing::ScopedCaptureLog log;
  std::vector<float> block(4 * 256);
  auto told = [&] { return log->with_message("a damaged stretch of a track plays as silence"); };
  while (set.position + 256 <= kRate + 100) read_track_block(set, 256, block);
  EXPECT_TRUE(told().empty()) << "told before it plays";
  read_track_block(set, 256, block);
  ASSERT_EQ(told().size(), 1u);
  EXPECT_EQ(told()[0].target, "kiv_audio::song");
  EXPECT_EQ(told()[0].field("role"), "Guide");
  EXPECT_EQ(told()[0].field("file"), "guide.mp3");
  EXPECT_EQ(told()[0].field("from"), "0:01");
  EXPECT_EQ(told()[0].field("to"), "0:02");
  read_all(set, false);
  ASSERT_EQ(told().size(), 2u);
  EXPECT_EQ(told()[1].field("from"), "0:03");
  EXPECT_EQ(told()[1].field("to"), "0:03");

  // Passed over by a seek, a stretch is not told; played again, it is.
  seek_track(set, 2 * kRate + 10);
  read_track_block(set, 256, block);
  EXPECT_EQ(told().size(), 2u);
  seek_track(set, kRate);
  for (int i = 0; i < 4; ++i) read_track_block(set, 256, block);
  ASSERT_EQ(told().size(), 3u);
  EXPECT_EQ(told()[2].field("from"), "0:01");
}

TEST_F(ReadingTracks, ASeekResetsTheStretcherAndTheRemover) {
  const std::size_t frames = 30000;
  const auto backing = tone(220, 2, frames);
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("backing.wav", 2, backing);
  r.tracks[TrackRole::Click] = wav("click.wav", 1, tone(1000, 1, frames));
  TrackSet set = open(r);
  set_playback_speed(set, 0.75f);
  set_track_guitar_removal(set, 0.8f);
  std::vector<float> block(4 * 256);
  for (int i = 0; i < 20; ++i) read_stretched_block(set, 256, block);
  seek_track(set, 10000);
  // As a set made afresh and moved there.
  TrackSet fresh = open(r);
  set_playback_speed(fresh, 0.75f);
  set_track_guitar_removal(fresh, 0.8f);
  seek_track(fresh, 10000);
  std::vector<float> other(block.size());
  for (int i = 0; i < 20; ++i) {
    read_stretched_block(set, 256, block);
    read_stretched_block(fresh, 256, other);
    ASSERT_EQ(block, other) << i;
  }
}

TEST_F(ReadingTracks, ReadingABlockAllocatesNothing) {
  const std::size_t frames = 48000;
  LoadRequest r;
  r.tracks[TrackRole::Backing] = wav("backing.wav", 2, tone(220, 2, frames));
  r.tracks[TrackRole::Click] = wav("click.wav", 1, tone(1000, 1, frames));
  r.tracks[TrackRole::Guide] = wav("guide.wav", 1, tone(440, 1, frames));
  r.stems[Stem::Drums] = wav("drums.wav", 2, tone(300, 2, frames));
  TrackSet set = open(r);
  set.stems.at(Stem::Drums).amount = 0.5f;
  catch_up_stems(set);
  set_playback_speed(set, 0.75f);
  set_track_guitar_removal(set, 1.0f);
  std::vector<float> block(4 * 256);
  for (int i = 0; i < 10; ++i) read_stretched_block(set, 256, block);  // past the first frames

  teska_testing::AllocationScope scope;
  for (int i = 0; i < 150; ++i) read_stretched_block(set, 256, block);
  set_playback_speed(set, 1.0f);
  const std::size_t after_switch = scope.count();
  for (int i = 0; i < 50; ++i) read_track_block(set, 256, block);
  EXPECT_EQ(after_switch, 0u);
  EXPECT_EQ(scope.count(), 0u);
}

// A steady tone stretched at common speeds and rates, read as the engine reads it (the stretcher fed
// only what it asks for): no 10 ms window of the output falls more than 1 dB below the input's
// level. (A frame whose best start lay at the edge of the search used to need one input frame more
// than was fed, and was left out: a dip of a whole hop.)
TEST_F(ReadingTracks, AStretchedSteadyToneNeverDipsBelowItsLevel) {
  struct Case {
    std::uint32_t rate;
    float speed;
  };
  const Case cases[] = {{44100, 0.75f}, {44100, 0.8f},  {44100, 0.9f},  {44100, 0.95f}, {44100, 1.25f},
                        {48000, 0.9f},  {48000, 0.95f}, {48000, 0.75f}, {48000, 0.5f},  {48000, 1.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz at " << c.speed);
    const std::size_t frames = c.rate * 6;
    std::vector<float> stereo(2 * frames);
    for (std::size_t i = 0; i < frames; ++i)
      stereo[2 * i] = stereo[2 * i + 1] =
          static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / c.rate));
    const auto path = dir_ / ("tone-" + std::to_string(c.rate) + ".wav");
    audio_testing::write_wav16(path, c.rate, 2, stereo);
    LoadRequest r;
    r.tracks[TrackRole::Backing] = path;
    auto song = prepare_song(r);
    ASSERT_TRUE(song.has_value());
    TrackSet set(std::move(song->tracks), four_outputs(), {}, c.rate, 1.0f);
    set_playback_speed(set, c.speed);
    const auto got = read_all(set, true);
    const auto left = channel(got.samples, 4, 0);
    const std::size_t window = c.rate / 100;
    const std::size_t stretched = static_cast<std::size_t>(static_cast<double>(frames) / c.speed);
    const double level = 0.5 / std::sqrt(2.0);
    double lowest = 0.0;
    // From the first hop on (the stretcher's start) to a tenth of a second before the end, where the
    // last frames fade out.
    for (std::size_t at = window; at + 11 * window < std::min(left.size(), stretched); at += window / 2) {
      double sum = 0;
      for (std::size_t i = at; i < at + window; ++i) sum += static_cast<double>(left[i]) * left[i];
      lowest = std::min(lowest, 20 * std::log10(std::sqrt(sum / static_cast<double>(window)) / level));
    }
    EXPECT_GT(lowest, -1.0);
  }
}
