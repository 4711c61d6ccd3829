// The two mixes a show sends out and the stored routing of each.
//
// The routing describes the rig's cabling: one value for every song of the library. Nothing here
// ties it to a connected interface; the audio engine decides what is heard when a target names an
// interface that is missing or channels it does not have.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "shared/ids.hpp"

namespace kiv_shared {

// Where a mix goes: the PA (what the audience hears) or the band monitors (the one monitor mix the
// whole band shares).
enum class Mix : std::uint8_t { Pa, Monitors };

inline constexpr std::array<Mix, 2> kMixes{Mix::Pa, Mix::Monitors};

// "pa", "monitors": the form in commands and views.
std::string_view mix_key(Mix mix);
// "PA", "Band monitors": the form inside messages.
std::string_view mix_name(Mix mix);
std::optional<Mix> parse_mix(std::string_view key);

// One mix's destination: an interface and the outputs it plays on.
struct OutputTarget {
  AudioDeviceId device;
  // Zero-based interface outputs (output 1 is channel 0), in the order the musician chose them.
  // Two channels are a stereo pair, one channel is mono.
  std::vector<std::uint16_t> channels;

  bool operator==(const OutputTarget&) const = default;
};

// The show's routing. The backing track always feeds the PA; the click and the guide never do; the
// three switches say which roles also feed the band monitors.
struct MixSettings {
  std::optional<OutputTarget> pa;
  std::optional<OutputTarget> monitors;
  bool monitor_backing = false;
  bool monitor_click = true;
  bool monitor_guide = true;

  bool operator==(const MixSettings&) const = default;
};

}  // namespace kiv_shared
