#include "events/bus.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace kiv_events {

namespace detail {

struct Slot {
  // The channel position this slot last took; a listener whose position differs was overtaken.
  std::uint64_t pos = 0;
  EventEnvelope envelope;
};

// One listener: its read position and the kinds it wants, guarded by the channel's lock.
struct Listener {
  Listener(std::uint64_t from, const EventKinds& wanted) : next(from), kinds(wanted) {}
  // The channel position this listener reads next.
  std::uint64_t next;
  const EventKinds kinds;
  bool waiting = false;
  // Its own, so that a publish wakes only the listeners that want what it published.
  // condition_variable_any so that a wait can also end on a stop request.
  std::condition_variable_any wake;
};

struct Channel {
  explicit Channel(std::size_t capacity) : slots(capacity), mask(capacity - 1) {}

  std::mutex mutex;
  // Preallocated: a publish moves its envelope into a slot and never grows anything.
  std::vector<Slot> slots;
  const std::uint64_t mask;
  // Guarded by `mutex`.
  std::uint64_t tail = 0;  // the next channel position to write
  std::vector<std::shared_ptr<Listener>> listeners;
  bool closed = false;

  // Only uniqueness matters, so a relaxed add serves: numbers are drawn before the envelope enters
  // the buffer, and listeners may see them out of order across publishing threads.
  std::atomic<std::uint64_t> sequence{0};
};

// Shared by every clone of one bus; its end is the end of all publishers.
struct Sender {
  explicit Sender(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    std::vector<std::shared_ptr<Listener>> everyone;
    {
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
      everyone = channel->listeners;
    }
    for (const auto& listener : everyone) listener->wake.notify_all();
  }

  std::shared_ptr<Channel> channel;
};

}  // namespace detail

namespace {

// Beyond this a bus would only waste memory; it also keeps bit_ceil inside its defined range.
constexpr std::size_t kMaxCapacity = std::size_t{1} << 24;

std::size_t round_capacity(std::size_t requested) {
  return std::bit_ceil(std::clamp<std::size_t>(requested, 1, kMaxCapacity));
}

}  // namespace

EventBus::EventBus(std::size_t capacity)
    : sender_(std::make_shared<detail::Sender>(std::make_shared<detail::Channel>(round_capacity(capacity)))) {
}

void EventBus::publish(Event event) const {
  auto& channel = *sender_->channel;
  const std::size_t kind = event.index();
  EventEnvelope envelope{channel.sequence.fetch_add(1, std::memory_order_relaxed),
                         kiv_shared::timestamp_now(), std::move(event)};
  // The listeners to wake, woken after the lock is released (a handful; any beyond are woken under
  // it).
  std::array<std::shared_ptr<detail::Listener>, 8> wake;
  std::size_t waking = 0;
  {
    std::lock_guard lock(channel.mutex);
    if (channel.listeners.empty()) return;  // nobody listens: dropped, its number used up
    auto& slot = channel.slots[channel.tail & channel.mask];
    // The overwritten envelope moves into `envelope` and is freed after the lock is released.
    std::swap(slot.envelope, envelope);
    slot.pos = channel.tail;
    ++channel.tail;
    for (const auto& listener : channel.listeners) {
      if (!listener->kinds.test(kind)) {
        // Not wanted: passed over at once by a listener that has read everything before it.
        if (listener->next + 1 == channel.tail) listener->next = channel.tail;
        continue;
      }
      if (!listener->waiting) continue;
      if (waking < wake.size())
        wake[waking++] = listener;
      else
        listener->wake.notify_all();
    }
  }
  for (std::size_t i = 0; i < waking; ++i) wake[i]->wake.notify_all();
}

Subscription EventBus::subscribe() const {
  return subscribe(EventKinds{}.set());
}

Subscription EventBus::subscribe(EventKinds kinds) const {
  auto channel = sender_->channel;
  std::lock_guard lock(channel->mutex);
  auto listener = std::make_shared<detail::Listener>(channel->tail, kinds);
  channel->listeners.push_back(listener);
  return Subscription(channel, std::move(listener));
}

std::size_t EventBus::capacity() const {
  return sender_->channel->slots.size();
}

std::size_t EventBus::subscriber_count() const {
  std::lock_guard lock(sender_->channel->mutex);
  return sender_->channel->listeners.size();
}

Subscription::Subscription(std::shared_ptr<detail::Channel> channel, std::shared_ptr<detail::Listener> listener)
    : channel_(std::move(channel)), listener_(std::move(listener)) {}

Subscription::Subscription(Subscription&& other) noexcept
    : channel_(std::move(other.channel_)), listener_(std::move(other.listener_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription old(std::move(*this));
    channel_ = std::move(other.channel_);
    listener_ = std::move(other.listener_);
  }
  return *this;
}

Subscription::~Subscription() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  auto& listeners = channel_->listeners;
  listeners.erase(std::remove(listeners.begin(), listeners.end(), listener_), listeners.end());
}

namespace {

// One look at the buffer, with the channel's lock held: an envelope the listener wants, a lag
// report, the end of the bus, or nothing yet (envelopes it does not want are passed over).
std::optional<std::expected<EventEnvelope, TryRecvError>> poll(detail::Channel& channel,
                                                               detail::Listener& listener) {
  std::uint64_t& next = listener.next;
  while (next < channel.tail) {
    const auto& slot = channel.slots[next & channel.mask];
    if (slot.pos != next) {
      // Overwritten: the slot holds a later position, so the buffer has wrapped past this listener
      // and tail exceeds the capacity.
      const std::uint64_t oldest = channel.tail - channel.slots.size();
      const std::uint64_t missed = oldest - next;
      next = oldest;
      return std::unexpected(TryRecvError{Lagged{missed}});
    }
    ++next;
    if (listener.kinds.test(slot.envelope.event.index())) return slot.envelope;
  }
  if (channel.closed) return std::unexpected(TryRecvError{Closed{}});
  return std::nullopt;
}

RecvError narrow(const TryRecvError& error) {
  if (const auto* lagged = std::get_if<Lagged>(&error)) return *lagged;
  return Closed{};
}

}  // namespace

std::expected<EventEnvelope, RecvError> Subscription::recv() {
  if (!channel_) return std::unexpected(RecvError{Closed{}});
  std::unique_lock lock(channel_->mutex);
  auto& me = *listener_;
  for (;;) {
    if (auto got = poll(*channel_, me)) {
      if (*got) return std::move(**got);
      return std::unexpected(narrow(got->error()));
    }
    me.waiting = true;
    me.wake.wait(lock);
    me.waiting = false;
  }
}

std::expected<EventEnvelope, TryRecvError> Subscription::try_recv() {
  if (!channel_) return std::unexpected(TryRecvError{Closed{}});
  std::lock_guard lock(channel_->mutex);
  if (auto got = poll(*channel_, *listener_)) return std::move(*got);
  return std::unexpected(TryRecvError{Empty{}});
}

std::expected<EventEnvelope, TryRecvError> Subscription::recv_for(std::chrono::milliseconds timeout) {
  if (!channel_) return std::unexpected(TryRecvError{Closed{}});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(channel_->mutex);
  auto& me = *listener_;
  for (;;) {
    if (auto got = poll(*channel_, me)) return std::move(*got);
    me.waiting = true;
    const auto status = me.wake.wait_until(lock, deadline);
    me.waiting = false;
    if (status == std::cv_status::timeout) {
      if (auto got = poll(*channel_, me)) return std::move(*got);
      return std::unexpected(TryRecvError{Empty{}});
    }
  }
}

#ifdef KIV_EVENTS_HAS_STOP_TOKEN
std::expected<EventEnvelope, TryRecvError> Subscription::recv(std::stop_token stop) {
  if (!channel_) return std::unexpected(TryRecvError{Closed{}});
  std::unique_lock lock(channel_->mutex);
  auto& me = *listener_;
  for (;;) {
    if (auto got = poll(*channel_, me)) return std::move(*got);
    if (stop.stop_requested()) return std::unexpected(TryRecvError{Empty{}});
    me.waiting = true;
    me.wake.wait(lock, stop, [&] { return me.next < channel_->tail || channel_->closed; });
    me.waiting = false;
  }
}
#endif

}  // namespace kiv_events
