// Where each channel of each track goes in an output block, and the mixing that puts it there.
//
// Used on the audio worker by the song's track sets and by the idle sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "shared/track.hpp"

namespace kiv_audio {

using kiv_shared::TrackRole;

// One track channel into one output channel.
struct ChannelRoute {
  float gain = 1.0f;
  std::uint16_t source = 0;       // channel of the track's file
  std::uint16_t destination = 0;  // channel of the output block
  TrackRole role = TrackRole::Backing;

  bool operator==(const ChannelRoute&) const = default;
};

struct ChannelMap {
  std::vector<ChannelRoute> routes;
  std::uint16_t output_channels = 0;

  bool operator==(const ChannelMap&) const = default;
};

// One track's samples for a block, as the mixing sees them.
struct BlockEntry {
  std::span<const float> samples;  // interleaved, `channels` per frame
  float gain = 1.0f;
  bool on = true;
  std::uint16_t channels = 0;
  TrackRole role = TrackRole::Backing;
};

// Zeroes the first frames × output channels samples of `out`, adds every route of the map from the
// first entry of its role that is on, and clamps the result to −1..1. A route to an output channel
// the block does not have adds nothing.
void mix_routes(const ChannelMap& map, std::span<const BlockEntry> entries, std::size_t frames,
                std::span<float> out);

}  // namespace kiv_audio
