#include "events/bus.hpp"

#include <algorithm>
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

struct Channel {
  explicit Channel(std::size_t capacity) : slots(capacity), mask(capacity - 1) {}

  std::mutex mutex;
  // condition_variable_any so that a wait can also end on a stop request.
  std::condition_variable_any wake;
  // Preallocated: a publish moves its envelope into a slot and never grows anything.
  std::vector<Slot> slots;
  const std::uint64_t mask;
  // Guarded by `mutex`.
  std::uint64_t tail = 0;  // the next channel position to write
  std::size_t receivers = 0;
  std::size_t waiting = 0;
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
    {
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
    }
    channel->wake.notify_all();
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
  EventEnvelope envelope{channel.sequence.fetch_add(1, std::memory_order_relaxed),
                         kiv_shared::timestamp_now(), std::move(event)};
  bool notify = false;
  {
    std::lock_guard lock(channel.mutex);
    if (channel.receivers == 0) return;  // nobody listens: dropped, its number used up
    auto& slot = channel.slots[channel.tail & channel.mask];
    // The overwritten envelope moves into `envelope` and is freed after the lock is released.
    std::swap(slot.envelope, envelope);
    slot.pos = channel.tail;
    ++channel.tail;
    notify = channel.waiting > 0;
  }
  if (notify) channel.wake.notify_all();
}

Subscription EventBus::subscribe() const {
  auto channel = sender_->channel;
  std::lock_guard lock(channel->mutex);
  ++channel->receivers;
  return Subscription(channel, channel->tail);
}

std::size_t EventBus::capacity() const {
  return sender_->channel->slots.size();
}

std::size_t EventBus::subscriber_count() const {
  std::lock_guard lock(sender_->channel->mutex);
  return sender_->channel->receivers;
}

Subscription::Subscription(std::shared_ptr<detail::Channel> channel, std::uint64_t next)
    : channel_(std::move(channel)), next_(next) {}

Subscription::Subscription(Subscription&& other) noexcept
    : channel_(std::move(other.channel_)), next_(other.next_) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription old(std::move(*this));
    channel_ = std::move(other.channel_);
    next_ = other.next_;
  }
  return *this;
}

Subscription::~Subscription() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  --channel_->receivers;
}

namespace {

// One look at the buffer, with the channel's lock held: an envelope, a lag report, the end of the
// bus, or nothing yet.
std::optional<std::expected<EventEnvelope, TryRecvError>> poll(detail::Channel& channel,
                                                               std::uint64_t& next) {
  if (next < channel.tail) {
    const auto& slot = channel.slots[next & channel.mask];
    if (slot.pos == next) {
      ++next;
      return slot.envelope;
    }
    // Overwritten: the slot holds a later position, so the buffer has wrapped past this listener
    // and tail exceeds the capacity.
    const std::uint64_t oldest = channel.tail - channel.slots.size();
    const std::uint64_t missed = oldest - next;
    next = oldest;
    return std::unexpected(TryRecvError{Lagged{missed}});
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
  for (;;) {
    if (auto got = poll(*channel_, next_)) {
      if (*got) return std::move(**got);
      return std::unexpected(narrow(got->error()));
    }
    ++channel_->waiting;
    channel_->wake.wait(lock);
    --channel_->waiting;
  }
}

std::expected<EventEnvelope, TryRecvError> Subscription::try_recv() {
  if (!channel_) return std::unexpected(TryRecvError{Closed{}});
  std::lock_guard lock(channel_->mutex);
  if (auto got = poll(*channel_, next_)) return std::move(*got);
  return std::unexpected(TryRecvError{Empty{}});
}

std::expected<EventEnvelope, TryRecvError> Subscription::recv_for(std::chrono::milliseconds timeout) {
  if (!channel_) return std::unexpected(TryRecvError{Closed{}});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(channel_->mutex);
  for (;;) {
    if (auto got = poll(*channel_, next_)) return std::move(*got);
    ++channel_->waiting;
    const auto status = channel_->wake.wait_until(lock, deadline);
    --channel_->waiting;
    if (status == std::cv_status::timeout) {
      if (auto got = poll(*channel_, next_)) return std::move(*got);
      return std::unexpected(TryRecvError{Empty{}});
    }
  }
}

#ifdef KIV_EVENTS_HAS_STOP_TOKEN
std::expected<EventEnvelope, TryRecvError> Subscription::recv(std::stop_token stop) {
  if (!channel_) return std::unexpected(TryRecvError{Closed{}});
  std::unique_lock lock(channel_->mutex);
  for (;;) {
    if (auto got = poll(*channel_, next_)) return std::move(*got);
    if (stop.stop_requested()) return std::unexpected(TryRecvError{Empty{}});
    ++channel_->waiting;
    channel_->wake.wait(lock, stop, [&] { return next_ < channel_->tail || channel_->closed; });
    --channel_->waiting;
  }
}
#endif

}  // namespace kiv_events
