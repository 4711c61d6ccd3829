#include "sondo/pulse/period_accounts.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sondo::pulse {

void PeriodAccounts::clear() noexcept {
  next_ = count_ = 0;
  beyond_ = false;
  last_read_.reset();
  increases_ = {};
  period_ = 0;
  gives_latency_ = false;
}

void PeriodAccounts::note(std::int64_t at_ns, std::uint64_t read, std::int64_t sink_ns) noexcept {
  if (rate_ == 0) return;
  if (last_read_ && read < *last_read_) clear();
  if (last_read_ && read > *last_read_) {
    std::rotate(increases_.begin(), increases_.begin() + 1, increases_.end());
    increases_.back() = read - *last_read_;
    // The period: what the recent increases have in common (a period that grows shows once they
    // all take the larger one).
    std::uint64_t common = 0;
    for (const std::uint64_t increase : increases_) common = std::gcd(common, increase);
    const bool agreed = increases_.front() != 0 && common >= kLeastPeriod;
    const std::uint64_t now = agreed ? common : 0;
    // Answers bracketed by another period go.
    if (now != period_ && period_ != 0) next_ = count_ = 0;
    period_ = now;
  }
  last_read_ = read;
  gives_latency_ = gives_latency_ || sink_ns > 0;
  const double origin = static_cast<double>(at_ns) + static_cast<double>(sink_ns) -
                        static_cast<double>(read) * 1e9 / static_cast<double>(rate_);
  // A server whose whole graph was held up a while (a busy machine) plays the rest of the stream
  // that much later, by any part of a period or more. An answer is never later than when its frame
  // is heard and at most a period earlier: one that says the stream is heard later than the bracket
  // allows, or earlier by more than a period, tells of that. Two in a row (one may be stamped late)
  // start the bracket afresh from them.
  if (const auto agreed = bracket(at_ns)) {
    const double width = static_cast<double>(period()) * 1e9 / static_cast<double>(rate_);
    const bool beyond = origin > agreed->origin_ns + agreed->within_ns + kStampSlackNs ||
                        origin < agreed->origin_ns - agreed->within_ns - width - kStampSlackNs;
    if (beyond && beyond_) {
      const std::size_t last = (next_ + kKept - 1) % kKept;
      at_ns_[0] = at_ns_[last];
      origin_ns_[0] = origin_ns_[last];
      next_ = count_ = 1;
    }
    beyond_ = beyond;
  }
  at_ns_[next_] = at_ns;
  origin_ns_[next_] = origin;
  next_ = (next_ + 1) % kKept;
  count_ = std::min(count_ + 1, kKept);
}

std::optional<PeriodAccounts::Account> PeriodAccounts::account(std::int64_t now_ns) const noexcept {
  auto agreed = bracket(now_ns);
  if (!agreed || !beyond_) return agreed;
  // Held up, the truth lies within a period after the last answer; stamped late, where the bracket
  // says: the account covers both until the next answer tells.
  const double width = static_cast<double>(period()) * 1e9 / static_cast<double>(rate_);
  const double last = origin_ns_[(next_ + kKept - 1) % kKept];
  const double from = std::min(agreed->origin_ns - agreed->within_ns, last);
  const double to = std::max(agreed->origin_ns + agreed->within_ns, last + width);
  return Account{(from + to) / 2.0, (to - from) / 2.0};
}

std::optional<PeriodAccounts::Account> PeriodAccounts::bracket(std::int64_t now_ns) const noexcept {
  const std::uint64_t frames = period();
  if (frames == 0) return std::nullopt;
  std::size_t n = 0;
  for (std::size_t k = 0; k < count_; ++k)
    if (at_ns_[k] <= now_ns && now_ns - at_ns_[k] <= std::chrono::nanoseconds(kSpan).count())
      sorted_[n++] = origin_ns_[k];
  if (n == 0) return std::nullopt;
  std::sort(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(n));
  // The bracket most answers agree on: the period-wide window holding the most of them (the first
  // such, from the earliest: an answer stamped late lies above it).
  const double width = static_cast<double>(frames) * 1e9 / static_cast<double>(rate_);
  std::size_t best = 0, from = 0, to = 0;
  for (std::size_t i = 0, j = 0; i < n; ++i) {
    j = std::max(j, i);
    while (j + 1 < n && sorted_[j + 1] - sorted_[i] <= width) ++j;
    if (j - i + 1 > best) best = j - i + 1, from = i, to = j;
  }
  // Frame 0 is heard no earlier than the latest answer says, and no later than a period after the
  // earliest.
  const double earliest = sorted_[to], latest = sorted_[from] + width;
  return Account{(earliest + latest) / 2.0, (latest - earliest) / 2.0};
}

}  // namespace sondo::pulse
