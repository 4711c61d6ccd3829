/*
 * Serves plain operator new and delete from malloc and free, counting allocations per thread.
 * Frees are not counted, so only a reset brings the count down.
 */
#include "tests/support/alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t t_allocations = 0;
}

namespace teska_testing {
std::size_t thread_allocations() { return t_allocations; }
void reset_thread_allocations() { t_allocations = 0; }
}  // namespace teska_testing

void* operator new(std::size_t size) {
  ++t_allocations;
  // malloc(0) may return null, which would be thrown below as bad_alloc.
  if (size == 0) size = 1;
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}
// Counted once, by the operator it forwards to.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return ::operator new(size, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
