// An unbounded first-in first-out queue between threads: the device service's requests to the hub,
// and the hub's events back to the service. Sending never waits; only the receiver waits.
//
// A `Sender` may be copied, and each copy may be used from any thread. The one `Receiver` belongs
// to one thread. When every sender is gone the receiver still gets what was queued, then `recv`
// answers none; when the receiver is gone (or closed) every later send is dropped and answers false.
//
// The receiver may also say when it has finished with what it took (`finished`), and a sender may
// wait for that (`wait_finished`): the in-memory hub uses it to hand an event over and carry on only
// once the service has applied it, so that tests need no timing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kiv_bluetooth {

namespace detail {

template <class T>
struct QueueState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // Items ever sent, and items the receiver has finished with (or dropped unread).
  std::uint64_t sent = 0;
  std::uint64_t finished = 0;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `item`. False, with the item dropped, when the receiving end is gone or this sender is
  // empty. Never waits beyond one short lock.
  bool send(T item) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      state_->items.push_back(std::move(item));
      ++state_->sent;
    }
    state_->changed.notify_all();
    return true;
  }

  // Waits until the receiver has finished with every item sent before this call (through any
  // sender), or until the receiving end is gone.
  void wait_finished() const {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    const std::uint64_t target = state_->sent;
    state_->changed.wait(lock, [&] { return state_->receiver_gone || state_->finished >= target; });
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_queue();

  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; waits while the queue is empty and a sender remains. None once every sender is
  // gone and nothing is left, or once the queue was closed.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(
        lock, [&] { return state_->receiver_gone || !state_->items.empty() || state_->senders == 0; });
    return take(lock);
  }

  // As `recv`, but none also when nothing came within `timeout`.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] {
      return state_->receiver_gone || !state_->items.empty() || state_->senders == 0;
    });
    return take(lock);
  }

  // The next item if one is queued; never waits for one.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

  // The receiver has finished with one item it took: a sender's `wait_finished` may return.
  void finished() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->finished;
    }
    state_->changed.notify_all();
  }

  // Ends the queue from this side: what is queued is dropped, later sends answer false, and a
  // `recv` waiting on another thread answers none. Any thread.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->finished += state_->items.size();
      state_->items.clear();
    }
    state_->changed.notify_all();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_queue();

  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (state_->receiver_gone || state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A new queue: its first sender and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kiv_bluetooth
