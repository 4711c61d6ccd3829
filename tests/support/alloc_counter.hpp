// Counts heap allocations made by the calling thread while a scope is armed, to show that a
// real-time path allocates nothing. Linking any use of this header replaces the global operator
// new of the test executable.
#pragma once

#include <cstddef>

namespace teska_testing {

// Allocations made by this thread since the last reset.
std::size_t thread_allocations();
void reset_thread_allocations();

// Counts the allocations made by this thread during its life.
class AllocationScope {
 public:
  AllocationScope() { reset_thread_allocations(); }
  std::size_t count() const { return thread_allocations(); }
};

}  // namespace teska_testing
