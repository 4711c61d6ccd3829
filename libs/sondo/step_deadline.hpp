// A bound on a whole step of calls on the sound server, for the thread that makes them. While one
// lives, every wait of the host's calls made on that thread ends by its time as well as by the
// call's own bound: a step of several calls on a server that answers slowly or stops answering takes
// at most the step's bound, not one bound per call.
#pragma once

#include <chrono>
#include <optional>

namespace sondo {

class StepDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Nested bounds: the earliest one holds while it lives.
  explicit StepDeadline(Clock::time_point at) noexcept;
  ~StepDeadline();
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;

  // Its time, cut to the bound that was in force when it began.
  Clock::time_point at() const noexcept { return at_; }

  // The bound in force on the calling thread, if any.
  static std::optional<Clock::time_point> current() noexcept;
  // A call's own deadline, cut to the bound in force on the calling thread.
  static Clock::time_point cut(Clock::time_point own) noexcept;

 private:
  Clock::time_point at_;
  std::optional<Clock::time_point> outer_;
};

}  // namespace sondo
