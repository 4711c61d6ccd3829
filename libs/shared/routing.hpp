// The show's output routing: where the PA mix and the band-monitor mix go, and which track roles
// feed the band monitors.
//
// It describes the rig's cabling, so it is one value for the whole show, never per song. The rules
// of the two mixes are fixed: the backing track always feeds the PA, the click and the guide never
// do, and three switches say whether each role also feeds the band monitors. Channels are stored
// zero-based (the interface's output 1 is channel 0); only the outputs commands and views speak
// one-based outputs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/ids.hpp"

namespace kiv_shared {

// One of the two destinations.
enum class Mix : std::uint8_t {
  Pa,        // what the audience hears
  Monitors,  // the one monitor mix the whole band shares
};

inline constexpr std::array<Mix, 2> kMixes{Mix::Pa, Mix::Monitors};

// "pa", "monitors": the form in commands, views and stored documents.
std::string_view mix_key(Mix mix);
// "pa" or "monitors"; anything else is none.
std::optional<Mix> parse_mix(std::string_view key);
// "PA", "Band monitors": the name used in messages.
std::string_view mix_name(Mix mix);

// Where one mix plays. Nothing ties it to a real interface: the device may be absent and the
// channels may lie beyond the outputs the interface has; the routing plan decides what is heard.
struct OutputTarget {
  // The interface's id as the device list reports it; opaque, compared byte for byte.
  AudioDeviceId device;
  // Zero-based outputs in the order the musician chose them: two channels are a stereo pair, one
  // is mono.
  std::vector<std::uint16_t> channels;

  // The largest channel, none for an empty list.
  std::optional<std::uint16_t> highest_channel() const;

  bool operator==(const OutputTarget&) const = default;
};

// Why a target was refused.
struct MixError {
  struct NoChannels {
    bool operator==(const NoChannels&) const = default;
  };
  struct DuplicateChannel {
    std::uint16_t channel = 0;  // the stored zero-based channel, as the musician's text names it
    Mix mix = Mix::Pa;
    bool operator==(const DuplicateChannel&) const = default;
  };

  std::variant<NoChannels, DuplicateChannel> reason;

  // "a mix must use at least one channel" / "channel {channel} is listed twice for the {mix}".
  std::string text() const;

  bool operator==(const MixError&) const = default;
};

struct MixSettings {
  std::optional<OutputTarget> pa;
  std::optional<OutputTarget> monitors;
  bool monitor_backing = false;
  bool monitor_click = true;
  bool monitor_guide = true;

  // Replaces the whole target of `mix` once its channels pass the check (at least one channel,
  // none twice). On a refusal nothing changes. The switches are never touched.
  std::expected<void, MixError> set_output(Mix mix, OutputTarget target);
  // The mix has no output; the other mix and the switches stay.
  void clear_output(Mix mix);
  // The stage layout on one interface: PA on channels 0 and 1, monitors on 2 and 3, the click
  // but not the backing in the monitors. The guide switch keeps its value.
  void default_layout(const AudioDeviceId& device);
  // Exactly the stage layout of `default_layout` on that device (the guide switch not looked at).
  bool is_default_layout(const AudioDeviceId& device) const;

  const std::optional<OutputTarget>& target(Mix mix) const { return mix == Mix::Pa ? pa : monitors; }

  bool operator==(const MixSettings&) const = default;
};

// Debug forms: OutputTarget { device: "...", channels: [..] } and MixSettings { pa: ..., ... }.
std::ostream& operator<<(std::ostream& out, const OutputTarget& target);
std::ostream& operator<<(std::ostream& out, const MixSettings& settings);
std::ostream& operator<<(std::ostream& out, const MixError& error);

}  // namespace kiv_shared
