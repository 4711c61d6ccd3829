// How much a playback stream's queue is filled up with when the server's requests come late.
#include <gtest/gtest.h>

#include "sondo/pulse/render.hpp"

namespace {

struct TopUpCase {
  const char* what;
  double reading;
  std::uint64_t written;
  std::uint64_t frames;
};

}  // namespace

TEST(PulseTopUp, AQueueUnderHalfTheBufferIsFilledToTheWholeBufferAtMostTwiceOver) {
  constexpr std::uint32_t kBuffer = 7200;  // 150 ms at 48 kHz
  const TopUpCase cases[] = {
      {"full", 10000.0, 17200, 0},
      {"three quarters", 10000.0, 15400, 0},
      {"exactly half", 10000.0, 13600, 0},
      {"just under half", 10000.5, 13600, 3600},
      {"a quarter", 10000.0, 11800, 5400},
      {"run dry", 10000.0, 10000, 7200},
      {"read past the last write", 13600.0, 10000, 10800},
      {"far past it: never more than twice the buffer", 100000.0, 10000, 14400},
      {"nothing written yet, reading at 0", 0.0, 0, 7200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sondo::pulse::top_up_frames(c.reading, c.written, kBuffer), c.frames) << c.what;
}
