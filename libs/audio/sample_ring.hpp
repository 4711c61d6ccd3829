// A circular buffer of samples between exactly one producer (the audio worker) and one consumer (a
// stream's render thread), split at creation into its two halves.
//
// Positions count samples since creation and never wrap (a 64-bit count outlasts any show); the
// storage index of position p is p modulo the capacity. The consumer has two positions: where it
// reads next, and its floor, the oldest position it may still go back to (Consumer::rewind_to). The
// producer never overwrites a sample at or after the floor, so audio handed to the device but not
// yet heard stays in place until the consumer lets it go: when queued audio is rewritten, the
// render thread reads it again. The producer sees the read position too, to tell how much is still
// to be played.
//
// Each half keeps its own positions and a cached copy of the other side's, and re-reads the other
// side only when its cached view falls short. Copies are whole chunks, at most two per side.
// Neither half locks or allocates after creation; the halves are moved to their threads and never
// copied.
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
  // Written by the consumer only. Stored with release once the samples before it are no longer
  // needed; the producer loads it with acquire before it overwrites those slots.
  alignas(64) std::atomic<std::uint64_t> floor{0};
  // Written by the consumer only: what it has taken so far (relaxed: a figure for the producer's
  // fill level, ordering nothing).
  std::atomic<std::uint64_t> read{0};
  // Written by the producer only. Stored with release after the samples were written; the
  // consumer loads it with acquire before it reads them.
  alignas(64) std::atomic<std::uint64_t> tail{0};

  std::size_t index(std::uint64_t position) const { return static_cast<std::size_t>(position % capacity); }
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

  // Free slots after a fresh look at the consumer's floor.
  std::size_t free_slots() {
    refresh();
    return cached_free();
  }
  // Samples written but not yet read by the consumer.
  std::size_t queued() const {
    const std::uint64_t read = ring_->read.load(std::memory_order_relaxed);
    return read < tail_ ? static_cast<std::size_t>(tail_ - read) : 0;
  }
  // Where the next sample written goes.
  std::uint64_t tail() const { return tail_; }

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
    tail_ += n;
    ring_->tail.store(tail_, std::memory_order_release);
    return true;
  }

 private:
  friend class SampleRing;
  explicit Producer(std::shared_ptr<detail::RingStorage> ring) : ring_(std::move(ring)) {}

  std::size_t cached_free() const { return ring_->capacity - static_cast<std::size_t>(tail_ - floor_); }
  void refresh() { floor_ = ring_->floor.load(std::memory_order_acquire); }

  std::shared_ptr<detail::RingStorage> ring_;
  std::uint64_t tail_ = 0;   // own position
  std::uint64_t floor_ = 0;  // cached consumer floor
};

// The render thread's half.
class SampleRing::Consumer {
 public:
  Consumer(Consumer&&) noexcept = default;
  Consumer& operator=(Consumer&&) noexcept = default;
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  std::size_t capacity() const { return ring_->capacity; }
  // Where the next sample is read.
  std::uint64_t position() const { return read_; }

  // Samples available from the read position, looking at the producer's position again only when
  // fewer than `wanted` are known to be there.
  std::size_t available(std::size_t wanted) {
    if (cached_available() < wanted) refresh();
    return cached_available();
  }
  // The producer's position, looked at afresh.
  std::uint64_t tail() {
    refresh();
    return tail_;
  }

  // Copies up to out.size() samples out and answers how many.
  std::size_t pop(std::span<float> out) {
    const std::size_t n = std::min(out.size(), available(out.size()));
    const std::size_t start = ring_->index(read_);
    const std::size_t first = std::min(n, ring_->capacity - start);
    std::copy_n(ring_->samples.get() + start, first, out.data());
    std::copy_n(ring_->samples.get(), n - first, out.data() + first);
    consume(n);
    return n;
  }

  // The next n samples (n at most what `available` answered), in at most two pieces, left in place
  // until `consume`.
  std::pair<std::span<const float>, std::span<const float>> peek(std::size_t n) const {
    const std::size_t start = ring_->index(read_);
    const std::size_t first = std::min(n, ring_->capacity - start);
    return {{ring_->samples.get() + start, first}, {ring_->samples.get(), n - first}};
  }
  // The sample at `position`, which lies between the floor and the producer's position.
  float at(std::uint64_t position) const { return ring_->samples[ring_->index(position)]; }

  void consume(std::size_t n) {
    read_ += n;
    ring_->read.store(read_, std::memory_order_relaxed);
  }
  // Moves the read position to `position`: back to a place not below the floor, or forward to
  // one the producer has written.
  void rewind_to(std::uint64_t position) {
    read_ = position;
    ring_->read.store(read_, std::memory_order_relaxed);
  }
  // The samples before `position` (at most the read position) are no longer needed: the producer
  // may write over them.
  void release_to(std::uint64_t position) {
    ring_->floor.store(std::min(position, read_), std::memory_order_release);
  }

 private:
  friend class SampleRing;
  explicit Consumer(std::shared_ptr<detail::RingStorage> ring) : ring_(std::move(ring)) {}

  std::size_t cached_available() const { return read_ < tail_ ? static_cast<std::size_t>(tail_ - read_) : 0; }
  void refresh() { tail_ = ring_->tail.load(std::memory_order_acquire); }

  std::shared_ptr<detail::RingStorage> ring_;
  std::uint64_t read_ = 0;  // own read position
  std::uint64_t tail_ = 0;  // cached producer position
};

inline std::pair<SampleRing::Producer, SampleRing::Consumer> SampleRing::create(std::size_t capacity) {
  auto ring = std::make_shared<detail::RingStorage>(std::max<std::size_t>(capacity, 1));
  return {Producer(ring), Consumer(ring)};
}

}  // namespace kiv_audio
