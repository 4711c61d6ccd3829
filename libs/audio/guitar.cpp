/*
 * Feeds interleaved stereo through one ring buffer per channel and, after each 512 new frames,
 * filters both channels together as spectra. `process` drives it: it hands out finished samples,
 * stores the new ones and calls `transform`, which analyses both channels, reweights their bins
 * and overlap-adds the results into the next 512 output samples. The two channels advance in
 * lockstep, sharing one hop counter and the smoothed cross-spectrum. The constructor prepares the
 * transform tables, the window and the band weights that these steps rely on.
 */
#include "audio/guitar.hpp"

#include "audio/simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kiv_audio {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kEpsilon = 0x1p-23f;
// Each average moves a twentieth of the way to the new value per transform, so after 20 transforms
// it has covered about 64% of a step.
constexpr float kSmoothing = 0.05f;
constexpr std::size_t kN = GuitarRemover::kFrame;
constexpr std::size_t kStages = 11;  // 2^11 = 2048
static_assert(std::size_t{1} << kStages == kN);

// Mirrors the low `bits` bits: with 11 bits, 1 becomes 1024 and 3 becomes 1536. Mirroring twice
// gives the index back, so the reordering can be done by swapping pairs.
std::size_t bit_reverse(std::size_t i, std::size_t bits) {
  std::size_t r = 0;
  for (std::size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
  return r;
}

// The twiddle of position w in a span of c, exactly as `guitar_fft` computes it.
void twiddle(std::size_t w, std::size_t c, bool inverse, float& re, float& im) {
  const float theta = (inverse ? kTwoPi : -kTwoPi) / static_cast<float>(c);
  const float a = static_cast<float>(w) * theta;
  re = std::cos(a);
  im = std::sin(a);
}

// u = t·y; y ← x − u; x ← x + u. Written once so both transforms compute it the same way.
[[gnu::always_inline]] inline void butterfly(float& xr, float& xi, float& yr, float& yi, float tr, float ti) {
  const float ur = tr * yr - ti * yi;
  const float ui = tr * yi + ti * yr;
  // y is written before x because both results need the old x.
  yr = xr - ur;
  yi = xi - ui;
  xr = xr + ur;
  xi = xi + ui;
}

// The 2048-point transform's reordering and twiddles, computed once per process with the very
// expressions `guitar_fft` evaluates for every butterfly, so the planned transform gives the same
// numbers without a cosine and a sine per butterfly.
struct Plan {
  std::array<std::uint16_t, kN> reverse{};
  // Stage with span c = 2^s keeps its c/2 twiddles from offset c/2 − 1.
  std::array<float, kN - 1> cos_fwd{}, sin_fwd{}, cos_inv{}, sin_inv{};

  Plan() {
    for (std::size_t i = 0; i < kN; ++i) reverse[i] = static_cast<std::uint16_t>(bit_reverse(i, kStages));
    // The stages' halves 1, 2, 4 … 1024 add up to 2047, so the tables pack without gaps: span 8
    // fills entries 3 to 6 and span 16 starts at 7.
    for (std::size_t c = 2; c <= kN; c *= 2)
      for (std::size_t w = 0; w < c / 2; ++w) {
        twiddle(w, c, false, cos_fwd[c / 2 - 1 + w], sin_fwd[c / 2 - 1 + w]);
        twiddle(w, c, true, cos_inv[c / 2 - 1 + w], sin_inv[c / 2 - 1 + w]);
      }
  }
};

const Plan& plan() {
  static const Plan p;
  return p;
}

using simd::v8sf;
using simd::load;
using simd::store;

// The planned 2048-point transform. Spans of 16 and more run eight butterflies side by side; each
// butterfly is the same sequence of operations as in `guitar_fft`.
TESKA_AVX2_CLONES void fft2048(float* re, float* im, bool inverse) {
  const Plan& p = plan();
  for (std::size_t i = 0; i < kN; ++i) {
    const std::size_t j = p.reverse[i];
    // Swaps each pair once; without the test the second visit would undo the first.
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  const float* cos_t = inverse ? p.cos_inv.data() : p.cos_fwd.data();
  const float* sin_t = inverse ? p.sin_inv.data() : p.sin_fwd.data();
  for (std::size_t c = 2; c <= kN; c *= 2) {
    const std::size_t half = c / 2;
    const float* tc = cos_t + half - 1;
    const float* ts = sin_t + half - 1;
    for (std::size_t b = 0; b < kN; b += c) {
      float* xr = re + b;
      float* xi = im + b;
      float* yr = re + b + half;
      float* yi = im + b + half;
      // Spans 2, 4 and 8 have fewer than eight butterflies per block. From span 16 on, half is a
      // multiple of 8, so no remainder is left over.
      if (half >= 8) {
        for (std::size_t w = 0; w < half; w += 8) {
          const v8sf tr = load(tc + w), ti = load(ts + w);
          const v8sf ar = load(xr + w), ai = load(xi + w), br = load(yr + w), bi = load(yi + w);
          const v8sf ur = tr * br - ti * bi;
          const v8sf ui = tr * bi + ti * br;
          store(yr + w, ar - ur);
          store(yi + w, ai - ui);
          store(xr + w, ar + ur);
          store(xi + w, ai + ui);
        }
      } else {
        for (std::size_t w = 0; w < half; ++w) butterfly(xr[w], xi[w], yr[w], yi[w], tc[w], ts[w]);
      }
    }
  }
}

// A divisor at or below kEpsilon gives 0, so a channel that is practically silent predicts nothing
// instead of producing huge or infinite gains.
float safe_quotient(float num, float den) {
  return den > kEpsilon ? num / den : 0.0f;
}

}  // namespace

void guitar_fft(std::span<float> re, std::span<float> im, bool inverse) {
  const std::size_t n = std::min(re.size(), im.size());
  if (n < 2) return;
  if (n == kN) {
    fft2048(re.data(), im.data(), inverse);
    return;
  }
  std::size_t bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = bit_reverse(i, bits);
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t c = 2; c <= n; c *= 2) {
    const std::size_t half = c / 2;
    for (std::size_t b = 0; b < n; b += c)
      for (std::size_t w = 0; w < half; ++w) {
        float tr, ti;
        twiddle(w, c, inverse, tr, ti);
        butterfly(re[b + w], im[b + w], re[b + w + half], im[b + w + half], tr, ti);
      }
  }
}

GuitarRemover::GuitarRemover(std::uint32_t sample_rate, float amount) : amount_(amount) {
  (void)plan();  // built here, never on the first block
  for (std::size_t n = 0; n < kFrame; ++n)
    window_[n] = static_cast<float>(std::sqrt(
        (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(kFrame))) /
        2.0));
  // The window is applied at analysis and again at synthesis, so its squares at positions one hop
  // apart must add up to a constant: 0 + 0.5 + 1 + 0.5 = 2, which makes norm_ 0.5. Another hop or
  // window needs this sum redone.
  const float sum = window_[0] * window_[0] + window_[512] * window_[512] + window_[1024] * window_[1024] +
                    window_[1536] * window_[1536];
  norm_ = sum > kEpsilon ? 1.0f / sum : 1.0f;
  const float rate = static_cast<float>(sample_rate);
  for (std::size_t k = 0; k < kBins; ++k) {
    const float f = static_cast<float>(k) * rate * 0x1p-11f;
    // Bin 0 would otherwise divide by zero in the fall below.
    if (f <= 0.0f) {
      band_[k] = 0.0f;
      continue;
    }
    // Both edges are ramps half an octave wide. At 48 kHz bin 8 lies at 187.5 Hz and gets
    // 2·log2(1.25) ≈ 0.64.
    const float rise = std::min(1.0f, std::max(0.0f, 2.0f * std::log2(f / 150.0f)));
    const float fall = std::min(1.0f, std::max(0.0f, 2.0f * std::log2(6000.0f / f)));
    band_[k] = rise * fall;
  }
  reset();
}

void GuitarRemover::reset() {
  for (Channel& c : ch_) {
    c.history.fill(0.0f);
    c.write = 0;
    c.overlap.fill(0.0f);
    c.ready.fill(0.0f);
    c.power.fill(0.0f);
    // Marks `ready` as used up, so `process` puts out zeros until the first transform refills it.
    c.ready_index = kHop;
  }
  cross_re_.fill(0.0f);
  cross_im_.fill(0.0f);
  hop_count_ = 0;
}

void GuitarRemover::process(std::span<float> samples, std::size_t channels) {
  if (channels != 2) return;
  Channel& l = ch_[0];
  Channel& r = ch_[1];
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    // Both inputs are read first, since the output overwrites them in place.
    const float in_l = samples[i], in_r = samples[i + 1];
    if (l.ready_index < kHop) {
      samples[i] = l.ready[l.ready_index++];
      samples[i + 1] = r.ready[r.ready_index++];
    } else {
      samples[i] = 0.0f;
      samples[i + 1] = 0.0f;
    }
    l.history[l.write] = in_l;
    r.history[r.write] = in_r;
    l.write = (l.write + 1) % kFrame;
    r.write = (r.write + 1) % kFrame;
    // By the 512th frame `ready` has been played out, so the refill overwrites nothing still due.
    // Input frame 0 becomes the oldest in the ring at the fourth transform and comes out as frame
    // 2048.
    if (++hop_count_ == kHop) {
      hop_count_ = 0;
      transform();
    }
  }
}

void GuitarRemover::analyse(Channel& c) {
  // The ring from its oldest sample, windowed.
  const std::size_t first = kFrame - c.write;
  // With write at 512, slots 512 to 2047 come first, then 0 to 511.
  for (std::size_t n = 0; n < first; ++n) c.re[n] = c.history[c.write + n] * window_[n];
  for (std::size_t n = first; n < kFrame; ++n) c.re[n] = c.history[n - first] * window_[n];
  c.im.fill(0.0f);
  fft2048(c.re.data(), c.im.data(), false);
}

void GuitarRemover::synthesise(Channel& c) {
  fft2048(c.re.data(), c.im.data(), true);
  // 2^-11 undoes the factor of 2048 that the unscaled forward and inverse transforms leave
  // together.
  for (std::size_t n = 0; n < kFrame; ++n) c.overlap[n] += c.re[n] * 0x1p-11f * window_[n] * norm_;
  std::copy_n(c.overlap.begin(), kHop, c.ready.begin());
  c.ready_index = 0;
  // The first hop is complete, as later frames start beyond it. The rest moves down to line up
  // with the next frame, and the freed tail must be zero because synthesis adds to it.
  std::copy(c.overlap.begin() + kHop, c.overlap.end(), c.overlap.begin());
  std::fill(c.overlap.end() - kHop, c.overlap.end(), 0.0f);
}

void GuitarRemover::transform() {
  Channel& l = ch_[0];
  Channel& r = ch_[1];
  analyse(l);
  analyse(r);
  for (std::size_t k = 0; k < kBins; ++k) {
    const float a = l.re[k], b = l.im[k], c = r.re[k], d = r.im[k];
    float& pl = l.power[k];
    float& pr = r.power[k];
    pl += (a * a + b * b - pl) * kSmoothing;
    pr += (c * c + d * d - pr) * kSmoothing;
    // The smoothed product conj(L)·R. Content common to both channels builds up here, while
    // unrelated content averages towards zero.
    cross_re_[k] += (a * c + b * d - cross_re_[k]) * kSmoothing;
    cross_im_[k] += (a * d - b * c - cross_im_[k]) * kSmoothing;

    const float e = band_[k] * amount_;
    // Skipped only after the averages are updated, so they are current when the amount is raised
    // from 0.
    if (e <= 0.0f) continue;
    // Each channel as the other predicts it: g_L = conj(cross) ÷ power_R, g_R = cross ÷ power_L.
    const float gl_re = safe_quotient(cross_re_[k], pr), gl_im = safe_quotient(-cross_im_[k], pr);
    const float gr_re = safe_quotient(cross_re_[k], pl), gr_im = safe_quotient(cross_im_[k], pl);
    // The predictions are g_L·R and g_R·L. With identical channels both gains are 1 and the bin
    // stays as it is.
    const float pl_re = gl_re * c - gl_im * d, pl_im = gl_re * d + gl_im * c;
    const float pr_re = gr_re * a - gr_im * b, pr_im = gr_re * b + gr_im * a;
    // Imbalance: 0 when both sides are equally loud, 1 when one side is silent.
    const float sl = std::sqrt(pl), sr = std::sqrt(pr);
    const float s = sl + sr;
    // Damping starts at an imbalance of 0.05 and is full at 0.3. Amplitudes 1.5 and 1 give 0.2, so
    // o is 0.6 and, with e at 0.5, damping is 0.7. Two silent sides get -0.2, which means no
    // damping.
    const float o = s > kEpsilon ? (std::fabs(sl - sr) / s - 0.05f) * 4.0f : -0.2f;
    const float damping = 1.0f - std::min(std::max(o, 0.0f), 1.0f) * e;

    // For a bin present only on the left and e at 0.5, the prediction is 0, which halves the bin,
    // and damping halves it again to a quarter.
    const float nl_re = (a - (a - pl_re) * e) * damping, nl_im = (b - (b - pl_im) * e) * damping;
    const float nr_re = (c - (c - pr_re) * e) * damping, nr_im = (d - (d - pr_im) * e) * damping;
    // The mirrored bin gets the complex conjugate, which keeps the inverse transform real;
    // `synthesise` uses only the real part. Bin 1 pairs with 2047.
    const std::size_t m = (kFrame - k) % kFrame;
    l.re[k] = nl_re, l.im[k] = nl_im, r.re[k] = nr_re, r.im[k] = nr_im;
    l.re[m] = nl_re, l.im[m] = -nl_im, r.re[m] = nr_re, r.im[m] = -nr_im;
  }
  synthesise(l);
  synthesise(r);
}

}  // namespace kiv_audio
