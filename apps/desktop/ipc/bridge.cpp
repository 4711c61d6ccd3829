/*
 * Carries events from the bus to the windows on one thread of its own. That thread loops in run,
 * where take turns each envelope into JSON text and decides whether the batch is due, and deliver
 * hands the batch to emit_. The batch is local to run and needs no lock; the recovery outcome and
 * the set of ready labels are shared with window_ready and page_loaded, under mutex_.
 */
#include "desktop/ipc/bridge.hpp"

#include <chrono>
#include <exception>
#include <expected>
#include <type_traits>
#include <variant>

#include "desktop/runtime/threads.hpp"
#include "events/event_json.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
constexpr std::string_view kTarget = "kiv_desktop::bridge";

bool is_recovery_outcome(const kiv_events::Event& event) {
  return std::holds_alternative<kiv_events::RecoveryCompleted>(event) ||
         std::holds_alternative<kiv_events::RecoveryFailed>(event);
}

}  // namespace

EventBridge::EventBridge(Emit emit, EmitTo emit_to) : emit_(std::move(emit)), emit_to_(std::move(emit_to)) {}

EventBridge::~EventBridge() {
  // The thread uses this object through a raw pointer, so it must end before any member goes.
  // After a failed start there is no thread to join.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::unique_ptr<EventBridge> EventBridge::start(kiv_events::Subscription subscription, Emit emit, EmitTo emit_to) {
  std::unique_ptr<EventBridge> bridge(new EventBridge(std::move(emit), std::move(emit_to)));
  auto* self = bridge.get();
  // Shared, because a thread body is copied and a subscription cannot be.
  auto sub = std::make_shared<kiv_events::Subscription>(std::move(subscription));
  auto started = start_thread("kiv-bridge", [self, sub](std::stop_token stop) { self->run(*sub, stop); });
  if (!started) {
    log::warn(kTarget, "the event bridge could not be started; the windows will not follow the engine",
              {{"error", started.error()}});
    return nullptr;
  }
  bridge->thread_ = std::move(*started);
  return bridge;
}

void EventBridge::run(kiv_events::Subscription& subscription, const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> waiting;
  Clock::time_point due;  // when the oldest waiting position must go
  for (;;) {
    // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as due. The value means
    // nothing while the batch is empty, and both uses below test for that first.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    if (!waiting.empty() && left.count() <= 0) {
      deliver(waiting);
      continue;
    }
    auto next = waiting.empty() ? subscription.recv(stop) : subscription.recv_for(left);
    // A stop drops the positions still waiting, whereas a closed bus delivers them.
    if (stop.stop_requested()) return;
    if (next) {
      const bool first = waiting.empty();
      if (take(*next, waiting)) {
        deliver(waiting);
      } else if (first && !waiting.empty()) {
        // Set by the first position alone, so later ones do not extend the wait: positions at 0
        // and 33 ms go at 100 ms, and a third at 66 ms sends all three then.
        due = Clock::now() + kPositionHold;
      }
      continue;
    }
    const auto& why = next.error();
    if (std::holds_alternative<kiv_events::Empty>(why)) continue;  // the wait ran out: what waits goes next
    if (const auto* lagged = std::get_if<kiv_events::Lagged>(&why)) {
      log::debug(kTarget, "the window fell behind the event bus", {{"count", lagged->count}});
      continue;
    }
    deliver(waiting);
    return;  // the bus closed
  }
}

bool EventBridge::take(const kiv_events::EventEnvelope& envelope, std::vector<std::string>& waiting) {
  std::string payload;
  try {
    payload = kiv_events::envelope_json(envelope);
  } catch (const std::exception& e) {
    // One envelope lost; the page sees the gap in the numbers. Ending here would cut the windows
    // off from every later event of the run.
    log::warn(kTarget, "could not deliver an event to the window", {{"error", e.what()}});
    return false;
  }
  if (is_recovery_outcome(envelope.event)) {
    std::lock_guard lock(mutex_);
    // Copied before the payload is moved into the batch below, and kept before the batch goes out,
    // so a page that becomes ready in between still gets the outcome from window_ready.
    recovery_ = payload;
  }
  waiting.push_back(std::move(payload));
  return !std::holds_alternative<kiv_events::PlaybackPositionChanged>(envelope.event) ||
         waiting.size() >= kPositionsTogether;
}

void EventBridge::deliver(std::vector<std::string>& waiting) {
  if (waiting.empty()) return;
  // The callback sees a span over the batch, which is cleared right after, so it must copy what it
  // keeps.
  emit_(kEngineEventChannel, waiting);
  delivered_ += waiting.size();
  waiting.clear();
}

bool EventBridge::window_ready(std::string_view label) {
  std::optional<std::string> again;
  {
    std::lock_guard lock(mutex_);
    if (!ready_.insert(std::string(label)).second) return false;
    again = recovery_;
  }
  // Sent after the lock is released, so a slow callback does not hold up the bridge thread, nor
  // deadlock if it calls back into this object.
  if (again) emit_to_(label, kEngineEventChannel, *again);
  return true;
}

void EventBridge::page_loaded(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto found = ready_.find(label); found != ready_.end()) ready_.erase(found);
}

std::uint64_t EventBridge::delivered() const {
  return delivered_.load();
}

}  // namespace kiv_desktop
