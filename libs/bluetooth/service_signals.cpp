// The device service's signal edits, sends and lead times.
#include <algorithm>

#include "bluetooth/list.hpp"
#include "bluetooth/service.hpp"
#include "bluetooth/service_state.hpp"
#include "shared/unicode.hpp"

namespace kiv_bluetooth {

namespace {

using kiv_core::Signal;
using kiv_shared::DeviceId;
using kiv_shared::SignalId;

DeviceError not_saved(const DeviceId& device) {
  return DeviceError{DeviceError::NotSaved{device}};
}

// Wraps an error of the signal list in the service's own error type, so that renaming and moving
// report a missing device and a refused signal through one `DeviceError`.
DeviceError bad_signal(SignalError error) {
  return DeviceError{DeviceError::BadSignal{std::move(error)}};
}

}  // namespace

// ---- Signal edits -----------------------------------------------------------------------------

std::expected<SignalId, DeviceError> DeviceService::save_signal(const DeviceId& device, Signal signal) {
  // Declared outside the locked block because the id is returned after the lock is gone.
  SignalId id;
  {
    std::lock_guard lock(inner_->mutex);
    auto* saved = inner_->find_device(device);
    if (!saved) return std::unexpected(not_saved(device));
    id = saved->signals.upsert(std::move(signal));
    // Counted unconditionally, so saving a signal with unchanged content also counts as an edit.
    ++inner_->edits;
  }
  // Published after the block has released the mutex, which is not recursive: a handler running on
  // this thread that read the service would otherwise block on itself.
  events_.publish(kiv_events::DevicesChanged{});
  return id;
}

// All checks come before the first write: an unsaved device, a missing signal or a blank name
// returns early and leaves the name, `edits` and the bus untouched.
std::expected<void, DeviceError> DeviceService::rename_signal(const DeviceId& device, const SignalId& signal,
                                                              std::string_view name) {
  {
    std::lock_guard lock(inner_->mutex);
    auto* saved = inner_->find_device(device);
    if (!saved) return std::unexpected(not_saved(device));
    Signal* found = find_signal(saved->signals, signal);
    if (!found) return std::unexpected(bad_signal(SignalError{SignalError::Missing{signal}}));
    // The blank test runs on the trimmed text, so "  Blink " is stored as "Blink" and a name of
    // spaces alone is refused as `Unnamed`.
    const auto trimmed = kiv_shared::trim_whitespace(name);
    if (trimmed.empty())
      return std::unexpected(bad_signal(SignalError{SignalError::Invalid{SignalDraftError::Unnamed}}));
    found->name = std::string(trimmed);
    ++inner_->edits;
  }
  events_.publish(kiv_events::DevicesChanged{});
  return {};
}

std::expected<void, DeviceError> DeviceService::move_signal(const DeviceId& device, const SignalId& signal,
                                                            std::uint64_t index) {
  {
    std::lock_guard lock(inner_->mutex);
    auto* saved = inner_->find_device(device);
    if (!saved) return std::unexpected(not_saved(device));
    // The namespace must be spelled out: inside this member the plain name finds the member itself
    // and hides the list function of the same name.
    if (auto moved = kiv_bluetooth::move_signal(saved->signals, signal, index); !moved)
      return std::unexpected(bad_signal(std::move(moved.error())));
    ++inner_->edits;
  }
  events_.publish(kiv_events::DevicesChanged{});
  return {};
}

// Deleting a signal the device doesn't hold still publishes `DevicesChanged`, but `edits` rises
// only when something was erased, so the saver sees no change worth writing.
std::expected<void, DeviceError> DeviceService::delete_signal(const DeviceId& device,
                                                              const SignalId& signal) {
  {
    std::lock_guard lock(inner_->mutex);
    auto* saved = inner_->find_device(device);
    if (!saved) return std::unexpected(not_saved(device));
    // "next" copes with a deleted signal: `last_sent` stays.
    if (std::erase_if(saved->signals.signals, [&](const Signal& s) { return s.id == signal; }) > 0)
      ++inner_->edits;
  }
  events_.publish(kiv_events::DevicesChanged{});
  return {};
}

// ---- Sends ------------------------------------------------------------------------------------

void DeviceService::send_signal(const DeviceId& device, const SignalId& signal) {
  // The locked step ends with either a request or a reason, and the branch after the lock acts on
  // whichever was set.
  std::optional<HubRequest> send;
  std::string reason;
  {
    std::lock_guard lock(inner_->mutex);
    const auto* saved = inner_->find_device(device);
    if (!saved) {
      reason = "that device is no longer saved";
    } else if (const Signal* found = find_signal(saved->signals, signal); !found) {
      reason = "that signal no longer exists";
    } else if (const auto peripheral = inner_->peripheral_of(device); !peripheral) {
      reason = saved->name + " is not connected";
    } else {
      // `found` points into the device list and is good only under the lock, so the request is
      // built here. A known peripheral is enough to queue; the link is not checked, and a send
      // that fails for want of one comes back as the hub's `SignalFailed`.
      send = HubRequest{HubRequest::Send{*peripheral, *found}};
    }
  }
  if (send) {
    request(std::move(*send));
  } else {
    events_.publish(kiv_events::DeviceSignalFailed{device, signal, std::move(reason)});
  }
}

void DeviceService::send_next_signal(const DeviceId& device) {
  std::optional<SignalId> chosen;
  std::string reason;
  {
    std::lock_guard lock(inner_->mutex);
    const auto* saved = inner_->find_device(device);
    if (!saved) {
      reason = "that device is no longer saved";
    } else if (saved->signals.signals.empty()) {
      reason = saved->name + " has no signals to send";
    } else {
      const auto& signals = saved->signals.signals;
      // The last signal is found by id, so the walk follows a reordered list. With signals A, B,
      // C: nothing sent yet gives 0 (A), after B gives (1 + 1) % 3 = 2 (C), after C gives (2 + 1)
      // % 3 = 0 (A). The empty list was ruled out above, which keeps the modulus above zero.
      std::size_t next = 0;
      if (const auto last = inner_->last_sent.find(device); last != inner_->last_sent.end()) {
        const auto at = std::ranges::find_if(signals, [&](const Signal& s) { return s.id == last->second; });
        // After the last one, and after one deleted since, the walk starts again at the first.
        if (at != signals.end()) next = (static_cast<std::size_t>(at - signals.begin()) + 1) % signals.size();
      }
      chosen = signals[next].id;
      // The walk moves on even when the send below then fails.
      inner_->last_sent[device] = *chosen;
    }
  }
  if (!chosen) {
    events_.publish(kiv_events::DeviceSignalFailed{device, std::nullopt, std::move(reason)});
    return;
  }
  // Takes the lock again, so it must run after the block above. A signal deleted in between is
  // reported there as no longer existing.
  send_signal(device, *chosen);
}

// Neither looks the signal up in the saved list nor touches `last_sent`, so testing a draft
// doesn't shift the "next" walk.
void DeviceService::test_signal(const DeviceId& device, Signal signal) {
  std::optional<PeripheralId> peripheral;
  std::string reason;
  {
    std::lock_guard lock(inner_->mutex);
    const auto* saved = inner_->find_device(device);
    if (!saved) {
      reason = "that device is no longer saved";
    } else if (peripheral = inner_->peripheral_of(device); !peripheral) {
      reason = saved->name + " is not connected";
    }
  }
  // Empty for an unsaved device as well as for one without a peripheral, so this one test covers
  // both failures. `signal` is moved from only in this branch; the other still reads its id.
  if (peripheral) {
    request(HubRequest{HubRequest::Send{*peripheral, std::move(signal)}});
  } else {
    events_.publish(kiv_events::DeviceSignalFailed{device, signal.id, std::move(reason)});
  }
}

// ---- Lead times -------------------------------------------------------------------------------

std::optional<Delay> DeviceService::measured_lead(const SignalId& signal) const {
  return leads_->with([&](const LeadEstimator& e) { return measured_lead_median(e, signal); });
}

void DeviceService::restore_leads(const LeadSamples& samples) {
  leads_->with([&](LeadEstimator& e) { e.replace_samples(samples); });
}

LeadSamples DeviceService::lead_samples() const {
  return leads_->with([](const LeadEstimator& e) { return e.samples(); });
}

Delay DeviceService::cue_lead(const Signal& signal) const {
  // Tests whether a lead is set, not its value: a lead of 0 ms with a measured median of 40 ms
  // gives 0.
  if (signal.lead_ms) return std::chrono::milliseconds(*signal.lead_ms);
  return measured_lead(signal.id).value_or(Delay::zero());
}

Delay DeviceService::lead_for(const DeviceId& device, const SignalId& signal) const {
  // A copy, so that the service lock is released before `cue_lead` may take the lead lock.
  std::optional<Signal> copy;
  {
    std::lock_guard lock(inner_->mutex);
    if (const auto* saved = inner_->find_device(device)) {
      if (const Signal* found = find_signal(saved->signals, signal)) copy = *found;
    }
  }
  if (!copy) return Delay::zero();
  return cue_lead(*copy);
}

LeadSamples DeviceService::cache_leads() const {
  std::unordered_set<SignalId> saved;
  {
    std::lock_guard lock(inner_->mutex);
    for (const auto& device : inner_->devices) {
      for (const auto& s : device.signals.signals) saved.insert(s.id);
    }
  }
  auto samples = lead_samples();
  // Filters the copy only; the estimator keeps its samples for signals that are no longer saved.
  std::erase_if(samples, [&](const auto& entry) { return !saved.contains(entry.first); });
  return samples;
}

}  // namespace kiv_bluetooth
