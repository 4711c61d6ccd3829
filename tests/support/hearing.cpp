#include "tests/support/hearing.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>

namespace teska_testing {

namespace {

constexpr std::uint32_t kRate = kSongRate;
constexpr std::size_t kBlock = kHeardBlock;
constexpr double kPi = std::numbers::pi;
// The largest error of a match, relative to the song's own energy. The tone repeats every period,
// so a stretch a whole number of periods away differs from the song only by the noise under the
// tone: about 2.4 % of the song's energy with the tone at 0.3 (the journeys' song), 5.5 % at 0.2. A
// recording of the song itself is exact, or within 0.8 % where an output resamples to keep in step.
constexpr double kMatched = 0.012;
// Breaks heard as one: silences with less sound than this between them, and a skip this soon after
// a break (the catch-up that mends a gap), in frames.
constexpr double kOneStutter = kRate / 4.0;
constexpr double kCatchUp = kRate / 2.0;

// A uniform value in [-1, 1) for `n`.
float hashed(std::uint64_t n) {
  n ^= n >> 33;
  n *= 0xff51afd7ed558ccdULL;
  n ^= n >> 33;
  n *= 0xc4ceb9fe1a85ec53ULL;
  n ^= n >> 33;
  return static_cast<float>(static_cast<double>(n >> 11) * 0x1.0p-53 * 2.0 - 1.0);
}

}  // namespace

float tone(double hz, std::size_t frame, float level) {
  return level * static_cast<float>(std::sin(2 * kPi * hz * static_cast<double>(frame) / kRate));
}
float pulse(std::size_t frame, float level) {
  return level * static_cast<float>(std::cos(2 * kPi * 3000.0 * static_cast<double>(frame) / kRate));
}
bool in_pulse(std::size_t frame) {
  return frame % kPulseEvery < kPulseFrames;
}
float noise(std::uint64_t frame, std::uint64_t seed, float level) {
  const std::uint64_t k = frame / 8;
  const float t = static_cast<float>(frame % 8) / 8.0f;
  return level * ((1.0f - t) * hashed(seed + k) + t * hashed(seed + k + 1));
}

float backing_at(std::size_t frame, bool pulses, float level) {
  const float v = pulses && in_pulse(frame) ? pulse(frame % kPulseEvery, 0.7f) : tone(220.0, frame, level);
  return v + noise(frame, 1, 0.05f);
}

void write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                 std::size_t frames,
                 const std::function<void(std::size_t first, std::vector<float>& chunk)>& make) {
  std::ofstream f(path, std::ios::binary);
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto data = static_cast<std::uint32_t>(frames * channels * 2);
  f.write("RIFF", 4);
  put(36 + data, 4);
  f.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * 2u, 4);
  put(channels * 2u, 2);
  put(16, 2);
  f.write("data", 4);
  put(data, 4);
  std::vector<float> chunk;
  for (std::size_t first = 0; first < frames; first += rate) {
    const std::size_t n = std::min<std::size_t>(rate, frames - first);
    chunk.assign(n * channels, 0.0f);
    make(first, chunk);
    for (float s : chunk)
      put(static_cast<std::uint16_t>(std::lround(std::clamp(s, -1.0f, 0.99996f) * 32768.0)), 2);
  }
}

void write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                 std::span<const float> samples) {
  write_wav16(path, rate, channels, samples.size() / channels,
              [&](std::size_t first, std::vector<float>& chunk) {
                std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first * channels), chunk.size(),
                            chunk.begin());
              });
}

std::vector<float> wav_channel(const std::filesystem::path& path, std::uint16_t channels,
                               std::uint16_t which) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(44);
  std::vector<float> out;
  std::int16_t frame[8];
  while (
      f.read(reinterpret_cast<char*>(frame), static_cast<std::streamsize>(channels * sizeof(std::int16_t))))
    out.push_back(static_cast<float>(frame[which]) / 32768.0f);
  return out;
}

namespace {

// The error of the recorded block at `i` against the song from frame `q`, relative to the song's
// energy there. An output that resamples to keep in step with another plays the song between its
// frames: the song is also taken up to half a frame towards either neighbour (mixed with it, which
// is as near as the noise and the tones need), and the nearest counts. (Whole frames apart, the
// pulse of a block, 3 kHz at full swing, would differ by some 4 %: more than a match may.)
double block_error(const std::vector<float>& x, std::size_t i, const std::vector<float>& ref, std::size_t q) {
  const bool next = q + kBlock<ref.size(), prev = q> 0;
  double e = 0, energy = 1e-9, to_next = 0, next_size = 0, to_prev = 0, prev_size = 0;
  for (std::size_t k = 0; k < kBlock; ++k) {
    const double r = ref[q + k];
    const double d = static_cast<double>(x[i + k]) - r;
    e += d * d;
    energy += r * r;
    if (next) {
      const double step = ref[q + k + 1] - r;
      to_next += d * step;
      next_size += step * step;
    }
    if (prev) {
      const double step = ref[q + k - 1] - r;
      to_prev += d * step;
      prev_size += step * step;
    }
  }
  double best = e;
  for (const auto& [towards, size] : {std::pair{to_next, next_size}, std::pair{to_prev, prev_size}}) {
    if (size <= 0) continue;
    const double t = std::clamp(towards / size, 0.0, 0.5);
    best = std::min(best, e - 2 * t * towards + t * t * size);
  }
  return best / energy;
}

bool silent_block(const std::vector<float>& x, std::size_t i) {
  for (std::size_t k = 0; k < kBlock; ++k)
    if (std::fabs(x[i + k]) >= 1e-4f) return false;
  return true;
}

// Whether the recording from `i` on goes on as the song does from frame `q`, for kGoesOn blocks: longer
// than a pulse lasts (one pulse's blocks match any other's), so that the tone and the noise under it
// tell the places apart. Near the end, for the blocks left (two at least).
constexpr std::size_t kGoesOn = 6;
bool goes_on(const std::vector<float>& x, std::size_t i, const std::vector<float>& ref, std::size_t q) {
  if (i + 2 * kBlock > x.size() || q + 2 * kBlock >= ref.size()) return false;
  const std::size_t blocks = std::min({kGoesOn, (x.size() - i) / kBlock, (ref.size() - q) / kBlock});
  for (std::size_t n = 1; n < blocks; ++n)
    if (block_error(x, i + n * kBlock, ref, q + n * kBlock) >= kMatched) return false;
  return true;
}

// The song frame in [lo, hi) whose samples the recorded block at `i` matches best, if any does.
std::optional<std::size_t> find_block(const std::vector<float>& x, std::size_t i,
                                      const std::vector<float>& ref, std::size_t lo, std::size_t hi) {
  hi = std::min(hi, ref.size() - kBlock);
  std::optional<std::size_t> best;
  double best_error = kMatched;
  for (std::size_t q = lo; q < hi; ++q) {
    if (std::fabs(x[i] - ref[q]) > 0.02f || std::fabs(x[i + 3] - ref[q + 3]) > 0.02f ||
        std::fabs(x[i + 7] - ref[q + 7]) > 0.02f)
      continue;
    const double e = block_error(x, i, ref, q);
    if (e < best_error) best_error = e, best = q;
  }
  return best;
}

}  // namespace

Heard hear(const std::vector<float>& x, const std::vector<float>& ref, std::optional<std::size_t> starts_near) {
  Heard h;
  const std::size_t blocks = x.size() / kBlock;
  h.at.assign(blocks, -1.0);
  if (ref.size() < 2 * kBlock) return h;
  std::optional<std::size_t> p;  // the song frame expected at the block
  double last_event_end = -1e12;
  std::size_t noted = 0;
  std::size_t b = 0;
  while (b < blocks) {
    const std::size_t i = b * kBlock;
    if (p) {
      if (*p + kBlock + 2 > ref.size()) break;  // the song's end
      // Where it is expected, within two frames (an output that resamples drifts by a frame now and
      // then).
      double best_error = kMatched;
      std::optional<std::size_t> best;
      for (int d = -2; d <= 2; ++d) {
        if (d < 0 && *p < static_cast<std::size_t>(-d)) continue;
        const std::size_t q = *p + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(d));
        const double e = block_error(x, i, ref, q);
        if (e < best_error) best_error = e, best = q;
      }
      if (best) {
        h.at[b] = static_cast<double>(*best);
        h.last_frame = static_cast<double>(i + kBlock);
        h.last_song = static_cast<double>(*best + kBlock);
        p = *best + kBlock;
        ++b;
        continue;
      }
    }
    // A break (or the song not begun yet): on to the first block that matches again.
    const std::size_t from = b;
    std::size_t silent = 0;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t q = kNone;
    for (; b + 1 < blocks; ++b) {
      const std::size_t j = b * kBlock;
      if (silent_block(x, j)) continue;
      const std::size_t elapsed = j - from * kBlock;
      // The place the timeline says first, then anywhere near, and after ten seconds lost anywhere.
      const bool lost = (b - from) * kBlock >= 10 * kRate;
      // Before the song has begun, it is looked for where the recording should start.
      const std::optional<std::size_t> around = p ? p : starts_near;
      const std::size_t lo = !around || lost ? 0 : (*around > kRate / 2 ? *around - kRate / 2 : 0);
      const std::size_t hi = lost ? ref.size() : !around ? 3 * kRate : *around + elapsed + 3 * kRate;
      if (p && *p + elapsed + kBlock < ref.size() && block_error(x, j, ref, *p + elapsed) < kMatched)
        q = *p + elapsed;
      else
        q = find_block(x, j, ref, lo, hi).value_or(kNone);
      // A place is taken only when the recording goes on from it (the song's pulses are alike).
      if (q != kNone && !goes_on(x, j, ref, q)) q = kNone;
      if (q != kNone) break;
      if (lost) b += kRate / 10 / kBlock;  // (searching everywhere is slow: every tenth of a second)
    }
    if (q == kNone) break;
    const std::size_t found = q;
    const std::size_t j = b * kBlock;
    if (!p) {
      h.first_frame = static_cast<double>(j);
      h.first_song = static_cast<double>(found);
    } else {
      for (std::size_t k = from * kBlock; k < j; ++k) silent += std::fabs(x[k]) < 1e-4f ? 1 : 0;
      const auto elapsed = static_cast<double>(j - from * kBlock);
      const double jump = static_cast<double>(found) - static_cast<double>(*p) - elapsed;
      const bool heard_silence = silent >= kRate / 500;
      if (heard_silence || std::fabs(jump) >= kRate / 2000) {
        h.lost_frames += static_cast<double>(silent) + std::max(0.0, jump);
        const double within = heard_silence ? kOneStutter : kCatchUp;
        if (static_cast<double>(from * kBlock) - last_event_end >= within) {
          ++h.events;
          if (heard_silence) ++h.silent_events;
          if (noted++ < 400)
            h.first_breaks +=
                " " + std::to_string(static_cast<double>(from * kBlock) / kRate).substr(0, 7) +
                "s:" + std::to_string(static_cast<double>(silent) * 1000.0 / kRate).substr(0, 5) +
                "ms silent," + std::to_string(jump * 1000.0 / kRate).substr(0, 6) + "ms skipped";
        }
        last_event_end = static_cast<double>(j);
      }
    }
    p = found;
  }
  return h;
}

double Heard::matched_seconds() const {
  return static_cast<double>(std::count_if(at.begin(), at.end(), [](double v) { return v >= 0; })) * kBlock /
         kRate;
}

void hear_the_end(Heard& h, std::size_t song_frames) {
  if (h.first_frame < 0) return;  // no song heard at all
  // (Heard to its end, the last block matched starts within two of it.)
  const double missing = static_cast<double>(song_frames) - h.last_song;
  if (missing <= 2.0 * kBlock) return;
  ++h.events;
  ++h.silent_events;
  h.lost_frames += missing;
  h.first_breaks += " " + std::to_string(h.last_frame / kRate).substr(0, 7) +
                    "s:" + std::to_string(missing * 1000.0 / kRate).substr(0, 5) +
                    "ms silent at the song's end";
}

std::optional<std::string> ear_fault() {
  constexpr std::size_t kPulseAt = 4 * kPulseEvery, kLength = 591;
  std::vector<float> ref(4 * kRate);
  for (std::size_t f = 0; f < ref.size(); ++f) ref[f] = backing_at(f, true, 0.2f);
  for (const bool kept : {true, false})
    for (const std::size_t before : {66, 77, 88, 99}) {
      const std::size_t at = kPulseAt - before;
      std::vector<float> x(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(at));
      x.insert(x.end(), kLength, 0.0f);
      x.insert(x.end(), ref.begin() + static_cast<std::ptrdiff_t>(at + (kept ? kLength : 0)), ref.end());
      const Heard h = hear(x, ref);
      if (h.events != 1 || std::fabs(h.lost_frames - kLength) > kRate / 1000.0 ||
          std::fabs(h.last_song - static_cast<double>(ref.size())) > 2.0 * kBlock)
        return std::string(kept ? "a silence" : "a pause") + " before a pulse was heard as:" + h.first_breaks;
    }
  // The journeys' song (its tone louder against the noise), as its 16-bit file decodes, recorded
  // from the middle with its first few milliseconds silent, as a recorder starts: heard from where
  // it was, not from a stretch a whole number of the tone's periods away.
  {
    std::vector<float> song(8 * kRate);
    for (std::size_t f = 0; f < song.size(); ++f)
      song[f] =
          static_cast<float>(std::lround(std::clamp(backing_at(f, true, 0.3f), -1.0f, 0.99996f) * 32768.0)) /
          32768.0f;
    for (const std::size_t from : {197643, 197644, 241000})
      for (const std::size_t quiet : {250, 256, 300}) {
        std::vector<float> x(song.begin() + static_cast<std::ptrdiff_t>(from),
                             song.begin() + static_cast<std::ptrdiff_t>(from + 2 * kRate));
        std::fill_n(x.begin(), quiet, 0.0f);
        const Heard h = hear(x, song, from - kRate / 10);
        if (h.events != 0 || std::fabs(h.first_song - h.first_frame - static_cast<double>(from)) > 2.0)
          return "the song recorded from frame " + std::to_string(from) + " was heard from frame " +
                 std::to_string(static_cast<long>(h.first_song - h.first_frame)) + ":" + h.first_breaks;
      }
  }
  // The song played whole, and with its last 50 ms silent, then silence after it.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{kRate / 20}}) {
    std::vector<float> x(ref.begin(), ref.end() - static_cast<std::ptrdiff_t>(cut));
    x.insert(x.end(), kRate / 2 + cut, 0.0f);
    Heard h = hear(x, ref);
    hear_the_end(h, ref.size());
    if (h.events != (cut ? 1u : 0u) || std::fabs(h.lost_frames - static_cast<double>(cut)) > 2.0 * kBlock)
      return std::string(cut ? "a song's end cut" : "a song's whole end") + " was heard as:" + h.first_breaks;
  }
  return std::nullopt;
}

}  // namespace teska_testing
