// Eight-lane float vectors for the signal-processing loops, with unaligned loads and stores.
//
// Include this only from .cpp files: it switches off -Wpsabi for the including file. The helpers
// are internal and always inlined, so no call between code built with and without AVX (the loops
// are built for both with target_clones) ever passes a vector.
#pragma once

#include <cstring>

#pragma GCC diagnostic ignored "-Wpsabi"

// A loop built for both AVX2 and the default instruction set, the one to run chosen as the program
// loads. Under ThreadSanitizer that choice would run before the sanitizer's runtime is up, and the
// program would not start: there the default alone is built.
#if defined(__SANITIZE_THREAD__)
#define TESKA_AVX2_CLONES
#else
#define TESKA_AVX2_CLONES [[gnu::target_clones("avx2", "default")]]
#endif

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
