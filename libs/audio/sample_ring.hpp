// A circular buffer of samples between exactly one producer (the audio worker) and one consumer (a
// stream's render thread), split at creation into its two halves.
//
// Positions run from 0 to twice the capacity minus 1 and wrap there, so that an empty buffer
// (tail == head) and a full one (tail - head == capacity) differ. Each half keeps its own position
// and a cached copy of the other side's, and re-reads the other side only when its cached view
// falls short. Copies are whole chunks, at most two per side. Neither half locks or allocates after
// creation; the halves are moved to their threads and never copied.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace kiv_audio {

namespace detail {

struct RingStorage {
  explicit RingStorage(std::size_t capacity_) : samples(new float[capacity_]()), capacity(capacity_) {}

  std::unique_ptr<float[]> samples;
  const std::size_t capacity;
  // Written by the consumer only. Stored with release after the samples were copied out; the
  // producer loads it with acquire before it overwrites those slots.
  alignas(64) std::atomic<std::uint64_t> head{0};
  // Written by the producer only. Stored with release after the samples were written; the
  // consumer loads it with acquire before it reads them.
  alignas(64) std::atomic<std::uint64_t> tail{0};

  std::uint64_t wrap() const { return 2 * static_cast<std::uint64_t>(capacity); }
  std::size_t index(std::uint64_t position) const {
    return static_cast<std::size_t>(position < capacity ? position : position - capacity);
  }
  std::size_t between(std::uint64_t head_, std::uint64_t tail_) const {
    return static_cast<std::size_t>(tail_ >= head_ ? tail_ - head_ : tail_ + wrap() - head_);
  }
  std::uint64_t advance(std::uint64_t position, std::size_t n) const {
    const std::uint64_t next = position + n;
    return next >= wrap() ? next - wrap() : next;
  }
};

}  // namespace detail

class SampleRing {
 public:
  class Producer;
  class Consumer;

  // Allocates `capacity` samples (at least 1) and answers both halves, every position at 0.
  static std::pair<Producer, Consumer> create(std::size_t capacity);
};

// The audio worker's half.
class SampleRing::Producer {
 public:
  Producer(Producer&&) noexcept = default;
  Producer& operator=(Producer&&) noexcept = default;
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  std::size_t capacity() const { return ring_->capacity; }

  // Free slots after a fresh look at the consumer's position.
  std::size_t free_slots() {
    refresh();
    return ring_->capacity - ring_->between(head_, tail_);
  }
  // Samples waiting for the consumer, after a fresh look at its position.
  std::size_t queued() { return ring_->capacity - free_slots(); }

  // Writes all of `samples`, or nothing when they do not fit.
  bool push(std::span<const float> samples) {
    const std::size_t n = samples.size();
    if (cached_free() < n) {
      refresh();
      if (cached_free() < n) return false;
    }
    const std::size_t start = ring_->index(tail_);
    const std::size_t first = std::min(n, ring_->capacity - start);
    std::copy_n(samples.data(), first, ring_->samples.get() + start);
    std::copy_n(samples.data() + first, n - first, ring_->samples.get());
    tail_ = ring_->advance(tail_, n);
    ring_->tail.store(tail_, std::memory_order_release);
    return true;
  }

 private:
  friend class SampleRing;
  explicit Producer(std::shared_ptr<detail::RingStorage> ring) : ring_(std::move(ring)) {}

  std::size_t cached_free() const { return ring_->capacity - ring_->between(head_, tail_); }
  void refresh() { head_ = ring_->head.load(std::memory_order_acquire); }

  std::shared_ptr<detail::RingStorage> ring_;
  std::uint64_t tail_ = 0;  // own position
  std::uint64_t head_ = 0;  // cached consumer position
};

// The render thread's half.
class SampleRing::Consumer {
 public:
  Consumer(Consumer&&) noexcept = default;
  Consumer& operator=(Consumer&&) noexcept = default;
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  std::size_t capacity() const { return ring_->capacity; }

  // Samples available, looking at the producer's position again only when fewer than `wanted` are
  // known to be there.
  std::size_t available(std::size_t wanted) {
    if (cached_available() < wanted) refresh();
    return cached_available();
  }

  // Copies up to out.size() samples out and answers how many.
  std::size_t pop(std::span<float> out) {
    const std::size_t n = std::min(out.size(), available(out.size()));
    const std::size_t start = ring_->index(head_);
    const std::size_t first = std::min(n, ring_->capacity - start);
    std::copy_n(ring_->samples.get() + start, first, out.data());
    std::copy_n(ring_->samples.get(), n - first, out.data() + first);
    consume(n);
    return n;
  }

  // The next n samples (n at most what `available` answered), in at most two pieces, left in place
  // until `consume`.
  std::pair<std::span<const float>, std::span<const float>> peek(std::size_t n) const {
    const std::size_t start = ring_->index(head_);
    const std::size_t first = std::min(n, ring_->capacity - start);
    return {{ring_->samples.get() + start, first}, {ring_->samples.get(), n - first}};
  }
  void consume(std::size_t n) {
    head_ = ring_->advance(head_, n);
    ring_->head.store(head_, std::memory_order_release);
  }

  // Drops everything the producer has written so far, unread.
  void drop_all() {
    refresh();
    head_ = tail_;
    ring_->head.store(head_, std::memory_order_release);
  }

 private:
  friend class SampleRing;
  explicit Consumer(std::shared_ptr<detail::RingStorage> ring) : ring_(std::move(ring)) {}

  std::size_t cached_available() const { return ring_->between(head_, tail_); }
  void refresh() { tail_ = ring_->tail.load(std::memory_order_acquire); }

  std::shared_ptr<detail::RingStorage> ring_;
  std::uint64_t head_ = 0;  // own position
  std::uint64_t tail_ = 0;  // cached producer position
};

inline std::pair<SampleRing::Producer, SampleRing::Consumer> SampleRing::create(std::size_t capacity) {
  auto ring = std::make_shared<detail::RingStorage>(std::max<std::size_t>(capacity, 1));
  return {Producer(ring), Consumer(ring)};
}

}  // namespace kiv_audio
