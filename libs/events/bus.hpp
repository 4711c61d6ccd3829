// The event bus: every publisher's events, numbered and stamped, broadcast to every listener.
//
// A bounded circular buffer of envelopes. Publishing never waits for a listener: with nobody
// subscribed the envelope is dropped at once, and a full buffer overwrites its oldest envelope. A
// listener that fell behind is told how many envelopes it lost and goes on from the oldest one
// still held. Every publish uses up a sequence number, heard or not.
//
// A listener may ask for some kinds of event only (`subscribe(kinds)`): it receives those, in
// order, and is woken by nothing else. An event of another kind published while the listener has
// read everything before it is passed over for it at once, so a listener that waits for rare
// events is neither woken by frequent ones nor ever overtaken by them.
#pragma once

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <variant>
// libc++ 16 (the fuzz build's, which needs no listener thread) has no <stop_token>.
#if __has_include(<stop_token>)
#include <stop_token>
#define KIV_EVENTS_HAS_STOP_TOKEN 1
#endif

#include "events/event.hpp"
#include "shared/measures.hpp"

namespace kiv_events {

struct EventEnvelope {
  // The bus's counter when the event was published; the first envelope of a bus is 0.
  std::uint64_t sequence = 0;
  // The publishing time in whole milliseconds since 1970 (0 for a clock before 1970). Wall clock:
  // not guaranteed to increase.
  kiv_shared::Timestamp at = 0;
  Event event;

  bool operator==(const EventEnvelope&) const = default;
};

// The listener missed `count` envelopes; the next receive answers the oldest one still held.
struct Lagged {
  std::uint64_t count = 0;
  bool operator==(const Lagged&) const = default;
};
// Every clone of the bus is gone and nothing unread is left.
struct Closed {
  bool operator==(const Closed&) const = default;
};
// Nothing arrived (a try, a time-out or a stop request).
struct Empty {
  bool operator==(const Empty&) const = default;
};

using RecvError = std::variant<Lagged, Closed>;
using TryRecvError = std::variant<Lagged, Closed, Empty>;

// A set of event kinds, by their place in `Event`.
using EventKinds = std::bitset<kEventCount>;

namespace detail {
struct Channel;
struct Listener;
struct Sender;

template <class T, class Variant>
struct KindOf;
template <class T, class... Ts>
struct KindOf<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    std::size_t i = 0;
    (void)((std::is_same_v<T, Ts> ? true : (++i, false)) || ...);
    return i;
  }();
  static_assert(value < sizeof...(Ts), "not an event");
};
}  // namespace detail

// The kinds of the events named: `event_kinds<ShowModeEntered, ProjectChanged>()`.
template <class... Events>
EventKinds event_kinds() {
  EventKinds kinds;
  (kinds.set(detail::KindOf<Events, Event>::value), ...);
  return kinds;
}

class Subscription;

// A cloneable handle: every copy publishes into the same buffer and draws numbers from the same
// counter. When the last copy is gone the listeners see `Closed` once they have read what is left.
// Every operation may be called from any thread.
class EventBus {
 public:
  // Room for `capacity` envelopes rounded up to the next power of two (at least 1). No subscriber.
  explicit EventBus(std::size_t capacity);

  // Stamps the event with the next number and the time and broadcasts it. Never waits for a
  // listener, never fails; takes one short lock.
  void publish(Event event) const;

  // A listener that receives every envelope published after this call, and none before it.
  Subscription subscribe() const;
  // The same for the events of `kinds` only: the others are passed over, and never wake it. When
  // it is overtaken, the count it is told is of every envelope it lost, of any kind.
  Subscription subscribe(EventKinds kinds) const;

  // The number of envelopes the buffer holds.
  std::size_t capacity() const;
  // The number of listeners alive now.
  std::size_t subscriber_count() const;

 private:
  std::shared_ptr<detail::Sender> sender_;
};

// One listener's receiving end, with its own read position. Meant for one thread at a time; each
// listener takes its own subscription. Movable, not copyable.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The next envelope (a copy of its own), `Lagged` after the listener was overtaken, or `Closed`.
  // Waits for the next publish when nothing is new.
  std::expected<EventEnvelope, RecvError> recv();
  // As `recv`, but answers `Empty` at once when nothing is new.
  std::expected<EventEnvelope, TryRecvError> try_recv();
  // As `recv`, but answers `Empty` when nothing came within `timeout`.
  std::expected<EventEnvelope, TryRecvError> recv_for(std::chrono::milliseconds timeout);
  // As `recv`, but answers `Empty` as soon as a stop is requested on `stop` (a listener thread's
  // way to end while the bus lives on).
#ifdef KIV_EVENTS_HAS_STOP_TOKEN
  std::expected<EventEnvelope, TryRecvError> recv(std::stop_token stop);
#endif

 private:
  friend class EventBus;
  Subscription(std::shared_ptr<detail::Channel> channel, std::shared_ptr<detail::Listener> listener);

  std::shared_ptr<detail::Channel> channel_;
  // Its read position and what it listens for, kept in the channel (guarded by its lock).
  std::shared_ptr<detail::Listener> listener_;
};

}  // namespace kiv_events
