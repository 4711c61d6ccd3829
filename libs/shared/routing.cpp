/*
 * Names the two mixes, and edits and prints the show's output settings. `mix_key` and `parse_mix`
 * are inverses, so the key written for a mix reads back as that mix. The edits work on whole
 * targets: `set_output` checks a new one before it replaces the old, `clear_output` drops one, and
 * `default_layout` writes both together with two of the switches. The stream operators give the
 * debug forms, and a refusal prints as its message.
 */
#include "shared/routing.hpp"

#include <algorithm>

namespace kiv_shared {

std::string_view mix_key(Mix mix) {
  return mix == Mix::Pa ? "pa" : "monitors";
}

std::optional<Mix> parse_mix(std::string_view key) {
  if (key == "pa") return Mix::Pa;
  if (key == "monitors") return Mix::Monitors;
  return std::nullopt;
}

std::string_view mix_name(Mix mix) {
  return mix == Mix::Pa ? "PA" : "Band monitors";
}

std::optional<std::uint16_t> OutputTarget::highest_channel() const {
  // `max_element` answers the end of an empty range, which must not be dereferenced.
  if (channels.empty()) return std::nullopt;
  return *std::ranges::max_element(channels);
}

std::string MixError::text() const {
  if (const auto* dup = std::get_if<DuplicateChannel>(&reason)) {
    return "channel " + std::to_string(dup->channel) + " is listed twice for the " +
           std::string(mix_name(dup->mix));
  }
  return "a mix must use at least one channel";
}

std::expected<void, MixError> MixSettings::set_output(Mix mix, OutputTarget target) {
  if (target.channels.empty()) return std::unexpected(MixError{MixError::NoChannels{}});
  // The first channel met a second time is the one named; the list is short (an interface's
  // outputs), so a quadratic walk is clearer than a set.
  for (std::size_t i = 1; i < target.channels.size(); ++i) {
    // Only the channels before position i are searched, so {4, 7, 7, 4} is refused at i = 2 and
    // names channel 7, not 4.
    const auto begin = target.channels.begin();
    if (std::find(begin, begin + static_cast<std::ptrdiff_t>(i), target.channels[i]) !=
        begin + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(MixError{MixError::DuplicateChannel{target.channels[i], mix}});
    }
  }
  (mix == Mix::Pa ? pa : monitors) = std::move(target);
  return {};
}

void MixSettings::clear_output(Mix mix) {
  (mix == Mix::Pa ? pa : monitors).reset();
}

void MixSettings::default_layout(const AudioDeviceId& device) {
  // Set without the check in `set_output`; both literal lists hold two different channels, so its
  // rule is kept.
  pa = OutputTarget{device, {0, 1}};
  monitors = OutputTarget{device, {2, 3}};
  monitor_backing = false;
  monitor_click = true;
}

bool MixSettings::is_default_layout(const AudioDeviceId& device) const {
  // The lists are compared in order, so {1, 0}, the same pair swapped, is not the default layout.
  const std::vector<std::uint16_t> front{0, 1};
  const std::vector<std::uint16_t> back{2, 3};
  return pa && pa->device == device && pa->channels == front && monitors && monitors->device == device &&
         monitors->channels == back && !monitor_backing && monitor_click;
}

std::ostream& operator<<(std::ostream& out, const OutputTarget& target) {
  out << "OutputTarget { device: \"" << target.device.value << "\", channels: [";
  for (std::size_t i = 0; i < target.channels.size(); ++i) out << (i ? ", " : "") << target.channels[i];
  return out << "] }";
}

std::ostream& operator<<(std::ostream& out, const MixSettings& s) {
  auto opt = [&out](const std::optional<OutputTarget>& t) -> std::ostream& {
    if (t) return out << "Some(" << *t << ")";
    return out << "None";
  };
  out << "MixSettings { pa: ";
  opt(s.pa) << ", monitors: ";
  opt(s.monitors) << ", monitor_backing: " << std::boolalpha << s.monitor_backing
                  << ", monitor_click: " << s.monitor_click << ", monitor_guide: " << s.monitor_guide << " }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const MixError& error) {
  return out << error.text();
}

}  // namespace kiv_shared
