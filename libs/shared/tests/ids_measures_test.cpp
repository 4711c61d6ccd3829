/*
 * Pins the text form and order of the typed ids, and how the measures treat values at and beyond
 * their limits. An id is minted or parsed, then compared through its text or through its ordering.
 * The measures are plain values, so each expectation stands alone and most of them probe a
 * threshold, a NaN or an overflow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "shared/ids.hpp"
#include "shared/measures.hpp"

using namespace kiv_shared;

TEST(Ids, MintedIdsAreVersionFourWithTheRfcVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto text = SongId::generate().to_string();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth group, where
    // the two top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_TRUE(seen.insert(text).second);
  }
}

TEST(Ids, ReadsEitherCaseAndWritesLowerCase) {
  auto upper = SetlistId::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  auto lower = SetlistId::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  EXPECT_EQ(upper->to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(Ids, RefusesTextThatIsNotAHyphenatedUuid) {
  for (std::string_view bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb469fa16570867728950e",
                               "0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5b_d9cb-469f-a165-70867728950e",
                               "{0f8fad5b-d9cb-469f-a165-70867728950e}"})
    EXPECT_FALSE(SongId::parse(bad).has_value()) << bad;
}

TEST(Ids, OrderIsTheBigEndianByteOrder) {
  // The first byte decides, 0x0f against 0x10, although the later bytes of a are mostly larger.
  // Comparing the bytes as little-endian words would turn the order round.
  auto a = *SongId::parse("0fffffff-ffff-4fff-bfff-ffffffffffff");
  auto b = *SongId::parse("10000000-0000-4000-8000-000000000000");
  EXPECT_LT(a, b);
  std::map<SongId, int> m{{b, 2}, {a, 1}};
  EXPECT_EQ(m.begin()->first, a);
}

TEST(Measures, PlaybackRateEffectiveValue) {
  // Rates within 0.004 of normal speed snap to 1.0, while 1.006 is kept. Outside 0.5 to 1.5 the
  // nearer bound applies, and NaN plays at normal speed.
  struct Case {
    float in, out;
  } cases[] = {{1.004f, 1.0f}, {0.996f, 1.0f}, {1.006f, 1.006f}, {0.3f, 0.5f}, {2.0f, 1.5f}, {0.75f, 0.75f}};
  for (auto c : cases) EXPECT_FLOAT_EQ(PlaybackRate{c.in}.effective(), c.out) << c.in;
  EXPECT_EQ(PlaybackRate{std::nanf("")}.effective(), 1.0f);
}

TEST(Measures, GuitarRemovalBelowThresholdIsOff) {
  EXPECT_FALSE(GuitarRemoval{0.004f}.is_on());
  EXPECT_TRUE(GuitarRemoval{0.005f}.is_on());
}

TEST(Measures, ConversionsSaturateInsteadOfOverflowing) {
  // Converting a double that the integer type cannot hold is undefined in C++, so these inputs
  // have to be caught before the cast.
  EXPECT_EQ(seconds_to_frames(1.5, 48000), Frames{72000});
  EXPECT_EQ(seconds_to_frames(-3.0, 48000), Frames{0});
  EXPECT_EQ(seconds_to_frames(std::nan(""), 48000), Frames{0});
  EXPECT_EQ(seconds_to_frames(1e300, 48000).value, UINT64_MAX);
  EXPECT_EQ(seconds_to_frames(INFINITY, 48000).value, UINT64_MAX);
  EXPECT_EQ(saturating_i64(-1e300), INT64_MIN);
  EXPECT_EQ(saturating_u32(5e9), UINT32_MAX);
  // A plain unsigned 3 - 5 would wrap to a huge count.
  EXPECT_EQ(Frames{3} - Frames{5}, Frames{0});
  EXPECT_FLOAT_EQ(clamp_level(1.5f), 1.0f);
  EXPECT_FLOAT_EQ(clamp_level(-0.5f), 0.0f);
  EXPECT_FLOAT_EQ(clamp_level(std::nanf("")), 0.0f);
}

// 881327 frames at 44100 are 19.98 seconds and read 0:19. The hour shows only from 3600 seconds
// on, and a rate of zero gives 0:00 instead of a division by zero.
TEST(Measures, AClockTextReadsWholeSecondsRoundedDown) {
  struct Case {
    std::uint64_t frames;
    SampleRate rate;
    const char* text;
  } cases[] = {
      {0, 44100, "0:00"},
      {44099, 44100, "0:00"},
      {881327, 44100, "0:19"},
      {882000, 44100, "0:20"},
      {48000 * 61, 48000, "1:01"},
      {48000 * 600, 48000, "10:00"},
      {48000 * 3599, 48000, "59:59"},
      {48000ull * 3600, 48000, "1:00:00"},
      {48000ull * 36061, 48000, "10:01:01"},
      {12345, 0, "0:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clock_text(Frames{c.frames}, c.rate), c.text) << c.frames << " at " << c.rate;
}
