/*
 * Keeps one bound per thread: construction cuts the new time to the bound in force and remembers
 * that bound, destruction restores it, so nested bounds must end in reverse order.
 */
#include "sondo/step_deadline.hpp"

#include <algorithm>

namespace sondo {
namespace {

thread_local std::optional<StepDeadline::Clock::time_point> t_bound;

}  // namespace

StepDeadline::StepDeadline(Clock::time_point at) noexcept : at_(cut(at)), outer_(t_bound) {
  t_bound = at_;
}

StepDeadline::~StepDeadline() {
  t_bound = outer_;
}

std::optional<StepDeadline::Clock::time_point> StepDeadline::current() noexcept {
  return t_bound;
}

StepDeadline::Clock::time_point StepDeadline::cut(Clock::time_point own) noexcept {
  return t_bound ? std::min(own, *t_bound) : own;
}

}  // namespace sondo
