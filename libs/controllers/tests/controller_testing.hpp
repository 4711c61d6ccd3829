// What the controller tests share: a command sink that records what reaches it (and can be told to
// throw or to hold a dispatch), a listener that collects the bus's events, and bounded waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/command.hpp"
#include "core/sinks.hpp"
#include "events/bus.hpp"
#include "tests/support/eventually.hpp"

namespace controller_testing {

using namespace std::chrono_literals;

struct Dispatched {
  kiv_core::Command command;
  kiv_core::CommandSource source;
  bool operator==(const Dispatched&) const = default;
};

class RecordingSink final : public kiv_core::CommandSink {
 public:
  // Called before a dispatch is recorded; it may throw or wait.
  std::function<void(const kiv_core::Command&, const kiv_core::CommandSource&)> before;

  std::expected<void, kiv_core::CommandRefusal> dispatch(kiv_core::Command command,
                                                         kiv_core::CommandSource source) override {
    if (before) before(command, source);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({std::move(command), std::move(source)});
    }
    changed_.notify_all();
    return {};
  }
  std::vector<Dispatched> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits until at least `count` dispatches arrived; false when the bound passed first.
  bool wait_for(std::size_t count, std::chrono::milliseconds bound = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return seen_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Dispatched> seen_;
};

// The names of the events a subscription received.
inline std::vector<std::string> drain_names(kiv_events::Subscription& sub) {
  std::vector<std::string> names;
  for (;;) {
    auto next = sub.try_recv();
    if (!next) break;
    names.push_back(std::string(kiv_events::event_name(next->event)));
  }
  return names;
}

// The next event for which `match` holds, within the bound.
template <class Match>
std::optional<kiv_events::Event> wait_for_event(kiv_events::Subscription& sub, Match match,
                                                std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto next = sub.recv_for(left);
    if (next && match(next->event)) return next->event;
  }
}

using teska_testing::eventually;

}  // namespace controller_testing
