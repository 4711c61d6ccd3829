// When a stream is heard on a server that takes it a period at a time and says nothing of its
// output: its answers, each up to a period early, bracket the truth once they fall at many moments
// of the period; a server that reads as it goes, or gives its output's latency, is left as it says.
#include "sondo/pulse/period_accounts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

using sondo::pulse::PeriodAccounts;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
// Frame 0 of the stream is heard at this moment (ns on the steady clock).
constexpr double kTruth = 5e9;

struct Server {
  const char* what;
  std::uint64_t period;  // frames taken at a time; 0: it reads as it goes
  std::int64_t sink_ns;  // the latency of its output it gives
  int late_every;        // every how many answers one is stamped late (0: none)
  bool bracketed;        // an account is drawn from its answers
};

// An answer every `every_ns` from `from_ns` for `count` answers, as the server gives them: what it
// has read by the answer's moment (a period server has read the period being heard and the one
// after it begins), stamped late by 8 ms now and then. Frame 0 is heard at `truth`.
void answer(PeriodAccounts& accounts, const Server& s, double from_ns, double every_ns, int count,
            double truth = kTruth) {
  for (int k = 0; k < count; ++k) {
    const double at = from_ns + k * every_ns;
    const double heard = (at - truth) * kRate / 1e9;  // the frame heard at `at`
    const auto read = s.period == 0 ? static_cast<std::uint64_t>(heard)
                                    : (static_cast<std::uint64_t>(heard) / s.period + 1) * s.period;
    const bool late = s.late_every > 0 && k % s.late_every == s.late_every - 1;
    const double stamped = at + (late ? 8e6 : 0.0);
    accounts.note(static_cast<std::int64_t>(stamped), read, s.sink_ns);
  }
}

}  // namespace

TEST(PulsePeriodAccounts, APeriodServersAnswersBracketWhenTheStreamIsHeardToHalfAMillisecond) {
  const Server servers[] = {
      {"PipeWire's Pulse service at 1024 frames", 1024, 0, 0, true},
      {"the same at 256 frames", 256, 0, 0, true},
      {"the same at 2048 frames, one answer in ten stamped late", 2048, 0, 10, true},
      {"a server that reads as it goes", 0, 0, 0, false},
      {"a period server that gives its output's latency", 1024, 5'000'000, 0, false},
  };
  for (const Server& s : servers) {
    SCOPED_TRACE(s.what);
    PeriodAccounts accounts(kRate);
    // Two seconds of answers, 5.3 ms apart (never in step with the period).
    const double first = kTruth + 1e9, every = 5.3e6;
    answer(accounts, s, first, every, 378);
    const auto now = static_cast<std::int64_t>(first + 378 * every);
    const auto account = accounts.account(now);
    ASSERT_EQ(account.has_value(), s.bracketed);
    if (!s.bracketed) {
      EXPECT_EQ(accounts.period(), 0u);
      continue;
    }
    EXPECT_EQ(accounts.period(), s.period);
    EXPECT_LE(account->within_ns, 0.25e6);
    EXPECT_LE(std::fabs(account->origin_ns - kTruth), account->within_ns + 1e3);
  }
}

TEST(PulsePeriodAccounts, TheBracketNarrowsAsAnswersComeAndFollowsAPeriodThatGrows) {
  const Server at1024{"", 1024, 0, 0, true}, at2048{"", 2048, 0, 0, true};
  PeriodAccounts accounts(kRate);
  const double first = kTruth + 1e9, every = 5.3e6;
  // The first answers: no account until the period shows, then a wide one.
  int answers = 0;
  std::optional<PeriodAccounts::Account> first_account;
  while (!first_account && answers < 100) {
    answer(accounts, at1024, first + answers * every, every, 1);
    ++answers;
    first_account = accounts.account(static_cast<std::int64_t>(first + answers * every));
  }
  ASSERT_TRUE(first_account.has_value());
  EXPECT_GE(answers, 6) << "an account before the period showed";
  EXPECT_GT(first_account->within_ns, 1e6);
  EXPECT_LE(std::fabs(first_account->origin_ns - kTruth), first_account->within_ns + 1e3);
  answer(accounts, at1024, first + answers * every, every, 200 - answers);
  // The server's period doubles (another client asked for a longer one): it is seen within a few
  // periods, and the answers go on bracketing the truth.
  answer(accounts, at2048, first + 200 * every, every, 60);
  EXPECT_EQ(accounts.period(), 2048u);
  answer(accounts, at2048, first + 260 * every, every, 340);
  const auto later = accounts.account(static_cast<std::int64_t>(first + 600 * every));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(accounts.period(), 2048u);
  EXPECT_LE(later->within_ns, 0.25e6);
  EXPECT_LE(std::fabs(later->origin_ns - kTruth), later->within_ns + 1e3);
}

TEST(PulsePeriodAccounts, AServerHeldUpAWhileIsFollowedWithinAFewAnswers) {
  const Server pipewire{"", 1024, 0, 10, true};
  // Its graph held up for periods, or for part of one: the rest of the stream is heard that much
  // later. An eighth of a second on (the answers from before still outnumber the new ones), the
  // bracket holds the new truth.
  for (const double held : {85e6, 12e6}) {
    SCOPED_TRACE(held);
    PeriodAccounts accounts(kRate);
    const double first = kTruth + 1e9, every = 2.1e6;
    answer(accounts, pipewire, first, every, 500);
    const double resumed = first + 500 * every + held;
    // Every answer after a hold-up of periods tells of it: from the first on, the account holds the
    // new truth, wide until the answers agree again, and is never narrow and off.
    for (int k = 0; k < 10; ++k) {
      answer(accounts, pipewire, resumed + k * every, every, 1, kTruth + held);
      const auto now = accounts.account(static_cast<std::int64_t>(resumed + (k + 1) * every));
      ASSERT_TRUE(now.has_value());
      if (held > static_cast<double>(pipewire.period) * 1e9 / kRate) {
        EXPECT_LE(std::fabs(now->origin_ns - (kTruth + held)), now->within_ns + 1e3)
            << k + 1 << " answers after";
      }
    }
    // (The last answer is not one stamped late: the account would say it is in doubt.)
    answer(accounts, pipewire, resumed + 10 * every, every, 49, kTruth + held);
    const auto account = accounts.account(static_cast<std::int64_t>(resumed + 59 * every));
    ASSERT_TRUE(account.has_value());
    EXPECT_LE(std::fabs(account->origin_ns - (kTruth + held)), account->within_ns + 1e3);
    EXPECT_LE(account->within_ns, 2e6);
  }
}
