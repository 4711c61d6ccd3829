#include "audio/engine_shared.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "shared/log.hpp"

namespace kiv_audio {

namespace {
constexpr std::string_view kTarget = "kiv_audio::sondo_engine";
}

float StreamCounters::bpm() const {
  return std::bit_cast<float>(bpm_bits.load(std::memory_order_relaxed));
}

void StreamCounters::reset(std::uint64_t position) {
  played.store(0, std::memory_order_relaxed);
  decoded.store(0, std::memory_order_relaxed);
  base_song.store(position, std::memory_order_relaxed);
  base_played.store(0, std::memory_order_relaxed);
  // Release, as every store of wrap_at: the render side reads the bases after it.
  wrap_at.store(kNoWrap, std::memory_order_release);
  decoded_to_end.store(false, std::memory_order_release);
}

Shared::Shared() = default;

void report_audio_fault(Shared& shared, std::string message) {
  kiv_shared::log::warn(kTarget, "audio fault", {{"message", message}});
  shared.faults.with([&](std::vector<std::string>& faults) {
    if (faults.size() < kMaxPendingFaults) faults.push_back(std::move(message));
  });
}

void mark_stream_lost(Shared& shared, std::string_view reason) {
  kiv_shared::log::warn(kTarget, "the output stream stopped; it will be reopened", {{"reason", reason}});
  shared.playing.store(false, std::memory_order_relaxed);
  // Release: the worker that swaps stream_dead sees everything reported before it.
  shared.stream_dead.store(true, std::memory_order_release);
  shared.stream_lost.store(true, std::memory_order_release);
}

void set_stream_counters(Shared& shared, std::vector<std::shared_ptr<StreamCounters>> counters) {
  shared.counters.with([&](auto& list) { list.swap(counters); });
  // The previous list is released here, outside the lock.
}

float effective_guitar_removal(float amount) {
  if (std::isnan(amount)) return 0.0f;
  const float clamped = std::clamp(amount, 0.0f, 1.0f);
  return clamped < 0.005f ? 0.0f : clamped;
}

std::uint64_t position_from(std::uint64_t base_song, std::uint64_t base_played, std::uint64_t played, float rate) {
  const std::uint64_t elapsed = played > base_played ? played - base_played : 0;
  const double r = static_cast<double>(kiv_shared::PlaybackRate{rate}.effective());
  const std::uint64_t advanced = kiv_shared::saturating_u64(static_cast<double>(elapsed) * r);
  return advanced > kNoWrap - base_song ? kNoWrap : base_song + advanced;
}

Frames song_position(const Shared& shared) {
  const float rate = shared.rate.load(std::memory_order_relaxed);
  return shared.counters.with([&](const auto& list) {
    if (list.empty()) return Frames{0};
    const StreamCounters& c = *list.front();
    const auto played = c.played.load(std::memory_order_relaxed);
    const auto base_played = c.base_played.load(std::memory_order_relaxed);
    const auto base_song = c.base_song.load(std::memory_order_relaxed);
    return Frames{position_from(base_song, base_played, played, rate)};
  });
}

}  // namespace kiv_audio
