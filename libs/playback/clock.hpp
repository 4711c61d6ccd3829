// The monotonic clock the playback service waits by. Injected, so that the stream recovery's
// back-off can be driven step by step in tests instead of slept through.
#pragma once

#include <chrono>

namespace kiv_playback {

using MonotonicTime = std::chrono::steady_clock::time_point;

// Any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicTime now() const = 0;
};

// The system's steady clock: what the program runs on.
class SteadyClock final : public Clock {
 public:
  MonotonicTime now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace kiv_playback
