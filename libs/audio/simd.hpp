// Eight-lane float vectors for the signal-processing loops, with unaligned loads and stores.
//
// Include this only from .cpp files: it switches off -Wpsabi for the including file. The helpers
// are internal and always inlined, so no call between code built with and without AVX (the loops
// are built for both with target_clones) ever passes a vector.
#pragma once

#include <cstring>

#pragma GCC diagnostic ignored "-Wpsabi"

namespace kiv_audio::simd {

using v8sf = float __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v8sf load(const float* p) {
  v8sf v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store(float* p, v8sf v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline v8sf splat(float f) { return v8sf{f, f, f, f, f, f, f, f}; }

}  // namespace kiv_audio::simd
