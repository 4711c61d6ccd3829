// From the stored routing to what the engine opens and mixes: which interfaces a song plays on and
// which track roles go to each, how many channels each stream needs, where every track channel goes,
// and what will not be heard as configured.
//
// The engine (song loading, the idle sound) and the outputs view ask this one code, so the view's
// answer to "will the click be heard" is the engine's. The rules: the backing always reaches the
// audience, falling back to the first outputs of an interface when the PA target cannot be used;
// the click and the guide reach only the band monitors, and only when their switches are on; the
// band monitors never fall back anywhere.
//
// Pure computations on copies: any thread (the audio worker, the outputs commands' thread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/channel_map.hpp"
#include "audio/song.hpp"
#include "audio/track_set.hpp"
#include "core/audio_backend.hpp"
#include "shared/routing.hpp"

namespace kiv_audio {

using kiv_core::AudioDeviceInfo;
using kiv_shared::AudioDeviceId;
using kiv_shared::Mix;
using kiv_shared::MixSettings;
using kiv_shared::OutputTarget;

// One interface to play on.
struct OutputPlan {
  AudioDeviceInfo device;        // a copy of the listed interface
  std::vector<TrackRole> roles;  // each at most once, in the order they were added
  bool pa_fallback = false;      // the PA has no usable channel here: the backing takes outputs 1-2

  bool operator==(const OutputPlan&) const = default;
};

// What will not be heard as configured. The texts begin with a capital: the outputs view shows them
// as sentences.
struct RoutingProblem {
  // "The band monitors have no output assigned"
  struct NoMonitorOutput {
    bool operator==(const NoMonitorOutput&) const = default;
  };
  // "{subject} routed to {device}, which is not connected"
  struct DeviceMissing {
    std::string device;
    Mix mix = Mix::Pa;
    bool operator==(const DeviceMissing&) const = default;
  };
  // "{subject} routed to {routed}, but audio is playing through {playing}"
  struct PlayingElsewhere {
    std::string routed;   // the target's interface id
    std::string playing;  // the name of the interface in use
    Mix mix = Mix::Pa;
    bool operator==(const PlayingElsewhere&) const = default;
  };
  // "{subject} routed to output {channel + 1}, and this interface has {available}"
  struct OutputMissing {
    std::uint16_t channel = 0;  // zero-based; the text names it one-based
    std::uint16_t available = 0;
    Mix mix = Mix::Pa;
    bool operator==(const OutputMissing&) const = default;
  };

  std::variant<NoMonitorOutput, DeviceMissing, PlayingElsewhere, OutputMissing> kind;

  // The mix the problem concerns.
  Mix mix() const;
  std::string text() const;
  bool operator==(const RoutingProblem&) const = default;
};

struct RoutePlan {
  std::vector<OutputPlan> outputs;       // the first carries the PA
  std::vector<RoutingProblem> problems;  // at most one per mix, PA first

  bool operator==(const RoutePlan&) const = default;
};

// The interfaces to play on and the roles of each; none exactly when no interface is listed. A
// listed preferred interface takes every routed role on its own.
std::optional<RoutePlan> resolve_outputs(const MixSettings& mix, std::span<const TrackRole> roles,
                                         std::span<const AudioDeviceInfo> devices,
                                         const std::optional<AudioDeviceId>& preferred);

// The target's channels that exist on that interface, in the target's order; none when the target
// is absent, names another interface, or has no channel below the output count.
std::optional<std::vector<std::uint16_t>> target_channels_on(const std::optional<OutputTarget>& target,
                                                             const AudioDeviceId& device,
                                                             std::uint16_t output_count);

// The channel count to ask of the stream on that interface for those roles: one past the highest
// stored channel in use there, at least 2.
std::uint16_t needed_output_channels(const MixSettings& mix, std::span<const TrackRole> roles,
                                     const AudioDeviceId& device);

// One source of a channel map: a track of `channels` channels playing `role`.
struct RouteSource {
  TrackRole role = TrackRole::Backing;
  std::uint16_t channels = 0;
};

// Where every channel of every source goes on one interface of `output_count` outputs.
ChannelMap plan_role_outputs(const MixSettings& mix, const AudioDeviceId& device, std::uint16_t output_count,
                             std::span<const RouteSource> sources, bool pa_fallback);

// Whether the role's switch sends it to the band monitors.
bool role_goes_to_monitors(const MixSettings& mix, TrackRole role);

// How an output is named to the desktop, so that a musician recognises it in the system mixer: the
// first output of a plan carries the PA ("PA"), the others the band monitors ("Monitors"); the first
// one carries both ("PA and Monitors") when the monitors' outputs are on its interface and a role
// the monitors hear plays there.
std::string output_label(const MixSettings& mix, const OutputPlan& plan, bool first);

// The notice of a role that finds no output: "{Role} has no output on this device".
std::string role_without_output(TrackRole role);

// Turns one output's prepared song into its track set, routed for a stream of `channels` channels.
// The notices of the expected roles that found no channel are the set's failures.
TrackSet check_role_outputs(PreparedSong song, const AudioDeviceId& device, std::uint16_t channels,
                            bool pa_fallback);

}  // namespace kiv_audio
