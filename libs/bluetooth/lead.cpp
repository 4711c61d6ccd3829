/*
 * Keeps the latest reply delays of each signal and works out their median. `record` and
 * `replace_samples` hold to the same rules: at most `kMaxSamples` for a signal, newest at the
 * back, negative delays raised to zero. The median is taken on a sorted copy, so the stored order,
 * which decides what is dropped next, isn't disturbed.
 */
#include "bluetooth/lead.hpp"

#include <algorithm>

namespace kiv_bluetooth {

void LeadEstimator::record(const kiv_shared::SignalId& signal, Delay delay) {
  auto& queue = samples_[signal];
  if (queue.size() >= kMaxSamples) queue.pop_front();
  queue.push_back(std::max(delay, Delay::zero()));
}

void LeadEstimator::replace_samples(const LeadSamples& samples) {
  // Built aside and then moved in whole, so signals absent from `samples` lose what they had.
  std::unordered_map<kiv_shared::SignalId, std::deque<Delay>> fresh;
  for (const auto& [signal, list] : samples) {
    if (list.empty()) continue;
    // Skips from the front to keep the newest: with `kMaxSamples` + 2 entries, the first two are
    // left out.
    const std::size_t skip = list.size() > kMaxSamples ? list.size() - kMaxSamples : 0;
    auto& queue = fresh[signal];
    for (std::size_t i = skip; i < list.size(); ++i) queue.push_back(std::max(list[i], Delay::zero()));
  }
  samples_ = std::move(fresh);
}

LeadSamples LeadEstimator::samples() const {
  LeadSamples out;
  for (const auto& [signal, queue] : samples_)
    out.emplace(signal, std::vector<Delay>(queue.begin(), queue.end()));
  return out;
}

std::vector<Delay> LeadEstimator::samples_of(const kiv_shared::SignalId& signal) const {
  const auto found = samples_.find(signal);
  if (found == samples_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

std::optional<Delay> measured_lead_median(const LeadEstimator& estimator,
                                          const kiv_shared::SignalId& signal) {
  auto sorted = estimator.samples_of(signal);
  if (sorted.empty()) return std::nullopt;
  std::ranges::sort(sorted);
  const std::size_t n = sorted.size();
  if (n % 2 == 1) return sorted[n / 2];
  // Halved before adding, so two long delays cannot overflow; the two halves' odd nanoseconds make
  // at most one more, and a remaining half is dropped.
  const auto a = sorted[n / 2 - 1].count();
  const auto b = sorted[n / 2].count();
  // For 3 ns and 5 ns: 1 + 2 + (1 + 1) / 2 = 4. For 3 ns and 4 ns: 1 + 2 + (1 + 0) / 2 = 3.
  return Delay(a / 2 + b / 2 + ((a % 2) + (b % 2)) / 2);
}

}  // namespace kiv_bluetooth
