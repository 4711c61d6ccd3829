#include "audio/stretch.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>

#include "audio/simd.hpp"
#include "shared/measures.hpp"

namespace kiv_audio {

namespace {

constexpr float kSilence = 0x1p-23f;  // a window with less energy than this scores 0
constexpr float kLowestScore = std::numeric_limits<float>::lowest();

using simd::load;
using simd::store;
using simd::v8sf;
using v16sf = float __attribute__((vector_size(64)));

template <class V>
[[gnu::always_inline]] inline V load_as(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
[[gnu::always_inline]] inline void store_as(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}
template <class V>
struct LaneIndex;
template <>
struct LaneIndex<v8sf> {
  using type = std::int32_t __attribute__((vector_size(32)));
};
template <>
struct LaneIndex<v16sf> {
  using type = std::int32_t __attribute__((vector_size(64)));
};
// f in every lane, as one broadcast (written lane by lane, a value read from memory can come out as
// one masked load per lane).
template <class V>
[[gnu::always_inline]] inline V splat_as(float f) {
  return __builtin_shuffle(V{f}, typename LaneIndex<V>::type{});
}

// acc += r × v. With `Apart` an empty asm keeps the product apart from the sum, so a compiler that
// may fuse multiply and add (a target with FMA) cannot: the fused form rounds once where the plain
// sum rounds twice, and would change the scores.
template <bool Apart, class V>
[[gnu::always_inline]] inline void add_product(V& acc, V r, V v) {
  V p = r * v;
  if constexpr (Apart) asm("" : "+v"(p));
  acc += p;
}

// out[c] = Σ_j ref[j] · x[c + j] for c < count, j < len, with W = the lanes of V. Each lane sums one
// candidate in the order j = 0, 1, ..., so every value is the plain sequential sum. Four vectors
// cover 4·W neighbouring candidates, and vector k runs W·k steps behind vector 0: at step t every
// vector then multiplies the same W inputs x[c + t ...] (by its own ref[t − W·k]), so one load
// serves all four, and the four sums keep the multipliers busy.
template <class V, bool Apart>
[[gnu::always_inline]] inline void correlate_as(const float* ref, const float* x, std::size_t count,
                                                std::size_t len, float* out) {
  constexpr std::size_t w = sizeof(V) / sizeof(float);
  std::size_t c = 0;
  if (len >= 3 * w) {
    for (; c + 4 * w <= count; c += 4 * w) {
      V a0 = {}, a1 = {}, a2 = {}, a3 = {};
      const float* xc = x + c;
      std::size_t t = 0;
      for (; t < w; ++t) add_product<Apart>(a0, splat_as<V>(ref[t]), load_as<V>(xc + t));
      for (; t < 2 * w; ++t) {
        const V v = load_as<V>(xc + t);
        add_product<Apart>(a0, splat_as<V>(ref[t]), v);
        add_product<Apart>(a1, splat_as<V>(ref[t - w]), v);
      }
      for (; t < 3 * w; ++t) {
        const V v = load_as<V>(xc + t);
        add_product<Apart>(a0, splat_as<V>(ref[t]), v);
        add_product<Apart>(a1, splat_as<V>(ref[t - w]), v);
        add_product<Apart>(a2, splat_as<V>(ref[t - 2 * w]), v);
      }
      for (; t < len; ++t) {
        const V v = load_as<V>(xc + t);
        add_product<Apart>(a0, splat_as<V>(ref[t]), v);
        add_product<Apart>(a1, splat_as<V>(ref[t - w]), v);
        add_product<Apart>(a2, splat_as<V>(ref[t - 2 * w]), v);
        add_product<Apart>(a3, splat_as<V>(ref[t - 3 * w]), v);
      }
      for (; t < len + w; ++t) {
        const V v = load_as<V>(xc + t);
        add_product<Apart>(a1, splat_as<V>(ref[t - w]), v);
        add_product<Apart>(a2, splat_as<V>(ref[t - 2 * w]), v);
        add_product<Apart>(a3, splat_as<V>(ref[t - 3 * w]), v);
      }
      for (; t < len + 2 * w; ++t) {
        const V v = load_as<V>(xc + t);
        add_product<Apart>(a2, splat_as<V>(ref[t - 2 * w]), v);
        add_product<Apart>(a3, splat_as<V>(ref[t - 3 * w]), v);
      }
      for (; t < len + 3 * w; ++t) add_product<Apart>(a3, splat_as<V>(ref[t - 3 * w]), load_as<V>(xc + t));
      store_as(out + c, a0);
      store_as(out + c + w, a1);
      store_as(out + c + 2 * w, a2);
      store_as(out + c + 3 * w, a3);
    }
  }
  for (; c + w <= count; c += w) {
    V a = {};
    for (std::size_t j = 0; j < len; ++j) add_product<Apart>(a, splat_as<V>(ref[j]), load_as<V>(x + c + j));
    store_as(out + c, a);
  }
  for (; c < count; ++c) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < len; ++j) add_product<Apart>(sum, ref[j], x[c + j]);
    out[c] = sum;
  }
}

// Neither target has a fused multiply-add: nothing to keep apart (and in the plain build a vector of
// eight is two registers, which the asm could not name).
TESKA_AVX2_CLONES void correlate8(const float* ref, const float* x, std::size_t count,
                                                          std::size_t len, float* out) {
  correlate_as<v8sf, false>(ref, x, count, len, out);
}

[[gnu::target("avx512f")]] void correlate16(const float* ref, const float* x, std::size_t count,
                                            std::size_t len, float* out) {
  correlate_as<v16sf, true>(ref, x, count, len, out);
}

// Sixteen lanes where the processor (and the system) has them.
const bool kWide = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}();

void correlate(const float* ref, const float* x, std::size_t count, std::size_t len, float* out) {
  if (kWide)
    correlate16(ref, x, count, len, out);
  else
    correlate8(ref, x, count, len, out);
}

// acc[k] += in[k] × w[k] over n values.
TESKA_AVX2_CLONES void multiply_add(float* acc, const float* in, const float* w,
                                                            std::size_t n) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) store(acc + k, load(acc + k) + load(in + k) * load(w + k));
  for (; k < n; ++k) acc[k] += in[k] * w[k];
}

std::int64_t round_half_away(double v) {
  return kiv_shared::saturating_i64(std::round(v));
}
std::int64_t floor_i64(double v) {
  return kiv_shared::saturating_i64(std::floor(v));
}

}  // namespace

TimeStretcher::TimeStretcher(std::size_t channels, std::uint32_t sample_rate, double speed)
    : ch_(std::max<std::size_t>(channels, 1)), ratio_(speed) {
  const double samples = static_cast<double>(sample_rate) * 40.0 / 1000.0;
  const std::size_t n = std::max<std::size_t>(samples > 0 ? static_cast<std::size_t>(samples) : 0, 64);
  n_ = n & ~std::size_t{1};
  hop_ = n / 2;
  search_ = n / 4;
  compare_ = n / 4;

  window_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i)
    window_[i] = static_cast<float>(
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n_)));
  weights_.resize(n_ * ch_);
  first_weights_.resize(n_ * ch_);
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t c = 0; c < ch_; ++c) {
      weights_[i * ch_ + c] = window_[i];
      first_weights_[i * ch_ + c] = i < hop_ ? 1.0f : window_[i];
    }
  accumulator_.assign(n_ * ch_, 0.0f);
  first_window_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) first_window_[i] = i < hop_ ? 1.0f : window_[i];
  total_.assign(n_, 0.0f);
  missing_.assign(n_, 0.0f);

  // What is held never exceeds the input need (at most N + search past the analysis point) less
  // what has been dropped (down to search before it), plus the padding of `finish` and a block of
  // slack; output never holds more than the block asked for plus a hop, plus the tail.
  const std::size_t held = 4 * n_ + 4 * search_ + hop_ + 4096;
  input_.reserve(held * ch_);
  mono_.reserve(held);
  output_.reserve((2 * n_ + 2 * hop_ + 4096) * ch_);
  correlation_.resize(2 * search_ + 1);
  energy_prefix_.resize(2 * search_ + 1 + compare_ + 1);
  start_at(0);
}

void TimeStretcher::start_at(std::uint64_t frame) {
  base_ = frame;
  analysis_ = static_cast<double>(frame);
  continuation_ = frame;
  input_.clear();
  mono_.clear();
  output_.clear();
  output_read_ = 0;
  std::fill(accumulator_.begin(), accumulator_.end(), 0.0f);
  std::fill(total_.begin(), total_.end(), 0.0f);
  std::fill(missing_.begin(), missing_.end(), 0.0f);
  missing_any_ = false;
  finished_ = false;
  has_previous_ = false;
  done_ = false;
}

void TimeStretcher::push(std::span<const float> samples) {
  if (finished_) return;
  input_.insert(input_.end(), samples.begin(), samples.end());
  const float channels = static_cast<float>(ch_);
  const std::size_t frames = samples.size() / ch_;
  const std::size_t at = mono_.size();
  mono_.resize(at + frames);
  const float* in = samples.data();
  float* mono = mono_.data() + at;
  if (ch_ == 2) {
    for (std::size_t f = 0; f < frames; ++f) mono[f] = (0.0f + in[2 * f] + in[2 * f + 1]) / channels;
  } else {
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < ch_; ++c) sum += in[f * ch_ + c];
      mono[f] = sum / channels;
    }
  }
}

void TimeStretcher::finish() {
  if (finished_) return;
  finished_ = true;
  end_frame_ = base_ + mono_.size();
  input_.insert(input_.end(), (n_ + search_) * ch_, 0.0f);
  mono_.insert(mono_.end(), n_ + search_, 0.0f);
}

std::uint64_t TimeStretcher::input_need() const {
  // The ideal start rounds half away from zero, so it can lie one frame past ⌊analysis⌋; a candidate
  // at the far edge of the search then needs that frame too. Without it the best candidate would
  // be skipped and the frame left out (a dip of a whole hop).
  const std::int64_t from_analysis = floor_i64(analysis_) + 1 + static_cast<std::int64_t>(search_ + n_);
  const std::uint64_t a = from_analysis < 0 ? 0 : static_cast<std::uint64_t>(from_analysis);
  return std::max(a, continuation_ + compare_);
}

void TimeStretcher::drop_spent_input() {
  // Signed: near the start, search reaches before frame 0.
  const std::int64_t keep = std::min(floor_i64(analysis_), static_cast<std::int64_t>(continuation_)) -
                            static_cast<std::int64_t>(search_);
  if (keep < 0) return;
  const auto k = static_cast<std::uint64_t>(keep);
  if (k < base_ || k - base_ < n_) return;
  const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(k - base_, mono_.size()));
  input_.erase(input_.begin(),
               input_.begin() + static_cast<std::ptrdiff_t>(std::min(drop * ch_, input_.size())));
  mono_.erase(mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(drop));
  base_ += drop;
}

std::int64_t TimeStretcher::choose_start(std::int64_t expected, std::optional<std::int64_t> latest) {
  if (!has_previous_) return expected;
  const auto base = static_cast<std::int64_t>(base_);
  const std::int64_t held_end = base + static_cast<std::int64_t>(mono_.size());
  const auto compare = static_cast<std::int64_t>(compare_);
  const auto reference = static_cast<std::int64_t>(continuation_);
  if (reference < base || reference + compare > held_end) return expected;

  // Candidates are worked out in signed 64-bit: near the start, expected − search is below 0.
  const std::int64_t lo = std::max(expected - static_cast<std::int64_t>(search_), base);
  std::int64_t hi = std::min(expected + static_cast<std::int64_t>(search_), held_end - compare);
  if (latest) hi = std::min(hi, *latest);
  if (lo > hi) return expected;  // no candidate window lies in what is held: all score the lowest
  const auto count = static_cast<std::size_t>(hi - lo + 1);

  const float* ref = mono_.data() + (reference - base);
  const float* x = mono_.data() + (lo - base);
  correlate(ref, x, count, compare_, correlation_.data());
  // Window energies as differences of running sums, in double precision: one pass instead of a sum
  // per candidate, and more exact than float sums.
  energy_prefix_[0] = 0.0;
  for (std::size_t k = 0; k < count + compare_ - 1; ++k)
    energy_prefix_[k + 1] = energy_prefix_[k] + static_cast<double>(x[k]) * static_cast<double>(x[k]);
  auto score = [&](std::int64_t c) {
    if (c < lo || c > hi) return kLowestScore;
    const auto i = static_cast<std::size_t>(c - lo);
    const double energy = energy_prefix_[i + compare_] - energy_prefix_[i];
    if (energy <= static_cast<double>(kSilence)) return 0.0f;
    return static_cast<float>(static_cast<double>(correlation_[i]) / std::sqrt(energy));
  };

  std::int64_t best = expected;
  float best_score = score(expected);
  // Against a best score b ≥ 0, a candidate is passed over without its square root and division
  // when it surely scores no more than b: when it does not correlate (it scores at most 0), or when
  // corr² ≤ b²·energy less a margin of 2⁻⁴⁰. Squares of floats are exact in double and the other two
  // products round by at most 2⁻⁵³ each, so corr / √energy then stays below b by far more than the
  // rounding of the quotient, and its float cannot exceed b.
  constexpr double kMargin = 1.0 - 0x1p-40;
  double best_squared = static_cast<double>(best_score) * static_cast<double>(best_score);
  for (std::int64_t c = lo; c <= hi; ++c) {
    const auto i = static_cast<std::size_t>(c - lo);
    if (best_score >= 0.0f) {
      const double corr = correlation_[i];
      if (corr <= 0.0) continue;
      const double energy = energy_prefix_[i + compare_] - energy_prefix_[i];
      if (corr * corr <= best_squared * energy * kMargin) continue;
    }
    const float s = score(c);
    if (s > best_score) {
      best = c;
      best_score = s;
      best_squared = static_cast<double>(s) * static_cast<double>(s);
    }
  }
  return best;
}

void TimeStretcher::lay_down(std::int64_t u) {
  const auto base = static_cast<std::int64_t>(base_);
  const auto frames_held = static_cast<std::int64_t>(input_.size() / ch_);
  if (u < base || u - base + static_cast<std::int64_t>(n_) > frames_held) return;
  const float* in = input_.data() + static_cast<std::size_t>(u - base) * ch_;
  multiply_add(accumulator_.data(), in, has_previous_ ? weights_.data() : first_weights_.data(), n_ * ch_);
  const std::vector<float>& w = has_previous_ ? window_ : first_window_;
  for (std::size_t i = 0; i < n_; ++i) total_[i] += w[i];
  // Past the song's end the frame holds the silence padded after it.
  const std::int64_t end = static_cast<std::int64_t>(end_frame_);
  if (finished_ && u + static_cast<std::int64_t>(n_) > end) {
    for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(end - u, 0)); i < n_; ++i)
      missing_[i] += w[i];
    missing_any_ = true;
  }
}

void TimeStretcher::release(std::size_t frames) {
  const std::size_t at = output_.size();
  output_.insert(output_.end(), accumulator_.begin(),
                 accumulator_.begin() + static_cast<std::ptrdiff_t>(frames * ch_));
  if (!missing_any_) return;
  // Where part of what overlaps is the silence after the song, the song's own frames make up the
  // whole level: its last frames keep their level to where they run out, with no dip before.
  constexpr float kLeast = 0.02f;
  for (std::size_t i = 0; i < frames; ++i) {
    if (missing_[i] <= 0.0f) continue;
    const float content = total_[i] - missing_[i];
    const float scale = content > kLeast ? total_[i] / content : 0.0f;
    for (std::size_t c = 0; c < ch_; ++c) output_[at + i * ch_ + c] *= scale;
  }
}

void TimeStretcher::emit_hop() {
  const std::size_t h = hop_ * ch_;
  release(hop_);
  std::memmove(accumulator_.data(), accumulator_.data() + h, (accumulator_.size() - h) * sizeof(float));
  std::fill(accumulator_.end() - static_cast<std::ptrdiff_t>(h), accumulator_.end(), 0.0f);
  for (std::vector<float>* v : {&total_, &missing_}) {
    std::memmove(v->data(), v->data() + hop_, (n_ - hop_) * sizeof(float));
    std::fill(v->end() - static_cast<std::ptrdiff_t>(hop_), v->end(), 0.0f);
  }
}

std::size_t TimeStretcher::render(std::span<float> out) {
  const std::size_t wanted = out.size() / ch_;
  while (queued_frames() < wanted && !done_) {
    if (finished_ && analysis_ >= static_cast<double>(end_frame_)) {
      // The tail: whatever the last frames left in the accumulator.
      release(n_);
      std::fill(accumulator_.begin(), accumulator_.end(), 0.0f);
      std::fill(total_.begin(), total_.end(), 0.0f);
      std::fill(missing_.begin(), missing_.end(), 0.0f);
      done_ = true;
      break;
    }
    if (!finished_ && input_end() < input_need()) break;
    drop_spent_input();
    std::int64_t expected = round_half_away(analysis_);
    std::optional<std::int64_t> latest;
    if (finished_) {
      // Past the song's end a frame holds the silence padded after it. Each frame's own input must
      // last until the next frame begins, a hop later, or a hole opens between them; and the last
      // frame, which plays its input at speed 1, must reach the song's last frame just at the song's
      // end at this speed (started at its place it would run out up to a hop × (1 − speed) early).
      // (Never before the input held: a song shorter than a frame has nothing earlier to take.)
      const double end = static_cast<double>(end_frame_);
      const auto first = static_cast<std::int64_t>(base_);
      if (analysis_ + static_cast<double>(hop_) * ratio_ >= end) {
        expected = std::max(round_half_away(end - (end - analysis_) / ratio_), first);
        latest = expected;
      } else {
        latest = std::max(static_cast<std::int64_t>(end_frame_) - static_cast<std::int64_t>(hop_), first);
        expected = std::min(expected, *latest);
      }
    }
    const std::int64_t u = choose_start(expected, latest);
    lay_down(u);
    emit_hop();
    const std::int64_t next = u + static_cast<std::int64_t>(hop_);
    continuation_ = next < 0 ? 0 : static_cast<std::uint64_t>(next);
    analysis_ += static_cast<double>(hop_) * ratio_;
    has_previous_ = true;
  }

  const std::size_t n = std::min(wanted, queued_frames());
  std::copy_n(output_.begin() + static_cast<std::ptrdiff_t>(output_read_), n * ch_, out.begin());
  output_read_ += n * ch_;
  if (output_read_ == output_.size()) {
    output_.clear();
    output_read_ = 0;
  } else if (output_read_ >= output_.size() / 2) {
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(output_read_));
    output_read_ = 0;
  }
  return n;
}

}  // namespace kiv_audio
