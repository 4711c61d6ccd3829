// How long a playback stream's server has lately taken to answer, at the most.
#include <gtest/gtest.h>

#include <vector>

#include "sondo/pulse/render.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 1'000'000'000;

// When an answer is noted, in seconds on a made-up timeline, and how long it took.
struct Answer {
  double at_s;
  std::chrono::milliseconds took;
};

struct SlowestCase {
  const char* what;
  std::vector<Answer> answers;
  double now_s;
  std::chrono::milliseconds slowest;
};

}  // namespace

TEST(PulseSlowestLately, IsTheSlowestAnswerOfTheLastTenSeconds) {
  // The expected values step at whole seconds: 40 ms noted at 100.5 still counts at 109.9 but not
  // at 110.1, although that is only 9.6 s after it. Answers are noted in the order listed, which
  // the last case needs: 105.0 comes after 120.0, and its 80 ms must not count.
  const SlowestCase cases[] = {
      {"no answer yet", {}, 100.0, 0ms},
      {"one answer", {{100.2, 3ms}}, 100.5, 3ms},
      {"the slowest of several", {{100.2, 3ms}, {101.7, 40ms}, {104.1, 2ms}}, 105.0, 40ms},
      {"a slow answer nine seconds ago still counts", {{100.5, 40ms}, {108.0, 2ms}}, 109.9, 40ms},
      {"one over ten seconds ago no longer does", {{100.5, 40ms}, {108.0, 2ms}}, 110.1, 2ms},
      {"nor when no answer came since", {{100.5, 40ms}}, 130.0, 0ms},
      {"a quick answer after a slow one in the same second", {{100.1, 40ms}, {100.9, 1ms}}, 101.0, 40ms},
      {"answers long after the last keep none of the old seconds",
       {{100.5, 40ms}, {101.5, 30ms}, {125.2, 1ms}},
       125.3,
       1ms},
      {"an answer older than the window counts for nothing", {{120.0, 1ms}, {105.0, 80ms}}, 120.5, 1ms},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, so that no answer carries over into the next.
    sondo::pulse::SlowestLately slowest;
    for (const auto& a : c.answers)
      slowest.note(static_cast<std::int64_t>(a.at_s * kSecond),
                   std::chrono::duration_cast<std::chrono::nanoseconds>(a.took));
    EXPECT_EQ(slowest.at(static_cast<std::int64_t>(c.now_s * kSecond)), c.slowest) << c.what;
  }
}
