/*
 * Checks the advice lines that video_advice gives for a video's size, frame rate and codec, as
 * whole texts and in order. Each table row goes through shape(), which builds the input, and
 * texts(), which turns the answer into strings to compare. The last test checks
 * FrameRate::per_second directly, including the zero divisor that the advice table also uses.
 */
#include <gtest/gtest.h>

#include "core/model/video_advice.hpp"

namespace {

using kiv_core::FrameRate;
using kiv_core::VideoShape;

std::vector<std::string> texts(const VideoShape& shape) {
  std::vector<std::string> out;
  for (const auto& a : kiv_core::video_advice(shape)) out.push_back(a.text());
  return out;
}

// Built by a function rather than braces: g++ 12 warns falsely on braced optional texts.
VideoShape shape(std::optional<std::uint32_t> w, std::optional<std::uint32_t> h,
                 std::optional<FrameRate> rate, std::optional<std::string> codec) {
  VideoShape out;
  out.width = w;
  out.height = h;
  out.frame_rate = rate;
  out.codec = std::move(codec);
  return out;
}

const std::string kRateTail = " frames a second rather than 30, so motion may judder against the music";

TEST(VideoAdvice, AnswersTheLinesInOrderWithTheirTexts) {
  struct Case {
    const char* what;
    VideoShape shape;
    std::vector<std::string> lines;
  };
  // A missing width or height replaces the other advice: the row without a width has 25 fps and
  // hvc1, which bring two lines in the row above, yet only the unreadable line is expected.
  // 30000/1001 is about 0.03 from 30, too near to earn a line.
  const std::vector<Case> cases = {
      {"square, 29.97, avc1", shape(1080, 1080, FrameRate{30000, 1001}, "avc1"), {}},
      {"wide, 25, hvc1",
       shape(1920, 1080, FrameRate{25, 1}, "hvc1"),
       {"1920\u00d71080 is not square, so the stage screen will show black bars beside it", "25" + kRateTail,
        "encoded as HEVC (H.265) rather than H.264, which not every computer can play"}},
      {"no width",
       shape(std::nullopt, 1080, FrameRate{25, 1}, "hvc1"),
       {"its size and frame rate could not be read, so it may not play"}},
      {"no height",
       shape(1080, std::nullopt, std::nullopt, std::nullopt),
       {"its size and frame rate could not be read, so it may not play"}},
      {"square, nothing else", shape(720, 720, std::nullopt, std::nullopt), {}},
      {"seconds 0", shape(720, 720, FrameRate{30, 0}, std::nullopt), {"0" + kRateTail}},
      {"unknown code",
       shape(720, 720, std::nullopt, "xvid"),
       {"encoded as xvid rather than H.264, which not every computer can play"}},
      {"avc3", shape(720, 720, std::nullopt, "avc3"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.shape), c.lines) << c.what;
}

TEST(VideoAdvice, RateThresholdAndRounding) {
  struct Case {
    FrameRate rate;
    std::optional<std::string> fps;  // none: no rate line
  };
  // A rate line appears from about 0.1 away from 30: 299/10 gets one, while 599/20 is 0.05 away
  // and gets none. Figures are rounded to two decimals and drop trailing zeros, so 2000/3 reads
  // 666.67 but 25/1 reads 25.
  const Case cases[] = {
      {{301, 10}, "30.1"},                                 // just above 0.1 away in double precision
      {{299, 10}, "29.9"},     {{599, 20}, std::nullopt},  // 29.95
      {{30, 1}, std::nullopt}, {{24000, 1001}, "23.98"},  {{60000, 1001}, "59.94"}, {{49, 2}, "24.5"},
      {{25, 1}, "25"},         {{2000, 3}, "666.67"},     {{1, 3}, "0.33"},
  };
  for (const auto& c : cases) {
    // A square size and no codec leave the rate as the only possible source of a line.
    const auto lines = texts(shape(500, 500, c.rate, std::nullopt));
    if (!c.fps) {
      EXPECT_TRUE(lines.empty()) << c.rate.frames << "/" << c.rate.seconds;
      continue;
    }
    // This must stop the test on a wrong count, because the next line indexes the first element.
    ASSERT_EQ(lines.size(), 1u) << c.rate.frames << "/" << c.rate.seconds;
    EXPECT_EQ(lines[0], *c.fps + kRateTail);
  }
}

TEST(VideoAdvice, NamesEachKnownCodec) {
  const std::pair<const char*, const char*> cases[] = {
      {"hvc1", "HEVC (H.265)"}, {"hev1", "HEVC (H.265)"},  {"av01", "AV1"},
      {"vp09", "VP9"},          {"mp4v", "MPEG-4 Part 2"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(texts(shape(8, 8, std::nullopt, code)),
              std::vector<std::string>{std::string("encoded as ") + name +
                                       " rather than H.264, which not every computer can play"});
  }
}

TEST(FrameRate, PerSecond) {
  EXPECT_NEAR((FrameRate{30000, 1001}).per_second(), 29.97, 0.001);
  // Zero seconds answers 0 instead of dividing, which is why the advice reads "0 frames a second"
  // for 30/0.
  EXPECT_EQ((FrameRate{30, 0}).per_second(), 0.0);
}

}  // namespace
