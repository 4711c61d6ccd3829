// One visitor made of several lambdas, for std::visit.
#pragma once

namespace kiv_shared {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers that deduce an aggregate's arguments only with a guide (clang 16).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kiv_shared
