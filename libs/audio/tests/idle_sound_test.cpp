// The idle sound's reader: opening, looping, resampling, routing to the PA only.
#include "audio/idle_sound.hpp"

#include <gtest/gtest.h>

#include "audio/output_stream.hpp"
#include "audio_files.hpp"
#include "engine_support.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_audio;
using kiv_shared::AudioDeviceId;
using kiv_shared::MixSettings;
using kiv_shared::OutputTarget;

namespace {

// A stream filled in by hand, with no device opened. The PA and the monitors share one
// four-channel interface, so a sound sent to the wrong mix shows up in the same block.
class IdleSound : public ::testing::Test {
 protected:
  IdleSound() {
    stream.device = AudioDeviceInfo{AudioDeviceId{"pa"}, "PA", 4, 48000, true};
    stream.channels = 4;
    stream.sample_rate = 48000;
    stage.pa = OutputTarget{AudioDeviceId{"pa"}, {0, 1}};
    stage.monitors = OutputTarget{AudioDeviceId{"pa"}, {2, 3}};
  }

  // A mono file whose frame i holds (i + 1) / 4096.
  std::filesystem::path counting_file(const char* name, std::uint32_t rate, std::size_t frames) {
    std::vector<float> samples(frames);
    // Steps of 1/4096 are exact both in a float and in 16 bits, so tests can compare with
    // equality, and starting at 1 keeps frame 0 apart from silence. Frame 4095 reaches 1.0, beyond
    // what 16 bits hold, so compare earlier frames only.
    for (std::size_t i = 0; i < frames; ++i) samples[i] = static_cast<float>(i + 1) / 4096.0f;
    const auto path = dir / name;
    audio_testing::write_wav16(path, rate, 1, samples);
    return path;
  }

  // Declared before the stream, so the stream and the reader it holds are destroyed before the
  // directory object.
  teska_testing::TempDir dir{"teska-idle"};
  OutputStream stream;
  MixSettings stage;
};

}  // namespace

TEST_F(IdleSound, AFileAtTheStreamsRateIsCopiedToWhereTheBackingPlaysOnThePa) {
  stage.monitor_backing = true;  // the idle sound never goes to the band monitors anyway
  open_idle_sound(counting_file("idle.wav", 48000, 3000), stream, stage, false, 0);
  ASSERT_TRUE(stream.idle);
  // With equal rates there is no resampler, which is why the samples below must match exactly.
  EXPECT_TRUE(stream.idle->resamplers.empty());
  const auto block = read_idle_block(*stream.idle);
  ASSERT_EQ(block.size(), 1024u * 4);
  for (std::size_t frame = 0; frame < 1024; ++frame) {
    // The one channel of the file goes to both PA outputs at full value, not shared out between
    // them.
    const float v = static_cast<float>(frame + 1) / 4096.0f;
    ASSERT_EQ(block[frame * 4 + 0], v) << frame;
    ASSERT_EQ(block[frame * 4 + 1], v) << frame;
    ASSERT_EQ(block[frame * 4 + 2], 0.0f) << frame;
    ASSERT_EQ(block[frame * 4 + 3], 0.0f) << frame;
  }
  EXPECT_EQ(stream.idle->position, 1024u);
}

TEST_F(IdleSound, AFileAtAnotherRateIsResampledPerChannel) {
  const auto path = dir / "idle44.wav";
  audio_testing::write_wav16(path, 44100, 2, audio_testing::sine(441.0, 44100, 2, 44100));
  open_idle_sound(path, stream, stage, false, 0);
  ASSERT_TRUE(stream.idle);
  // There is one resampler for each of the file's two channels, not for the stream's four.
  ASSERT_EQ(stream.idle->resamplers.size(), 2u);
  // The ratio is file frames per stream frame: 44100 / 48000 = 0.91875.
  EXPECT_DOUBLE_EQ(stream.idle->resamplers[0].ratio(), 0.91875);
  std::vector<float> left;
  // The span below needs 2048 + 24000 = 26048 frames and subspan does not check for them, so the
  // 30 blocks must average at least 869 frames.
  for (int i = 0; i < 30; ++i) {
    const auto block = read_idle_block(*stream.idle);
    ASSERT_FALSE(block.empty());
    for (std::size_t f = 0; f < block.size() / 4; ++f) left.push_back(block[f * 4]);
  }
  // The tone keeps its pitch at the stream's rate.
  const std::span<const float> settled = std::span<const float>(left).subspan(2048, 24000);
  EXPECT_NEAR(engine_testing::tone(settled, 441.0, 48000), 0.5, 0.01);
}

TEST_F(IdleSound, TheSameFileAgainKeepsItsPlaceAndOnlyRoutesAnew) {
  const auto path = counting_file("idle.wav", 48000, 5000);
  open_idle_sound(path, stream, stage, false, 0);
  ASSERT_TRUE(stream.idle);
  read_idle_block(*stream.idle);
  MixSettings moved = stage;
  moved.pa = OutputTarget{AudioDeviceId{"pa"}, {3}};
  // The doubled slash spells the same file differently, so a comparison of the raw text would take
  // it for a new one and start it over.
  open_idle_sound(std::filesystem::path(dir.path().string() + "//idle.wav"), stream, moved, false, 0);
  ASSERT_TRUE(stream.idle);
  // The start frame of 0 passed above is ignored when the file is already open.
  EXPECT_EQ(stream.idle->position, 1024u) << "not restarted";
  const auto block = read_idle_block(*stream.idle);
  EXPECT_EQ(block[0], 0.0f);
  // After 1024 frames read, the next is frame 1024, which holds 1025 / 4096.
  EXPECT_EQ(block[3], 1025.0f / 4096.0f) << "now on output 4 only";
}

TEST_F(IdleSound, ANewReaderStartsWhereTheOldOneWasModuloTheFilesLength) {
  open_idle_sound(counting_file("idle.wav", 48000, 1000), stream, stage, false, 2500);
  ASSERT_TRUE(stream.idle);
  // 2500 frames into a file of 1000 is two full rounds and 500 frames.
  EXPECT_EQ(stream.idle->position, 500u);
  const auto block = read_idle_block(*stream.idle);
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(block[0], 501.0f / 4096.0f);
  // It loops from its last frame to its first without a gap.
  const std::size_t frames = block.size() / 4;
  // The block stops at the file's end, with 500 frames instead of 1024, and the next one begins at
  // frame 0.
  EXPECT_EQ(frames, 500u);
  const auto next = read_idle_block(*stream.idle);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next[0], 1.0f / 4096.0f);
  // After a full round the position reads as the file's length, 1000, and not as 0.
  EXPECT_EQ(stream.idle->position, 1000u);
}

TEST_F(IdleSound, AFileWithoutAudioIsGivenUpQuietly) {
  teska_testing::ScopedCaptureLog log;
  const auto path = dir / "empty.wav";
  audio_testing::write_wav16(path, 48000, 1, {});
  open_idle_sound(path, stream, stage, false, 0);
  // Opening succeeds, and it is the first read that finds no frames. The reader is then marked as
  // ended, so later reads return empty instead of looping for ever over nothing.
  ASSERT_TRUE(stream.idle);
  EXPECT_TRUE(read_idle_block(*stream.idle).empty());
  EXPECT_TRUE(stream.idle->ended);
  EXPECT_TRUE(read_idle_block(*stream.idle).empty());
  EXPECT_TRUE(log->events().empty());
}

TEST_F(IdleSound, AFileThatWillNotOpenLeavesTheStreamWithoutIdleSound) {
  teska_testing::ScopedCaptureLog log;
  // A working reader is put in place first, to show that a failed open takes it away instead of
  // letting the old sound play on.
  open_idle_sound(counting_file("idle.wav", 48000, 1000), stream, stage, false, 0);
  ASSERT_TRUE(stream.idle);
  open_idle_sound(dir / "missing.wav", stream, stage, false, 0);
  EXPECT_FALSE(stream.idle);
  const auto warned = log->with_message("the idle sound could not be opened");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned.front().field("error").find("missing.wav could not be opened"), std::string::npos);
  open_idle_sound(std::nullopt, stream, stage, false, 0);
  EXPECT_FALSE(stream.idle);
}

// A file at the lowest rate the decoder accepts, far below the stream's: each block still hands out
// about 1024 frames, so the reader's buffers stay small and every block fits the stream's idle ring.
TEST_F(IdleSound, AFileAtATinyRateDecodesOnlyWhatABlockNeeds) {
  const auto path = dir / "idle1000.wav";
  audio_testing::write_wav16(path, 1000, 1, audio_testing::sine(50.0, 1000, 1, 1000));
  // One file frame becomes 48 stream frames at the first rate and 384 at the second, so a block of
  // 1024 needs about 22 or 3 file frames.
  for (const std::uint32_t rate : {48000u, 384000u}) {
    SCOPED_TRACE(rate);
    // The path is the same in both rounds, so the old reader is dropped to have one made for the
    // new rate.
    stream.idle.reset();
    stream.sample_rate = rate;
    open_idle_sound(path, stream, stage, false, 0);
    ASSERT_TRUE(stream.idle);
    const IdleReader& reader = *stream.idle;
    EXPECT_LE(reader.resampled.size(), 1200u);
    EXPECT_LE(reader.block.size(), 1200u * 4);
    std::vector<float> left;
    std::size_t largest = 0;
    while (left.size() < rate / 2) {
      const auto block = read_idle_block(*stream.idle);
      ASSERT_FALSE(block.empty());
      largest = std::max(largest, block.size());
      for (std::size_t f = 0; f < block.size() / 4; ++f) left.push_back(block[f * 4]);
    }
    EXPECT_GE(largest, 1000u * 4);
    // Both sides count samples over all channels: at 48000 Hz and four channels the ring holds
    // 240000.
    EXPECT_LE(largest, ring_capacity(rate, stream.channels));
    // The tone keeps its pitch at the stream's rate, past the resampler's start.
    const std::span<const float> settled = std::span<const float>(left).subspan(left.size() / 4);
    EXPECT_NEAR(engine_testing::tone(settled, 50.0, rate), 0.5, 0.02);
  }
}
