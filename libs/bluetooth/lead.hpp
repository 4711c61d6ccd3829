// Signal lead times: how long a device takes to react to a written signal, measured on this machine
// from the write to the confirming reply, so that a timeline cue can fire that much early.
//
// The estimator is shared by the hub (which records a sample for every confirmed reply) and the
// device service (which reads medians, fills it from the Bluetooth cache and saves it), always
// behind its own lock (`SharedLeads`), never held together with the service lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "shared/guarded.hpp"
#include "shared/ids.hpp"

namespace kiv_bluetooth {

// A measured delay, to the nanosecond; never negative.
using Delay = std::chrono::nanoseconds;

// Each signal's samples, oldest first.
using LeadSamples = std::unordered_map<kiv_shared::SignalId, std::vector<Delay>>;

class LeadEstimator {
 public:
  // At most this many samples per signal: the most recent ones.
  static constexpr std::size_t kMaxSamples = 9;

  // Appends the sample, dropping the signal's oldest first when it already holds nine.
  void record(const kiv_shared::SignalId& signal, Delay delay);
  // Puts these samples in place of every sample held (those of unmentioned signals go too): the
  // last nine of each list, in order; a signal with an empty list gets no entry.
  void replace_samples(const LeadSamples& samples);
  LeadSamples samples() const;
  // The signal's samples, oldest first; empty when it has none.
  std::vector<Delay> samples_of(const kiv_shared::SignalId& signal) const;

  bool operator==(const LeadEstimator&) const = default;

 private:
  std::unordered_map<kiv_shared::SignalId, std::deque<Delay>> samples_;
};

// The median of the signal's samples: the middle one of an odd count; the exact mean of the two
// middle ones of an even count, halved to the nanosecond with a remaining half dropped. None when
// the signal has no samples.
std::optional<Delay> measured_lead_median(const LeadEstimator& estimator, const kiv_shared::SignalId& signal);

// The estimator behind its own lock, shared by the device service and the hub.
using SharedLeads = kiv_shared::Guarded<LeadEstimator>;

}  // namespace kiv_bluetooth
