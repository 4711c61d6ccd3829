/*
 * Takes one pass over the routes: each finds its track's entry, is checked against both channel
 * counts and adds its samples with a stride, and the sum is clamped just once after the last
 * route.
 */
#include "audio/channel_map.hpp"

#include <algorithm>

namespace kiv_audio {

void mix_routes(const ChannelMap& map, std::span<const BlockEntry> entries, std::size_t frames,
                std::span<float> out) {
  const std::size_t och = map.output_channels;
  const std::size_t n = std::min(frames * och, out.size());
  std::fill_n(out.begin(), n, 0.0f);
  for (const ChannelRoute& route : map.routes) {
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const BlockEntry& e) { return e.role == route.role && e.on; });
    if (entry == entries.end()) continue;
    const std::size_t ech = entry->channels;
    // A route past the output's channels would land in the next frame's channels.
    if (ech == 0 || route.source >= ech || route.destination >= och) continue;
    const std::size_t count = std::min(frames, entry->samples.size() / ech);
    const float* src = entry->samples.data() + route.source;
    float* dst = out.data() + route.destination;
    // Counts the frames of this destination that fit in the n samples: n = 7, och = 2 and
    // destination 1 give (7 - 1 - 1) / 2 + 1 = 3, writing 1, 3 and 5. The test keeps the unsigned
    // subtraction from wrapping.
    const std::size_t last = n > route.destination ? (n - route.destination - 1) / och + 1 : 0;
    const std::size_t m = std::min(count, last);
    for (std::size_t i = 0; i < m; ++i) dst[i * och] += route.gain * src[i * ech] * entry->gain;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
}

}  // namespace kiv_audio
