#include "audio/decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string_view>

#include "audio/container.hpp"
#include "audio_files.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_audio;
using namespace audio_testing;
using teska_testing::TempDir;

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kFrames = 70000;

std::vector<float> decode_all(AudioDecoder& d) {
  std::vector<float> out, block(d.channels() * 4096u);
  for (;;) {
    auto n = decode_next_block(d, block);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text());
    if (!n || *n == 0) break;
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

// The index of the first sample where the two differ, or -1.
std::ptrdiff_t first_difference(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return static_cast<std::ptrdiff_t>(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

AudioDecoder open_ok(const std::filesystem::path& p) {
  auto d = open_audio_file(p);
  if (!d) ADD_FAILURE() << d.error().text();
  return std::move(*d);
}

// A reader of samples held in memory, which can be told to fail at a frame.
class MemoryReader final : public ContainerReader {
 public:
  MemoryReader(std::vector<float> samples, std::uint16_t channels, std::size_t fail_at, Read::Status failure)
      : samples_(std::move(samples)), ch_(channels), fail_at_(fail_at), failure_(failure) {}
  Read read(std::span<float> out) override {
    const std::size_t total = samples_.size() / ch_;
    const std::size_t stop = std::min(total, fail_at_);
    const std::size_t n = std::min(out.size() / ch_, stop - pos_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(pos_ * ch_), n * ch_, out.begin());
    pos_ += n;
    Read r{n, Read::Status::More, {}};
    if (pos_ == fail_at_)
      r = {n, failure_, "the packet is damaged"};
    else if (pos_ == total)
      r.status = Read::Status::End;
    return r;
  }
  std::expected<std::int64_t, std::string> seek(std::uint64_t frame) override {
    pos_ = std::min<std::size_t>(frame, samples_.size() / ch_);
    return static_cast<std::int64_t>(pos_);
  }

 private:
  std::vector<float> samples_;
  std::uint16_t ch_;
  std::size_t pos_ = 0, fail_at_;
  Read::Status failure_;
};

// Passes everything to libsndfile's reader, recording where it is sent, and, when told, reports a
// landing further on than asked (and really goes there).
class SpyReader final : public ContainerReader {
 public:
  SpyReader(std::unique_ptr<ContainerReader> inner, std::vector<std::uint64_t>& targets,
            std::uint64_t overshoot)
      : inner_(std::move(inner)), targets_(targets), overshoot_(overshoot) {}
  Read read(std::span<float> out) override { return inner_->read(out); }
  std::expected<std::int64_t, std::string> seek(std::uint64_t frame) override {
    targets_.push_back(frame);
    return inner_->seek(frame + overshoot_);
  }

 private:
  std::unique_ptr<ContainerReader> inner_;
  std::vector<std::uint64_t>& targets_;
  std::uint64_t overshoot_;
};

AudioDecoder spied(const std::filesystem::path& p, std::vector<std::uint64_t>& targets,
                   std::uint64_t overshoot) {
  auto opened = open_container(p, path_display_name(p));
  EXPECT_TRUE(opened.has_value());
  return AudioDecoder(p, opened->format,
                      std::make_unique<SpyReader>(std::move(opened->reader), targets, overshoot));
}

class Decoding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("teska-decode");
    source_ = test_signal(kRate, 2, kFrames);
    write_wav16(*dir_ / "source.wav", kRate, 2, source_);
    for (Encoding e : kAllEncodings) encode(*dir_ / "source.wav", file(e), e);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path file(Encoding e) {
    return *dir_ / (std::string("song-") + encoding_name(e) + "." + encoding_extension(e));
  }
  static inline TempDir* dir_ = nullptr;
  static inline std::vector<float> source_;
};

}  // namespace

TEST_F(Decoding, EveryFormatOpensWithItsRateChannelsAndLength) {
  // The source quantised as the 16-bit file holds it.
  std::vector<float> quantised(source_.size());
  for (std::size_t i = 0; i < source_.size(); ++i)
    quantised[i] =
        static_cast<float>(std::lround(std::clamp<double>(source_[i], -1.0, 32767.0 / 32768) * 32768.0)) /
        32768.0f;
  for (Encoding e : kAllEncodings) {
    SCOPED_TRACE(encoding_name(e));
    auto d = open_ok(file(e));
    EXPECT_EQ(d.sample_rate(), kRate);
    EXPECT_EQ(d.channels(), 2);
    ASSERT_TRUE(d.frames().has_value());
    const auto all = decode_all(d);
    EXPECT_EQ(all.size(), *d.frames() * 2);
    const bool adpcm = e == Encoding::ImaAdpcm || e == Encoding::MsAdpcm;
    if (adpcm) {
      // ADPCM fills its last block: a few hundred frames of padding at most.
      EXPECT_GE(*d.frames(), kFrames);
      EXPECT_LT(*d.frames(), kFrames + 2048);
    } else {
      EXPECT_EQ(*d.frames(), kFrames);
    }
    if (is_lossless(e)) {
      EXPECT_EQ(first_difference(std::span(all), std::span(quantised)), -1);
    } else {
      // Lossy: the same music, not the same samples, and starting where the source starts (an
      // MP3's encoder delay taken off): it matches the source best as it stands, not a sample
      // earlier or later.
      auto error_at = [&](int lag, std::size_t from = 4000, std::size_t to = kFrames - 4000) {
        double err = 0, sig = 0;
        for (std::size_t i = from; i < to; ++i) {
          const float got = all[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + lag) * 2];
          err += (got - source_[i * 2]) * (got - source_[i * 2]);
          sig += source_[i * 2] * source_[i * 2];
        }
        return err / sig;
      };
      EXPECT_LT(error_at(0), adpcm ? 0.01 : 0.05);
      for (int lag : {-2, -1, 1, 2})
        EXPECT_LT(error_at(0), error_at(lag)) << "better " << lag << " samples off";
      // From its very first frame: the first frames of the stream decode in full.
      EXPECT_LT(error_at(0, 0, 4000), adpcm ? 0.01 : 0.05) << "the first 4000 frames";
    }
  }
}

TEST_F(Decoding, ASeekLandsOnTheExactFrameInEveryFormat) {
  for (Encoding e : kAllEncodings) {
    SCOPED_TRACE(encoding_name(e));
    auto whole = open_ok(file(e));
    const auto all = decode_all(whole);
    const std::uint64_t frames = all.size() / 2;
    auto d = open_ok(file(e));
    for (std::uint64_t at :
         {std::uint64_t{20000}, std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5000}, std::uint64_t{11520},
          std::uint64_t{11521}, std::uint64_t{33333}, std::uint64_t{47999}, frames - 700, frames - 1}) {
      SCOPED_TRACE(at);
      ASSERT_TRUE(seek_decoder(d, at).has_value());
      std::vector<float> got(2 * 4096);
      auto n = decode_next_block(d, got);
      ASSERT_TRUE(n.has_value());
      const std::size_t expect = std::min<std::size_t>(got.size(), all.size() - at * 2);
      ASSERT_EQ(*n, expect);
      EXPECT_EQ(first_difference(std::span(got).first(expect), std::span(all).subspan(at * 2, expect)), -1);
    }
  }
}

TEST_F(Decoding, ASeekPastTheEndLeavesTheDecoderEnded) {
  for (Encoding e : {Encoding::Wav16, Encoding::Flac, Encoding::OggVorbis, Encoding::Mp3}) {
    SCOPED_TRACE(encoding_name(e));
    auto d = open_ok(file(e));
    for (std::uint64_t past :
         {*d.frames() + 1, *d.frames() + 5000, std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
      ASSERT_TRUE(seek_decoder(d, past).has_value()) << past;
      EXPECT_TRUE(d.ended()) << past;
      std::vector<float> block(512);
      EXPECT_EQ(decode_next_block(d, block).value_or(99), 0u) << past;
    }
    // And back again.
    ASSERT_TRUE(seek_decoder(d, 100).has_value());
    EXPECT_FALSE(d.ended());
  }
}

TEST_F(Decoding, AShortFileGivesWhatItHasThenNothing) {
  write_wav16(*dir_ / "short.wav", kRate, 2, test_signal(kRate, 2, 1000));
  auto d = open_ok(*dir_ / "short.wav");
  std::vector<float> block(4096);
  EXPECT_EQ(decode_next_block(d, block).value(), 2000u);
  EXPECT_TRUE(d.ended());
  EXPECT_EQ(decode_next_block(d, block).value(), 0u);
}

TEST_F(Decoding, ABlockThatIsNotWholeFramesCarriesTheRestOver) {
  auto whole = open_ok(file(Encoding::Flac));
  const auto all = decode_all(whole);
  auto d = open_ok(file(Encoding::Flac));
  std::vector<float> got;
  for (std::size_t size : {3u, 1u, 1u, 5u, 7u, 999u}) {
    std::vector<float> block(size);
    ASSERT_EQ(decode_next_block(d, block).value(), size);
    got.insert(got.end(), block.begin(), block.end());
  }
  EXPECT_EQ(first_difference(std::span(got), std::span(all).first(got.size())), -1);
}

TEST_F(Decoding, TheReaderIsSentAheadOfTheFrameAndTheRestIsDecoded) {
  struct Case {
    std::uint64_t frame, target;
  } cases[] = {{0, 0}, {5000, 0}, {11520, 0}, {20000, 8480}, {60000, 48480}};
  auto whole = open_ok(file(Encoding::Wav16));
  const auto all = decode_all(whole);
  for (auto c : cases) {
    std::vector<std::uint64_t> targets;
    auto d = spied(file(Encoding::Wav16), targets, 0);
    ASSERT_TRUE(seek_decoder(d, c.frame).has_value());
    EXPECT_EQ(targets, std::vector<std::uint64_t>{c.target});
    std::vector<float> block(64);
    ASSERT_EQ(decode_next_block(d, block).value(), 64u);
    EXPECT_EQ(first_difference(std::span(block), std::span(all).subspan(c.frame * 2, 64)), -1) << c.frame;
  }
}

TEST_F(Decoding, AReaderThatLandsPastTheFrameIsReplacedByAFreshOpen) {
  for (Encoding e : {Encoding::Mp3, Encoding::OggVorbis}) {
    SCOPED_TRACE(encoding_name(e));
    auto whole = open_ok(file(e));
    const auto all = decode_all(whole);
    teska_testing::ScopedCaptureLog log;
    std::vector<std::uint64_t> targets;
    auto d = spied(file(e), targets, 30000);
    ASSERT_TRUE(seek_decoder(d, 20000).has_value());
    std::vector<float> block(2 * 3000);
    ASSERT_EQ(decode_next_block(d, block).value(), block.size());
    EXPECT_EQ(first_difference(std::span(block), std::span(all).subspan(40000, block.size())), -1);

    const auto warnings =
        log->with_message("the reader landed past the frame asked for; opening the file again");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "kiv_audio::decode");
    EXPECT_EQ(warnings[0].field("file"), path_display_name(file(e)));
    EXPECT_EQ(warnings[0].field("frame"), "20000");
    // The spy sent the reader 18480 frames past; an Ogg reader goes to the start of that page.
    const auto past = std::stoull(warnings[0].field("past"));
    EXPECT_GT(past, 0u);
    EXPECT_LE(past, 18480u);
    // The fresh reader took the spy's place: the next seek reaches the platform directly.
    ASSERT_TRUE(seek_decoder(d, 30000).has_value());
    EXPECT_EQ(targets.size(), 1u);
  }
}

TEST(DecodingFailures, AReaderFailureEndsTheStreamAndKeepsWhatCameBefore) {
  teska_testing::ScopedCaptureLog log;
  std::vector<float> samples(2 * 500);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1000.0f;
  AudioDecoder d("/music/broken.ogg", TrackFormat{500, 48000, 2},
                 std::make_unique<MemoryReader>(samples, 2, 300, ContainerReader::Read::Status::ReaderError));
  std::vector<float> block(2 * 400);
  ASSERT_EQ(decode_next_block(d, block).value(), 600u);
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 600, samples.begin()));
  EXPECT_TRUE(d.ended());
  EXPECT_EQ(decode_next_block(d, block).value(), 0u);
  const auto warnings = log->with_message("stream ended early");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("file"), "broken.ogg");
  EXPECT_EQ(warnings[0].field("error"), "the packet is damaged");
}

TEST(DecodingFailures, APacketThatCannotBeDecodedIsAnswered) {
  AudioDecoder d("/music/broken.mp3", TrackFormat{500, 48000, 1},
                 std::make_unique<MemoryReader>(std::vector<float>(500, 0.25f), 1, 200,
                                                ContainerReader::Read::Status::DecodeError));
  std::vector<float> block(400);
  auto n = decode_next_block(d, block);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "broken.mp3 could not be decoded: the packet is damaged");
}

TEST(DecodingFailures, BadFilesAreRefusedWithTheirText) {
  TempDir dir("teska-decode-bad");
  const auto one_second = test_signal(8000, 1, 8000);
  auto wav_at = [&](std::uint32_t rate, std::uint16_t channels) {
    return wav16_bytes(rate, channels, std::vector<float>(std::size_t{channels} * 64, 0.1f));
  };
  std::filesystem::create_directory(dir / "folder.wav");
  write_bytes(dir / "empty.wav", {});
  const std::string text = "these are my notes, not audio\n";
  write_bytes(dir / "notes.wav", std::vector<std::uint8_t>(text.begin(), text.end()));
  write_bytes(dir / "sixty-five.wav", wav_at(48000, 65));
  write_bytes(dir / "rate-999.wav", wav_at(999, 2));
  write_bytes(dir / "rate-768001.wav", wav_at(768001, 2));
  write_bytes(dir / "rate-1.wav", wav_at(1, 1));

  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"missing.wav", "missing.wav could not be opened: No such file or directory (os error 2)"},
      {"folder.wav", "folder.wav is not audio this version can play"},
      {"empty.wav", "empty.wav is not audio this version can play"},
      {"notes.wav", "notes.wav is not audio this version can play"},
      {"sixty-five.wav", "sixty-five.wav is not audio this version can play"},
      {"rate-999.wav", "rate-999.wav is not audio this version can play"},
      {"rate-768001.wav", "rate-768001.wav is not audio this version can play"},
      {"rate-1.wav", "rate-1.wav is not audio this version can play"},
  };
  for (auto c : cases) {
    auto d = open_audio_file(dir / c.name);
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error().text(), c.text);
    auto probe = probe_audio_file(dir / c.name);
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error(), d.error());
  }

  // The edges of what is accepted.
  write_bytes(dir / "rate-1000.wav", wav_at(1000, 2));
  write_bytes(dir / "rate-768000.wav", wav_at(768000, 2));
  write_bytes(dir / "sixty-four.wav", wav_at(48000, 64));
  for (const char* name : {"rate-1000.wav", "rate-768000.wav", "sixty-four.wav"})
    EXPECT_TRUE(probe_audio_file(dir / name).has_value()) << name;
}

TEST(DecodingFailures, DamagedFilesDecodeWhatTheyCanAndNeverMore) {
  TempDir dir("teska-decode-damaged");
  const auto signal = test_signal(kRate, 2, 40000);
  write_wav16(dir / "source.wav", kRate, 2, signal);
  for (Encoding e : kAllEncodings) {
    SCOPED_TRACE(encoding_name(e));
    const auto good = dir / (std::string("good.") + encoding_extension(e));
    encode(dir / "source.wav", good, e);
    const auto bytes = read_bytes(good);

    auto cut = bytes;
    cut.resize(bytes.size() / 2);
    auto scrambled = bytes;
    for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 4000 && i < bytes.size(); ++i)
      scrambled[i] = static_cast<std::uint8_t>(i * 131u + 7u);
    auto header_only = bytes;
    header_only.resize(std::min<std::size_t>(bytes.size(), 60));

    for (auto [what, damaged] :
         {std::pair{"cut", cut}, std::pair{"scrambled", scrambled}, std::pair{"header", header_only}}) {
      SCOPED_TRACE(what);
      const auto p = dir / (std::string(what) + "." + encoding_extension(e));
      write_bytes(p, damaged);
      auto d = open_audio_file(p);
      if (!d) {
        EXPECT_EQ(d.error().kind, DecodeError::Kind::Unsupported) << d.error().text();
        continue;
      }
      // Whatever comes out is bounded by the file, and the decoder ends or answers a decode error.
      std::vector<float> block(2 * 4096);
      std::size_t total = 0;
      bool failed = false;
      for (int i = 0; i < 1000; ++i) {
        auto n = decode_next_block(*d, block);
        failed = !n;
        if (!n || *n == 0) break;
        total += *n;
      }
      EXPECT_TRUE(d->ended() || failed || total == 0);
      EXPECT_LE(total, 2u * 40000u + 2u * 4096u);
      (void)seek_decoder(*d, 1000);  // may fail with a text, must not crash
    }
  }
}

TEST(DecodingFailures, AHeaderThatClaimsMoreThanTheFileHoldsReadsWhatIsThere) {
  TempDir dir("teska-decode-lies");
  auto bytes = wav16_bytes(48000, 2, test_signal(48000, 2, 3000));
  // The data chunk's length says almost 2 GiB.
  for (int i = 0; i < 4; ++i) bytes[40 + i] = std::uint8_t{0xF0} | (i == 3 ? 0x0F : 0xFF);
  write_bytes(dir / "liar.wav", bytes);
  auto d = open_audio_file(dir / "liar.wav");
  ASSERT_TRUE(d.has_value());
  EXPECT_LE(d->frames().value_or(0), 3000u);
  EXPECT_EQ(decode_all(*d).size(), 2u * 3000u);
  // That length is how a program that wrote the file as it went says it did not know the length:
  // the file is not taken for one cut short.
  auto check = check_audio_file(dir / "liar.wav");
  ASSERT_TRUE(check.has_value());
  EXPECT_FALSE(check->cut);
  EXPECT_EQ(check->plays, 3000u);
}

namespace {

// Where the chunk `id` starts in a WAV or AIFF file's bytes (its identifier), or npos.
std::size_t chunk_at(const std::vector<std::uint8_t>& bytes, std::string_view id) {
  const auto at = std::search(bytes.begin() + 12, bytes.end(), id.begin(), id.end());
  return at == bytes.end() ? std::string::npos : static_cast<std::size_t>(at - bytes.begin());
}
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v, bool big_endian) {
  for (std::size_t i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(v >> (big_endian ? 8 * (3 - i) : 8 * i));
}

}  // namespace

// A WAV or AIFF header its writer never went back to finish (a recorder that stopped, a program
// killed while it wrote) states no audio: a data or SSND chunk of 0 bytes (an SSND of its 8 bytes
// of fields), with or without the RIFF or FORM size 0 or the header's own, or an AIFF COMM chunk
// counting 0 frames. What the file holds plays, sample for sample, whole or cut part-way through a
// frame, and is told as holding more than it states; the header and the file's size tell it as
// reading the file through does. A header of no audio with nothing after it, or another chunk,
// plays nothing and tells nothing.
TEST(DecodingChecks, AHeaderThatStatesNoAudioPlaysWhatTheFileHolds) {
  TempDir dir("teska-decode-unfinished");
  constexpr std::size_t kHeld = 3 * kRate + 123;
  write_wav16(dir / "source.wav", kRate, 2, test_signal(kRate, 2, kHeld));
  struct Case {
    const char* name;
    Encoding encoding;
    // Unfinishes the header: the audio chunk's start, whether the file is AIFF.
    std::function<void(std::vector<std::uint8_t>&, std::size_t chunk, bool aiff)> unfinish;
  } cases[] = {
      {"data 0", Encoding::Wav16, [](auto& b, std::size_t at, bool) { put32(b, at + 4, 0, false); }},
      {"data 0 and RIFF 0", Encoding::Wav16,
       [](auto& b, std::size_t at, bool) { put32(b, at + 4, 0, false), put32(b, 4, 0, false); }},
      {"data 0 and RIFF of the header", Encoding::Wav16,
       [](auto& b, std::size_t at, bool) {
         put32(b, at + 4, 0, false), put32(b, 4, static_cast<std::uint32_t>(at), false);
       }},
      {"float data 0", Encoding::WavFloat, [](auto& b, std::size_t at, bool) { put32(b, at + 4, 0, false); }},
      {"extensible data 0 and RIFF 0", Encoding::WavExtensible,
       [](auto& b, std::size_t at, bool) { put32(b, at + 4, 0, false), put32(b, 4, 0, false); }},
      {"SSND of its fields, COMM 0, FORM of the header", Encoding::Aiff,
       [](auto& b, std::size_t at, bool) {
         put32(b, at + 4, 8, true), put32(b, chunk_at(b, "COMM") + 10, 0, true);
         put32(b, 4, static_cast<std::uint32_t>(at + 8), true);
       }},
      {"COMM 0", Encoding::Aiff24,
       [](auto& b, std::size_t, bool) { put32(b, chunk_at(b, "COMM") + 10, 0, true); }},
      {"SSND 0, COMM 0, FORM 0", Encoding::Aiff,
       [](auto& b, std::size_t at, bool) {
         put32(b, at + 4, 0, true), put32(b, chunk_at(b, "COMM") + 10, 0, true), put32(b, 4, 0, true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = dir / (std::string("whole.") + encoding_extension(c.encoding));
    encode(dir / "source.wav", whole, c.encoding);
    const auto good = read_bytes(whole);
    const bool aiff = encoding_extension(c.encoding) == std::string_view("aiff");
    const std::size_t chunk = chunk_at(good, aiff ? "SSND" : "data");
    ASSERT_NE(chunk, std::string::npos);
    const std::size_t audio_from = chunk + (aiff ? 16 : 8);
    const std::size_t block = (good.size() - audio_from) / kHeld;
    ASSERT_EQ((good.size() - audio_from) % kHeld, 0u) << "nothing after the audio";
    auto expected_d = open_ok(whole);
    const auto expected = decode_all(expected_d);

    for (const bool cut : {false, true}) {
      SCOPED_TRACE(cut ? "cut part-way through a frame" : "whole");
      auto bytes = good;
      c.unfinish(bytes, chunk, aiff);
      std::size_t held = kHeld;
      if (cut) {
        held = kHeld * 6 / 10;
        bytes.resize(audio_from + held * block + block / 2);
      }
      const auto file = dir / (std::string("unfinished.") + encoding_extension(c.encoding));
      write_bytes(file, bytes);

      const auto check = check_audio_file(file);
      ASSERT_TRUE(check.has_value()) << check.error().text();
      EXPECT_EQ(check->plays, held);
      EXPECT_EQ(check->states, std::optional<std::uint64_t>(0));
      EXPECT_TRUE(check->holds_more);
      EXPECT_FALSE(check->cut);
      EXPECT_TRUE(check->damaged.empty());
      const auto look = look_at_audio_file(file);
      ASSERT_TRUE(look.has_value()) << look.error().text();
      EXPECT_EQ(look->plays, std::optional<std::uint64_t>(held)) << "the header and the size tell it";
      EXPECT_EQ(look->states, std::optional<std::uint64_t>(0));
      EXPECT_TRUE(look->holds_more);
      EXPECT_FALSE(look->cut);

      auto d = open_ok(file);
      EXPECT_EQ(d.frames(), std::optional<std::uint64_t>(held)) << "the song lasts what plays";
      EXPECT_EQ(d.known_length(), std::optional<std::uint64_t>(held));
      const auto all = decode_all(d);
      ASSERT_EQ(all.size(), 2 * held);
      EXPECT_TRUE(std::equal(all.begin(), all.end(), expected.begin())) << "sample for sample";
      ASSERT_TRUE(seek_decoder(d, held / 2).has_value());
      std::vector<float> block_read(2 * 100);
      ASSERT_EQ(decode_next_block(d, block_read).value_or(0), block_read.size());
      EXPECT_TRUE(std::equal(block_read.begin(), block_read.end(), expected.begin() + 2 * (held / 2)))
          << "a seek lands on its frame";
    }
  }

  // No audio after the header, or another chunk there: nothing plays, and nothing is told.
  auto bytes = read_bytes(dir / "source.wav");
  const std::size_t data = chunk_at(bytes, "data");
  put32(bytes, data + 4, 0, false);
  bytes.resize(data + 8);
  write_bytes(dir / "empty.wav", bytes);
  const std::string list("LIST\x0e\0\0\0INFOISFT\x02\0\0\0x\0", 22);
  bytes.insert(bytes.end(), list.begin(), list.end());
  write_bytes(dir / "empty-with-list.wav", bytes);
  for (const char* name : {"empty.wav", "empty-with-list.wav"}) {
    SCOPED_TRACE(name);
    const auto check = check_audio_file(dir / name);
    ASSERT_TRUE(check.has_value()) << check.error().text();
    EXPECT_EQ(check->plays, 0u);
    EXPECT_FALSE(check->holds_more);
    EXPECT_FALSE(check->cut);
  }
}

// How much of a FLAC file that states its length plays, its last frames tell without decoding it:
// cut anywhere (part-way through a frame, at a frame's end, in the next frame's header), whole, or
// whole with a tag after its last frame, the header's look finds what reading it through finds,
// in 16 and 24 bits. An MP3 or an Ogg stream tells it only when read through.
TEST(DecodingChecks, TheEndOfAFlacFileTellsWhatPlaysAsReadingThroughDoes) {
  TempDir dir("teska-decode-flac-end");
  write_wav16(dir / "source.wav", kRate, 2, test_signal(kRate, 2, 5 * kRate));
  for (const Encoding e : {Encoding::Flac, Encoding::Flac24}) {
    SCOPED_TRACE(encoding_name(e));
    const auto whole = dir / (std::string(encoding_name(e)) + ".flac");
    encode(dir / "source.wav", whole, e);
    const auto bytes = read_bytes(whole);
    // Where libFLAC's own analysis finds each frame.
    const auto analysis = dir / (std::string(encoding_name(e)) + ".ana");
    ASSERT_EQ(run("flac -s -a -o '" + analysis.string() + "' '" + whole.string() + "'"), 0);
    std::vector<std::size_t> frames;
    {
      std::ifstream in(analysis);
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("frame=")) frames.push_back(std::stoul(line.substr(line.find("offset=") + 7)));
    }
    ASSERT_GT(frames.size(), 20u);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    for (std::size_t k = 1; k < 20; ++k) {
      // Past its first frames: a file cut inside its first frame holds no frame to tell by.
      if (bytes.size() * k / 20 < frames[3]) continue;
      auto cut = bytes;
      cut.resize(bytes.size() * k / 20);
      files.emplace_back("a " + std::to_string(k * 5) + " % cut", cut);
    }
    for (std::size_t k = 3; k + 1 < frames.size(); k += frames.size() / 7) {
      for (const std::size_t more : {0u, 3u}) {
        auto cut = bytes;
        cut.resize(frames[k] + more);
        files.emplace_back("cut at frame " + std::to_string(k) + " and " + std::to_string(more) + " bytes",
                           cut);
      }
    }
    files.emplace_back("whole", bytes);
    auto tagged = bytes;
    tagged.push_back('T'), tagged.push_back('A'), tagged.push_back('G');
    tagged.resize(tagged.size() + 125, 0);
    files.emplace_back("whole with an ID3v1 tag", tagged);
    for (const auto& [name, content] : files) {
      SCOPED_TRACE(name);
      write_bytes(dir / "look.flac", content);
      const auto check = check_audio_file(dir / "look.flac");
      ASSERT_TRUE(check.has_value()) << check.error().text();
      const auto look = look_at_audio_file(dir / "look.flac");
      ASSERT_TRUE(look.has_value()) << look.error().text();
      EXPECT_EQ(look->plays, std::optional<std::uint64_t>(check->plays));
      EXPECT_EQ(look->states, check->states);
      EXPECT_EQ(look->cut, check->cut);
      EXPECT_EQ(check->cut, !name.starts_with("whole"));
    }
  }
  for (const Encoding e : {Encoding::Mp3, Encoding::OggVorbis}) {
    const auto file = dir / (std::string("song.") + encoding_extension(e));
    encode(dir / "source.wav", file, e);
    const auto look = look_at_audio_file(file);
    ASSERT_TRUE(look.has_value());
    EXPECT_FALSE(look->plays) << encoding_name(e);
    EXPECT_NE(look->length(), std::nullopt) << "it states its length";
  }
}

TEST(DecodingNames, DisplayNameIsTheFinalComponentAsText) {
  struct Case {
    std::string path, name;
  } cases[] = {
      {"/music/song.wav", "song.wav"},
      {"song", "song"},
      {"/music/album/", "album"},
      {"a/b/.", "b"},
      {"/", "/"},
      {"/music/..", "/music/.."},
      {"..", ".."},
      {"/music/caf\xC3\xA9.flac", "caf\xC3\xA9.flac"},
      {"/music/\xFF\xFE"
       "ab.wav",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "ab.wav"},
      {"/music/x\xE2\x82.wav", "x\xEF\xBF\xBD.wav"},  // a cut three-byte sequence is one U+FFFD
      {"/music/\xED\xA0\x80.wav", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.wav"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(path_display_name(c.path), c.name) << c.path;
}

TEST_F(Decoding, TheNameDoesNotDecideTheFormat) {
  for (auto [e, name] :
       {std::pair{Encoding::Wav16, "SONG.WAV"}, std::pair{Encoding::Mp3, "track"},
        std::pair{Encoding::Flac, "mislabelled.mp3"}, std::pair{Encoding::OggVorbis, ".hidden"}}) {
    std::filesystem::copy_file(file(e), *dir_ / name, std::filesystem::copy_options::overwrite_existing);
    auto d = open_audio_file(*dir_ / name);
    ASSERT_TRUE(d.has_value()) << name;
    EXPECT_EQ(d->frames(), std::optional<std::uint64_t>(kFrames)) << name;
  }
}

namespace {

// The bytes of a file with stretches damaged as a bad copy damages them: every 7th byte of each
// stretch inverted, or the stretch overwritten with a pattern.
struct Damage {
  double at;  // where the stretch starts, as a share of the file's bytes
  std::size_t bytes;
  bool overwrite;
};
// The bytes an ID3v2 tag takes at the start of a file, 0 without one.
std::size_t tag_size(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 10 || bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3') return 0;
  return 10 +
         ((bytes[6] & 0x7Fu) << 21 | (bytes[7] & 0x7Fu) << 14 | (bytes[8] & 0x7Fu) << 7 | (bytes[9] & 0x7Fu));
}

std::vector<std::uint8_t> damaged(std::vector<std::uint8_t> bytes, std::initializer_list<Damage> damage) {
  for (const Damage& d : damage) {
    const auto from = static_cast<std::size_t>(d.at * static_cast<double>(bytes.size()));
    for (std::size_t i = from; i < from + d.bytes && i < bytes.size(); ++i) {
      if (d.overwrite)
        bytes[i] = static_cast<std::uint8_t>(i * 37u);
      else if ((i - from) % 7 == 0)
        bytes[i] = static_cast<std::uint8_t>(~bytes[i]);
    }
  }
  return bytes;
}

}  // namespace

// A file damaged part-way plays on past the damage: the stretch the damage took plays as silence,
// everything after it where it was (sample for sample, as in the undamaged file), the track keeps
// its length, and the decoder tells where the silence is. Seeks in it land where reading lands, also
// those of a decoder that has not read as far as the damage.
TEST(DecodingDamaged, KeepsItsLengthAndLaterAudioOnTheBeat) {
  TempDir dir("teska-decode-damaged-mid");
  constexpr std::size_t kSongFrames = 10 * kRate;
  write_wav16(dir / "source.wav", kRate, 2, test_signal(kRate, 2, kSongFrames));
  struct Case {
    const char* name;
    Encoding encoding;
    std::initializer_list<Damage> damage;
  } cases[] = {
      {"cbr-4k-inverted", Encoding::Mp3, {{0.5, 4096, false}}},
      {"vbr-tagged-4k-inverted", Encoding::Mp3Tagged, {{0.5, 4096, false}}},
      {"cbr-20k-overwritten", Encoding::Mp3, {{0.4, 20000, true}}},
      {"vbr-tagged-two-places", Encoding::Mp3Tagged, {{0.3, 4096, false}, {0.7, 20000, true}}},
      {"flac-4k-inverted", Encoding::Flac, {{0.5, 4096, false}}},
      {"flac24-two-places", Encoding::Flac24, {{0.3, 4096, false}, {0.7, 20000, true}}},
      {"flac-at-the-end", Encoding::Flac, {{0.97, 100000, true}}},
      {"ogg-4k-inverted", Encoding::OggVorbis, {{0.5, 4096, false}}},
      {"ogg-two-places", Encoding::OggVorbis, {{0.3, 4096, false}, {0.7, 4096, true}}},
      {"ogg-at-the-head", Encoding::OggVorbis, {{0.15, 2048, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ext = encoding_extension(c.encoding);
    const auto good = dir / (std::string(c.name) + "-good." + ext),
               bad = dir / (std::string(c.name) + "." + ext);
    encode(dir / "source.wav", good, c.encoding);
    write_bytes(bad, damaged(read_bytes(good), c.damage));

    auto clean = open_ok(good);
    const auto expected = decode_all(clean);
    ASSERT_EQ(expected.size(), kSongFrames * 2);
    auto d = open_ok(bad);
    EXPECT_EQ(d.frames(), std::optional<std::uint64_t>(kSongFrames));

    // Read through, the damage told as it is reached, each stretch once.
    std::vector<float> got, block(2 * 4096);
    std::vector<FrameSpan> told;
    for (;;) {
      auto n = decode_next_block(d, block);
      ASSERT_TRUE(n.has_value()) << n.error().text();
      got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
      while (auto reached = d.take_damage_reached()) told.push_back(*reached);
      if (*n < block.size()) break;
    }
    const std::vector<FrameSpan> spans = d.damaged();
    ASSERT_GE(spans.size(), c.damage.size());
    EXPECT_EQ(told, spans);
    ASSERT_EQ(got.size(), expected.size()) << "the track keeps its length";

    // Each damaged place is told about where its bytes lie in the song, after the tags.
    const auto bytes = read_bytes(good);
    const std::size_t audio_from = tag_size(bytes);
    for (std::size_t k = 0; k < c.damage.size(); ++k) {
      const double byte = (c.damage.begin() + k)->at * static_cast<double>(bytes.size());
      const double at = (byte - static_cast<double>(audio_from)) /
                        static_cast<double>(bytes.size() - audio_from) * static_cast<double>(kSongFrames);
      EXPECT_TRUE(
          std::any_of(spans.begin(), spans.end(),
                      [&](const FrameSpan& s) {
                        return static_cast<double>(s.from)<at + 0.15 * kRate&& static_cast<double>(s.to)> at -
                               0.15 * kRate;
                      }))
          << "no silence told near frame " << at;
    }
    for (const FrameSpan& s : spans) {
      ASSERT_LT(s.from, s.to);
      ASSERT_LE(s.to, kSongFrames);
      EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(s.from * 2),
                              got.begin() + static_cast<std::ptrdiff_t>(s.to * 2),
                              [](float v) { return v == 0.0f; }))
          << "silence from " << s.from << " to " << s.to;
    }
    // Before the damage, the file as it was; outside the silence, the audio of the undamaged file at
    // the same place (past damage, the decoder's rounding may differ in the last bits).
    EXPECT_EQ(first_difference(std::span(got).first(spans.front().from * 2),
                               std::span(expected).first(spans.front().from * 2)),
              -1);
    double worst = 0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < kSongFrames; ++i) {
      if (std::any_of(spans.begin(), spans.end(),
                      [&](const FrameSpan& s) { return i >= s.from && i < s.to; }))
        continue;
      for (std::size_t k = 0; k < 2; ++k) {
        const double off = std::fabs(got[i * 2 + k] - expected[i * 2 + k]);
        if (off > worst) worst = off, worst_at = i;
      }
    }
    EXPECT_LT(worst, 1e-3) << "the audio is not where it was at frame " << worst_at;
    const std::size_t after = spans.back().to;

    // A seek lands where reading lands, after the damage and inside it, whether the decoder has read
    // past the damage or not.
    auto fresh = open_ok(bad);
    for (AudioDecoder* seeking : {&d, &fresh}) {
      for (std::uint64_t wanted : {std::uint64_t{after + 5000}, spans.back().from + 10, spans.front().to + 3,
                                   std::uint64_t{kSongFrames - 100}}) {
        const std::uint64_t at = std::min<std::uint64_t>(wanted, kSongFrames - 1);
        SCOPED_TRACE(at);
        ASSERT_TRUE(seek_decoder(*seeking, at).has_value());
        std::vector<float> one(2 * 2048);
        auto n = decode_next_block(*seeking, one);
        ASSERT_TRUE(n.has_value());
        const std::size_t want = std::min<std::size_t>(one.size(), got.size() - at * 2);
        ASSERT_EQ(*n, want);
        EXPECT_EQ(first_difference(std::span(one).first(want), std::span(got).subspan(at * 2, want)), -1);
      }
    }

    // Reading the file once through at import finds the same.
    auto check = check_audio_file(bad);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->plays, kSongFrames);
    EXPECT_EQ(check->states, std::optional<std::uint64_t>(kSongFrames));
    EXPECT_EQ(check->damaged, spans);
    EXPECT_EQ(check->sample_rate, kRate);
  }
}

// How much of a file plays, found by reading it once through: a file cut short plays up to where it
// stops, with no error and no damage told, and is found cut in every format, by the length it still
// states (MP3 and FLAC headers; WAV and AIFF headers, which libsndfile reads only as far as the file
// goes), or, where nothing states the whole length (an Ogg stream, a FLAC written as a stream, an MP3
// without a LAME header), by ending part-way through its audio. The whole file is found whole.
TEST(DecodingChecks, ACutFileIsFoundCutInEveryFormatAndPlaysUpToWhereItStops) {
  TempDir dir("teska-decode-checks");
  constexpr std::size_t kSongFrames = 4 * kRate;
  const auto source = dir / "source.wav";
  write_wav16(source, kRate, 2, test_signal(kRate, 2, kSongFrames));
  const std::string in = "'" + source.string() + "'";
  struct Case {
    const char* name;
    std::optional<Encoding> encoding;
    const char* command;  // otherwise, from `in` into `out`
    bool states_whole;    // the file states the whole length
  } cases[] = {
      {"mp3", Encoding::Mp3, nullptr, true},
      {"mp3", Encoding::Mp3Tagged, nullptr, true},
      {"flac", Encoding::Flac, nullptr, true},
      {"flac", Encoding::Flac24, nullptr, true},
      {"wav", Encoding::Wav16, nullptr, true},
      {"wav", Encoding::ImaAdpcm, nullptr, true},
      {"wav", Encoding::MsAdpcm, nullptr, true},
      {"wav", Encoding::WavFloat, nullptr, true},
      {"wav", Encoding::WavExtensible, nullptr, true},
      {"aiff", Encoding::Aiff, nullptr, true},
      {"aiff", Encoding::Aiff24, nullptr, true},
      {"ogg", Encoding::OggVorbis, nullptr, false},
      // Written to a pipe, which it cannot go back to: its header states no length.
      {"flac", std::nullopt,
       "{ sox -R $in -t raw - | flac -s --force-raw-format --endian=little --sign=signed --channels=2 "
       "--bps=16 --sample-rate=44100 -c - > $out; }",
       false},
      {"mp3", std::nullopt, "lame --quiet -t $in $out", false},
  };
  for (const auto& c : cases) {
    const std::string name = c.encoding ? encoding_name(*c.encoding) : c.command;
    SCOPED_TRACE(name);
    const auto good = dir / ("good." + std::string(c.name)), bad = dir / ("cut." + std::string(c.name));
    if (c.encoding) {
      encode(source, good, *c.encoding);
    } else {
      std::string command = c.command;
      command.replace(command.find("$in"), 3, in);
      command.replace(command.find("$out"), 4, "'" + good.string() + "'");
      ASSERT_EQ(run(command), 0) << command;
    }
    auto whole = check_audio_file(good);
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    EXPECT_FALSE(whole->cut) << "the whole file";
    EXPECT_EQ(whole->states.value_or(whole->plays), whole->plays);

    auto bytes = read_bytes(good);
    bytes.resize(bytes.size() / 2);
    write_bytes(bad, bytes);
    auto check = check_audio_file(bad);
    ASSERT_TRUE(check.has_value()) << check.error().text();
    EXPECT_TRUE(check->cut);
    // The headers and tags take their share of the bytes before the audio does.
    EXPECT_GT(check->plays, kSongFrames / 8);
    EXPECT_LT(check->plays, kSongFrames * 3 / 4);
    if (c.states_whole)
      EXPECT_EQ(check->states, std::optional<std::uint64_t>(kSongFrames));
    else
      EXPECT_LE(check->states.value_or(0), check->plays) << "it states no more than it holds";
    EXPECT_TRUE(check->stopped.empty()) << check->stopped;
    EXPECT_TRUE(check->damaged.empty());
    auto d = open_ok(bad);
    std::size_t handed = 0;
    std::vector<float> block(2 * 4096);
    for (;;) {
      auto n = decode_next_block(d, block);
      ASSERT_TRUE(n.has_value()) << n.error().text();
      handed += *n / 2;
      if (*n < block.size()) break;
    }
    EXPECT_EQ(handed, check->plays);
    EXPECT_EQ(d.known_length(), d.readable() ? std::optional(check->plays) : d.frames());
    EXPECT_EQ(decode_next_block(d, block).value_or(1), 0u) << "nothing after the end";
  }
}

namespace {

// Where each MPEG-1 Layer III frame of an MP3 starts, from its first on (after its ID3v2 tag).
std::vector<std::size_t> mp3_frames(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  static constexpr int kKbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static constexpr int kRates[] = {44100, 48000, 32000, 0};
  std::vector<std::size_t> at;
  for (std::size_t i = from; i + 4 <= bytes.size();) {
    const int kbps = kKbps[bytes[i + 2] >> 4], rate = kRates[(bytes[i + 2] >> 2) & 3];
    if (bytes[i] != 0xFF || (bytes[i + 1] & 0xFE) != 0xFA || kbps == 0 || rate == 0) break;
    at.push_back(i);
    i += static_cast<std::size_t>(144000 * kbps / rate + ((bytes[i + 2] >> 1) & 1));
  }
  return at;
}

std::vector<std::uint8_t> id3v2(std::size_t bytes) {
  std::vector<std::uint8_t> tag{'I', 'D', '3', 3, 0, 0};
  const std::size_t size = bytes - 10;
  for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<std::uint8_t>((size >> shift) & 0x7F));
  if (size >= 11) {  // one text frame, the rest of the tag its text
    const std::size_t text = size - 10;
    tag.insert(tag.end(), {'T', 'X', 'X', 'X'});
    for (int shift : {24, 16, 8, 0}) tag.push_back(static_cast<std::uint8_t>((text >> shift) & 0xFF));
    tag.insert(tag.end(), {0, 0, 0});
    tag.resize(bytes, 'x');
  } else {
    tag.resize(bytes, 0);  // padding
  }
  return tag;
}
std::vector<std::uint8_t> id3v1() {
  std::vector<std::uint8_t> tag{'T', 'A', 'G'};
  tag.resize(128, 'y');
  return tag;
}
std::vector<std::uint8_t> ape(std::size_t items) {
  auto le32 = [](std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  };
  auto header = [&](bool is_header) {
    std::vector<std::uint8_t> h{'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
    le32(h, 2000);
    le32(h, static_cast<std::uint32_t>(items + 32));
    le32(h, 1);
    le32(h, 1u << 31 | (is_header ? 1u << 29 : 0u));
    h.resize(32, 0);
    return h;
  };
  auto tag = header(true);
  tag.resize(tag.size() + items, 'z');
  const auto footer = header(false);
  tag.insert(tag.end(), footer.begin(), footer.end());
  return tag;
}

}  // namespace

// What lies between two frames of an MP3 and holds no audio (the tags that a file made by joining
// tagged files carries there, and junk where the frames' count shows that nothing was lost) takes no
// time and is no damage: the file plays as it does without them, sample for sample, at its length,
// with nothing told, and seeks on either side land where reading lands. Whole files joined play one
// after the other, each without its encoder's delay and padding, as each plays alone.
TEST(DecodingTags, WhatLiesBetweenFramesAndHoldsNoAudioTakesNoTime) {
  TempDir dir("teska-decode-tags");
  constexpr std::size_t kSongFrames = 6 * kRate;
  write_wav16(dir / "source.wav", kRate, 2, test_signal(kRate, 2, kSongFrames));
  std::vector<float> other = test_signal(kRate, 2, kSongFrames / 2);
  std::reverse(other.begin(), other.end());
  write_wav16(dir / "other.wav", kRate, 2, other);
  // A block read after a seek to each frame is the block reading through gave there.
  auto seeks_land_where_reading_lands = [](AudioDecoder& d, const std::vector<float>& read,
                                           std::initializer_list<std::uint64_t> frames) {
    for (std::uint64_t wanted : frames) {
      SCOPED_TRACE(wanted);
      ASSERT_TRUE(seek_decoder(d, wanted).has_value());
      std::vector<float> one(2 * 2048);
      ASSERT_EQ(decode_next_block(d, one).value_or(0), one.size());
      EXPECT_EQ(first_difference(one, std::span(read).subspan(wanted * 2, one.size())), -1);
    }
  };
  std::vector<std::uint8_t> junk(2048);
  for (std::size_t i = 0; i < junk.size(); ++i)
    junk[i] = static_cast<std::uint8_t>(((i * 2654435761u) >> 13) & 0xFE);  // no frame's sync in it

  struct Case {
    const char* name;
    Encoding encoding;
    double at;  // a share of the file's frames
    std::vector<std::uint8_t> between;
  } cases[] = {
      {"cbr, a picture's ID3v2 tag in the middle", Encoding::Mp3, 0.5, id3v2(17700)},
      {"vbr, a 24-byte ID3v2 tag at 70 %", Encoding::Mp3Tagged, 0.7, id3v2(24)},
      {"cbr, ID3v1 and ID3v2 as a join leaves them", Encoding::Mp3, 0.3,
       [] {
         auto both = id3v1();
         const auto v2 = id3v2(110);
         both.insert(both.end(), v2.begin(), v2.end());
         return both;
       }()},
      {"vbr, an APE tag", Encoding::Mp3Tagged, 0.5, ape(300)},
      {"cbr, 2 KB of junk", Encoding::Mp3, 0.5, junk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clean = dir / "clean.mp3", tagged = dir / "tagged.mp3";
    encode(dir / "source.wav", clean, c.encoding);
    const auto bytes = read_bytes(clean);
    const auto frames = mp3_frames(bytes, tag_size(bytes));
    ASSERT_GT(frames.size(), 100u);
    const std::size_t at = frames[static_cast<std::size_t>(c.at * static_cast<double>(frames.size()))];
    auto with = bytes;
    with.insert(with.begin() + static_cast<std::ptrdiff_t>(at), c.between.begin(), c.between.end());
    write_bytes(tagged, with);

    auto expected_decoder = open_ok(clean);
    const auto expected = decode_all(expected_decoder);
    auto d = open_ok(tagged);
    const auto got = decode_all(d);
    ASSERT_EQ(got.size(), kSongFrames * 2);
    EXPECT_EQ(first_difference(got, expected), -1);
    EXPECT_TRUE(d.damaged().empty());
    auto check = check_audio_file(tagged);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->plays, kSongFrames);
    EXPECT_EQ(check->states, std::optional<std::uint64_t>(kSongFrames));
    EXPECT_TRUE(check->damaged.empty());
    EXPECT_FALSE(check->cut);
    // Where the tag lies in the song, and on either side of it.
    const auto tag_frame = static_cast<std::uint64_t>(c.at * kSongFrames);
    seeks_land_where_reading_lands(d, expected,
                                   {tag_frame - 3000, tag_frame - 500, tag_frame + 700, tag_frame + 20000});
  }

  // Two tagged files joined whole (cat), the tags of the first's end and the second's start between.
  encode(dir / "source.wav", dir / "first.mp3", Encoding::Mp3Tagged);
  encode(dir / "other.wav", dir / "second.mp3", Encoding::Mp3Tagged);
  auto joined = read_bytes(dir / "first.mp3");
  const auto second = read_bytes(dir / "second.mp3");
  joined.insert(joined.end(), second.begin(), second.end());
  write_bytes(dir / "joined.mp3", joined);
  auto first_decoder = open_ok(dir / "first.mp3");
  auto second_decoder = open_ok(dir / "second.mp3");
  auto expected = decode_all(first_decoder);
  const auto then = decode_all(second_decoder);
  expected.insert(expected.end(), then.begin(), then.end());
  auto d = open_ok(dir / "joined.mp3");
  EXPECT_EQ(d.frames(), std::optional<std::uint64_t>(kSongFrames + kSongFrames / 2));
  const auto got = decode_all(d);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(first_difference(got, expected), -1);
  auto check = check_audio_file(dir / "joined.mp3");
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->plays, kSongFrames + kSongFrames / 2);
  EXPECT_TRUE(check->damaged.empty());
  EXPECT_FALSE(check->cut);
  seeks_land_where_reading_lands(d, expected,
                                 {100, kSongFrames - 700, kSongFrames + 300, kSongFrames + 30000});
}

namespace {

// A backing as a band's is: two steady tones and a drum's decaying noise every quarter second, the
// same each run. Encoders spend their bits on it unevenly, as on music.
std::vector<float> drummed(std::uint32_t rate, std::size_t frames) {
  auto out = test_signal(rate, 2, frames);
  std::uint32_t x = 0x2545F491u;
  for (std::size_t i = 0; i < frames; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    const double since = static_cast<double>(i % (rate / 4)) / rate;
    const auto hit = static_cast<float>(0.4 * std::exp(-since * 30.0) * (x / 4294967296.0 * 2.0 - 1.0));
    out[2 * i] = 0.6f * out[2 * i] + hit;
    out[2 * i + 1] = 0.6f * out[2 * i + 1] + hit;
  }
  return out;
}

// `bytes` bytes that hold no frame's sync word, the same each run.
std::vector<std::uint8_t> junk_of(std::size_t bytes) {
  std::vector<std::uint8_t> junk(bytes);
  std::uint32_t x = 0x9E3779B9u;
  for (auto& b : junk) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(std::min<std::uint32_t>(x >> 24, 0xFE));
  }
  return junk;
}

}  // namespace

// Bytes put between the frames of an MP3 take no time, whether a LAME header counts its frames or
// not: the frames around them tell (frames lost in place leave bytes that are whole frames of the
// stream, and a frame's audio data begins where the frame before left it, which bytes put between
// them do not change), and a sync word that turns up in them by chance, even one whose false frame
// runs over the true one, is none of the track's. Put between two frames, they leave the file
// playing sample for sample as it did, with nothing told; put inside a frame, the audio after that
// frame stays where it was (that frame's own bytes are mixed with them: what it plays cannot be
// known). Frames overwritten in place keep their time as silence, told as damage; where the frames'
// sizes or count settle how many were lost, the audio after them plays where it was, else within a
// frame of it. Bytes as many as whole frames could take, without a count, are taken for frames lost:
// damage in place leaves just that.
TEST(DecodingTags, BytesPutBetweenFramesTakeNoTimeAndFramesOverwrittenKeepTheirs) {
  TempDir dir("teska-decode-between");
  constexpr double kSeconds = 6;
  enum class Put {
    AtFrame,
    FalseSyncOver,
    FalseSyncIn,
    InAFrame,
    InASideInfo,
    AfterAHeader,
    Overwriting,
    ReplacingAFrame,
    CuttingOut
  };
  enum class Plays { AsItWas, OnTheBeatAfter, SilentOnTheBeat, SilentNearTheBeat, SilentAndLater, Silent };
  struct Case {
    const char* name;
    std::uint32_t rate;
    const char* lame;  // the encoder's options
    Put put;
    std::size_t bytes;
    Plays plays;
  } cases[] = {
      {"48k cbr, no count, 1 KB at a frame's start", 48000, "-t", Put::AtFrame, 1024, Plays::AsItWas},
      {"48k vbr, no count, 1 KB at a frame's start", 48000, "-t -V 2", Put::AtFrame, 1024, Plays::AsItWas},
      {"48k cbr, counted, 1 KB at a frame's start", 48000, "", Put::AtFrame, 1024, Plays::AsItWas},
      {"48k vbr, counted, 1 KB at a frame's start", 48000, "-V 2", Put::AtFrame, 1024, Plays::AsItWas},
      {"48k cbr, no count, a false frame over the true one", 48000, "-t", Put::FalseSyncOver, 1024,
       Plays::AsItWas},
      {"48k vbr, no count, a false frame in the junk", 48000, "-t -V 2", Put::FalseSyncIn, 1024,
       Plays::AsItWas},
      {"48k vbr, counted, a false frame over the true one", 48000, "-V 2", Put::FalseSyncOver, 1024,
       Plays::AsItWas},
      {"48k cbr, no count, 1 KB inside a frame", 48000, "-t", Put::InAFrame, 1024, Plays::OnTheBeatAfter},
      {"48k vbr, no count, 1 KB inside a frame", 48000, "-t -V 2", Put::InAFrame, 1024,
       Plays::OnTheBeatAfter},
      {"48k cbr, no count, 1 KB inside a frame's side information", 48000, "-t", Put::InASideInfo, 1024,
       Plays::SilentOnTheBeat},
      // Zeros first: the frame's side information holds together, but its reservoir does not follow on.
      {"48k cbr, no count, 1 KB after a frame's header", 48000, "-t", Put::AfterAHeader, 1024,
       Plays::SilentOnTheBeat},
      {"48k cbr, no count, 1 KB overwritten", 48000, "-t", Put::Overwriting, 1024, Plays::SilentOnTheBeat},
      {"48k vbr, no count, 1 KB overwritten", 48000, "-t -V 2", Put::Overwriting, 1024,
       Plays::SilentNearTheBeat},
      {"48k vbr, counted, 1 KB overwritten", 48000, "-V 2", Put::Overwriting, 1024, Plays::SilentOnTheBeat},
      // A frame taken out and bytes put in its place that are not whole frames: the reservoir of the
      // frame after them tells that something was lost (how much, without a count, is what the
      // bytes could hold).
      {"48k cbr, no count, a frame replaced by 1 KB", 48000, "-t", Put::ReplacingAFrame, 1024, Plays::Silent},
      {"48k vbr, no count, a frame replaced by 1 KB", 48000, "-t -V 2", Put::ReplacingAFrame, 1024,
       Plays::Silent},
      // A quiet tone at 320 kbit/s keeps the reservoir full, which then says nothing of what lies
      // between frames: the sizes tell bytes put in, and the frames after bytes cut out go on from
      // inside the frame before them.
      {"48k cbr 320, no count, a quiet tone, 1 KB at a frame's start", 48000, "-t -b 320", Put::AtFrame, 1024,
       Plays::AsItWas},
      {"48k cbr 320, no count, a quiet tone, 1 KB cut out", 48000, "-t -b 320", Put::CuttingOut, 1024,
       Plays::Silent},
      {"48k vbr, no count, 1200 bytes (whole frames, by their size) at a frame's start", 48000, "-t -V 2",
       Put::AtFrame, 1200, Plays::SilentAndLater},
      {"48k vbr, counted, 1200 bytes at a frame's start", 48000, "-V 2", Put::AtFrame, 1200, Plays::AsItWas},
      {"44.1k cbr, no count, 1 KB at a frame's start", 44100, "-t", Put::AtFrame, 1024, Plays::AsItWas},
      {"44.1k vbr, no count, 1 KB at a frame's start (the reservoir alone tells)", 44100, "-t -V 2",
       Put::AtFrame, 1024, Plays::AsItWas},
      {"44.1k vbr, no count, 1 KB overwritten", 44100, "-t -V 2", Put::Overwriting, 1024,
       Plays::SilentNearTheBeat},
  };
  // Each case on its own: one that fails leaves the others to run.
  auto play = [&](const Case& c) {
    const bool quiet = std::string_view(c.lame).find("320") != std::string_view::npos;
    const auto source = dir / ((quiet ? "quiet-" : "drummed-") + std::to_string(c.rate) + ".wav");
    const auto song_frames = static_cast<std::size_t>(kSeconds * c.rate);
    if (!std::filesystem::exists(source))
      write_wav16(source, c.rate, 2,
                  quiet ? sine(440, c.rate, 2, song_frames, 0.1f) : drummed(c.rate, song_frames));
    const auto clean = dir / "clean.mp3", spliced = dir / "spliced.mp3";
    ASSERT_EQ(
        run(std::string("lame --quiet ") + c.lame + " '" + source.string() + "' '" + clean.string() + "'"),
        0);
    const auto bytes = read_bytes(clean);
    const auto frames = mp3_frames(bytes, tag_size(bytes));
    ASSERT_GT(frames.size(), 200u);
    // Two fifths of the way in; in time, where that frame starts.
    const std::size_t k = frames.size() * 2 / 5;
    const std::size_t frame_bytes = frames[k + 1] - frames[k];
    auto junk = junk_of(c.bytes);
    std::size_t at = frames[k];
    if (c.put == Put::FalseSyncOver || c.put == Put::FalseSyncIn) {
      // The header of the frame that follows, where its frame would run over that frame's start or
      // end inside the junk.
      const std::size_t false_at = c.put == Put::FalseSyncOver ? c.bytes - frame_bytes / 2 : 100;
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(frames[k]), 4,
                  junk.begin() + static_cast<std::ptrdiff_t>(false_at));
    }
    if (c.put == Put::InAFrame) at += frame_bytes / 2;
    if (c.put == Put::InASideInfo) at += 10;
    if (c.put == Put::AfterAHeader) {
      at += 4;
      std::fill_n(junk.begin(), 32, 0);
    }
    if (c.put == Put::Overwriting || c.put == Put::CuttingOut) at += frame_bytes / 3;
    auto with = bytes;
    if (c.put == Put::ReplacingAFrame) {
      // Where the frame after it begins its audio data (main_data_begin) is not where the frame
      // taken out began its: what was lost shows.
      auto reaches_back = [&](std::size_t frame) { return bytes[frame + 4] << 1 | bytes[frame + 5] >> 7; };
      ASSERT_NE(reaches_back(frames[k]), reaches_back(frames[k + 1]))
          << "the fixture's reservoir moves there";
      with.erase(with.begin() + static_cast<std::ptrdiff_t>(at),
                 with.begin() + static_cast<std::ptrdiff_t>(at + frame_bytes));
    }
    if (c.put == Put::CuttingOut)
      with.erase(with.begin() + static_cast<std::ptrdiff_t>(at),
                 with.begin() + static_cast<std::ptrdiff_t>(at + c.bytes));
    else if (c.put == Put::Overwriting)
      std::copy(junk.begin(), junk.end(), with.begin() + static_cast<std::ptrdiff_t>(at));
    else
      with.insert(with.begin() + static_cast<std::ptrdiff_t>(at), junk.begin(), junk.end());
    write_bytes(spliced, with);

    auto clean_decoder = open_ok(clean);
    const auto expected = decode_all(clean_decoder);
    auto d = open_ok(spliced);
    const auto got = decode_all(d);
    const auto spans = d.damaged();
    auto check = check_audio_file(spliced);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->damaged, spans);
    // Where the bytes went in, in the song, and a little either side (the frames whose audio data
    // could lie in them, the decoder's overlap).
    // A LAME header is a frame of its own, and the delay it states is taken off.
    const bool counted = std::string_view(c.lame).find("-t") == std::string_view::npos;
    const double starts = counted ? (k - 1.0) * 1152 - 1105 : k * 1152.0;
    const auto near_from = static_cast<std::size_t>(starts - 3 * 1152),
               near_to = static_cast<std::size_t>(starts + 4 * 1152);

    switch (c.plays) {
      case Plays::AsItWas:
        EXPECT_EQ(first_difference(got, expected), -1);
        EXPECT_TRUE(spans.empty());
        EXPECT_EQ(check->plays, expected.size() / 2);
        EXPECT_FALSE(check->cut);
        // A seek past the bytes lands where reading lands.
        for (std::size_t wanted : {near_to + 500, near_from}) {
          ASSERT_TRUE(seek_decoder(d, wanted).has_value());
          std::vector<float> one(2 * 2048);
          ASSERT_EQ(decode_next_block(d, one).value_or(0), one.size());
          EXPECT_EQ(first_difference(one, std::span(expected).subspan(wanted * 2, one.size())), -1) << wanted;
        }
        break;
      case Plays::OnTheBeatAfter: {
        ASSERT_EQ(got.size(), expected.size()) << "the bytes put in took no time";
        EXPECT_EQ(
            first_difference(std::span(got).first(near_from * 2), std::span(expected).first(near_from * 2)),
            -1);
        double worst = 0;
        for (std::size_t i = near_to * 2; i < got.size(); ++i)
          worst = std::max(worst, std::fabs(got[i] - expected[i]) * 1.0);
        EXPECT_LT(worst, 1e-3) << "the audio after the frame is where it was";
        for (const FrameSpan& s : spans) EXPECT_TRUE(s.from < near_to && s.to > near_from) << s.from;
        break;
      }
      case Plays::SilentOnTheBeat:
      case Plays::SilentNearTheBeat:
      case Plays::SilentAndLater:
      case Plays::Silent: {
        ASSERT_FALSE(spans.empty()) << "told as damage";
        EXPECT_TRUE(std::any_of(spans.begin(), spans.end(),
                                [&](const FrameSpan& s) { return s.from < near_to && s.to > near_from; }));
        for (const FrameSpan& s : spans) {
          ASSERT_LE(s.to * 2, got.size());
          EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(s.from * 2),
                                  got.begin() + static_cast<std::ptrdiff_t>(s.to * 2),
                                  [](float v) { return v == 0.0f; }));
        }
        const auto lost =
            static_cast<std::int64_t>(got.size() / 2) - static_cast<std::int64_t>(expected.size() / 2);
        if (c.plays == Plays::Silent) break;
        if (c.plays == Plays::SilentNearTheBeat) {
          EXPECT_LE(std::abs(lost), 1152) << "within a frame of where it was";
          break;
        }
        if (c.plays == Plays::SilentAndLater) {
          EXPECT_GE(lost, 1152) << "as many frames as the bytes could hold";
          break;
        }
        ASSERT_EQ(lost, 0) << "the frames lost keep their time";
        double worst = 0;
        for (std::size_t i = spans.back().to * 2; i < got.size(); ++i)
          worst = std::max(worst, std::fabs(got[i] - expected[i]) * 1.0);
        EXPECT_LT(worst, 1e-3) << "after the silence, the audio is where it was";
        break;
      }
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(c);
  }
}

// An MP3 with junk between its ID3v2 tag and its first frame is not recognised by its content (it
// has no header of its own to be known by); named as an MP3, it is, as the decoding library opens it
// by its name, and plays all of itself.
TEST(DecodingNames, AnMp3WithJunkAfterItsTagOpensByItsName) {
  TempDir dir("teska-decode-junk");
  constexpr std::size_t kSongFrames = 3 * kRate;
  write_wav16(dir / "source.wav", kRate, 2, test_signal(kRate, 2, kSongFrames));
  encode(dir / "source.wav", dir / "tagged.mp3", Encoding::Mp3Tagged);
  const auto bytes = read_bytes(dir / "tagged.mp3");
  ASSERT_GE(bytes.size(), 10u);
  const std::size_t tag_end = tag_size(bytes);
  ASSERT_GT(tag_end, 10u);
  std::vector<std::uint8_t> junk(2048);
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  auto with_junk = bytes;
  with_junk.insert(with_junk.begin() + static_cast<std::ptrdiff_t>(tag_end), junk.begin(), junk.end());
  auto cut = bytes;
  cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(tag_end),
            cut.begin() + static_cast<std::ptrdiff_t>(tag_end + 2048));

  struct Case {
    const char* name;
    const std::vector<std::uint8_t>& bytes;
    std::optional<std::uint64_t> frames;  // none: refused
  } cases[] = {
      {"junk.mp3", with_junk, kSongFrames},
      {"JUNK.MP3", with_junk, kSongFrames},
      {"junk", with_junk, std::nullopt},
      {"junk.wav", with_junk, std::nullopt},
      // The frames cut took the LAME header with them: what is left plays, encoder delay and all.
      {"cut.mp3", cut, (kSongFrames + 1104 + 1152) / 1152 * 1152 - 3 * 1152},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, c.bytes);
    auto d = open_audio_file(dir / c.name);
    if (!c.frames) {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().text(), std::string(c.name) + " is not audio this version can play");
      continue;
    }
    ASSERT_TRUE(d.has_value()) << d.error().text();
    if (std::string_view(c.name) == "cut.mp3") {
      // Some frames are gone with the cut: a little less than the song, never more.
      EXPECT_LT(d->frames().value_or(0), kSongFrames + 2304);
      EXPECT_GT(d->frames().value_or(0), kSongFrames - 8 * 1152);
    } else {
      EXPECT_EQ(d->frames(), c.frames);
    }
    EXPECT_EQ(decode_all(*d).size(), *d->frames() * 2);
    EXPECT_TRUE(d->damaged().empty());
  }
}
