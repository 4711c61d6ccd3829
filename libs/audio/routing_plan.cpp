/*
 * Turns a song's mix settings into a choice of output devices and then into a channel map for each
 * device, with the misfits reported in words. resolve_outputs picks the devices and the roles each
 * one carries, and check_role_outputs later takes one device, has plan_role_outputs lay out its
 * routes and packs them with the song's tracks into a TrackSet. Both stages ask target_channels_on
 * whether a target is usable, so they agree on what counts as missing. A target that does not fit
 * becomes a RoutingProblem or a notice, and the other roles are still planned. No state is kept
 * between calls.
 */
#include "audio/routing_plan.hpp"

#include <algorithm>

namespace kiv_audio {

namespace {

bool monitor_switch(const MixSettings& mix, TrackRole role) {
  switch (role) {
    case TrackRole::Backing:
      return mix.monitor_backing;
    case TrackRole::Click:
      return mix.monitor_click;
    case TrackRole::Guide:
      return mix.monitor_guide;
  }
  return false;
}

// Looks only at the roles passed in: a click switch that is on counts for nothing when the song
// has no click, so such a song raises no monitor problem.
bool any_monitor_switch(const MixSettings& mix, std::span<const TrackRole> roles) {
  return std::any_of(roles.begin(), roles.end(), [&](TrackRole r) { return monitor_switch(mix, r); });
}

std::string_view subject(Mix mix) {
  return mix == Mix::Pa ? "The PA is" : "The band monitors are";
}

// One-based output number; the largest channel has no successor and keeps its number.
std::string one_based(std::uint16_t channel) {
  // The addition is done as int and cannot wrap to 0; channels 65534 and 65535 both read "65535".
  return std::to_string(channel == UINT16_MAX ? channel : channel + 1);
}

// The pointer leads into the caller's list and lasts only as long as it does. Null means that no
// device has this id.
const AudioDeviceInfo* find_device(std::span<const AudioDeviceInfo> devices, const std::string& id) {
  auto it = std::find_if(devices.begin(), devices.end(),
                         [&](const AudioDeviceInfo& d) { return d.id.value == id; });
  return it == devices.end() ? nullptr : &*it;
}

// Serves the OutputMissing problem, where none of the target's channels fits, so the first stands
// for them all. An empty list gives 0, which the text shows as output 1.
std::uint16_t first_channel(const OutputTarget& target) {
  return target.channels.empty() ? 0 : target.channels.front();
}

// Keeps one entry per device id and each role once within it. New entries go to the end, so the
// PA's entry, which resolve_outputs pushes beforehand, stays first.
void add_role(std::vector<OutputPlan>& outputs, const AudioDeviceInfo& device, TrackRole role) {
  auto it = std::find_if(outputs.begin(), outputs.end(),
                         [&](const OutputPlan& p) { return p.device.id == device.id; });
  if (it == outputs.end()) {
    outputs.push_back(OutputPlan{device, {role}, false});
    return;
  }
  if (std::find(it->roles.begin(), it->roles.end(), role) == it->roles.end()) it->roles.push_back(role);
}

// The problem of a mix whose target has no channel on the one interface everything plays on.
std::optional<RoutingProblem> problem_on_preferred(const std::optional<OutputTarget>& target, Mix mix,
                                                   const AudioDeviceInfo& used,
                                                   std::span<const AudioDeviceInfo> devices) {
  // A mix without a target is no problem here; resolve_outputs reports absent monitors itself.
  if (!target) return std::nullopt;
  if (target_channels_on(target, used.id, used.output_channels)) return std::nullopt;
  // The channel check above has already failed, so a matching device means that every listed
  // channel lies beyond its outputs.
  if (target->device == used.id)
    return RoutingProblem{RoutingProblem::OutputMissing{first_channel(*target), used.output_channels, mix}};
  if (find_device(devices, target->device.value))
    return RoutingProblem{RoutingProblem::PlayingElsewhere{target->device.value, used.name, mix}};
  return RoutingProblem{RoutingProblem::DeviceMissing{target->device.value, mix}};
}

}  // namespace

// NoMonitorOutput is given its mix by the compile-time branch; any other alternative must have a
// `mix` member or this does not compile.
Mix RoutingProblem::mix() const {
  return std::visit(
      [](const auto& p) -> Mix {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, NoMonitorOutput>)
          return Mix::Monitors;
        else
          return p.mix;
      },
      kind);
}

std::string RoutingProblem::text() const {
  if (std::holds_alternative<NoMonitorOutput>(kind)) return "The band monitors have no output assigned";
  if (const auto* p = std::get_if<DeviceMissing>(&kind))
    return std::string(subject(p->mix)) + " routed to " + p->device + ", which is not connected";
  if (const auto* p = std::get_if<PlayingElsewhere>(&kind))
    return std::string(subject(p->mix)) + " routed to " + p->routed + ", but audio is playing through " +
           p->playing;
  // Whatever is left must be OutputMissing, since std::get throws on another alternative; a new
  // kind needs its own branch above.
  const auto& p = std::get<OutputMissing>(kind);
  return std::string(subject(p.mix)) + " routed to output " + one_based(p.channel) +
         ", and this interface has " + std::to_string(p.available);
}

// Channels count from 0 and keep their order. With two outputs, {0, 1, 2, 3} gives {0, 1}, while
// {2, 3} gives nullopt. An empty list is never returned, so callers may take a value to mean at
// least one usable channel.
std::optional<std::vector<std::uint16_t>> target_channels_on(const std::optional<OutputTarget>& target,
                                                             const AudioDeviceId& device,
                                                             std::uint16_t output_count) {
  if (!target || target->device != device) return std::nullopt;
  std::vector<std::uint16_t> kept;
  for (auto c : target->channels)
    if (c < output_count) kept.push_back(c);
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<RoutePlan> resolve_outputs(const MixSettings& mix, std::span<const TrackRole> roles,
                                         std::span<const AudioDeviceInfo> devices,
                                         const std::optional<AudioDeviceId>& preferred) {
  // The only case without a plan; the fallback to the first listed device below relies on it.
  if (devices.empty()) return std::nullopt;
  RoutePlan plan;

  if (preferred) {
    // A preferred device that is not listed is passed over without a problem, and the targets
    // decide instead.
    if (const AudioDeviceInfo* d = find_device(devices, preferred->value)) {
      OutputPlan only{*d, {}, !target_channels_on(mix.pa, d->id, d->output_channels)};
      for (TrackRole role : roles) {
        const bool plays = role == TrackRole::Backing || monitor_switch(mix, role);
        if (plays && std::find(only.roles.begin(), only.roles.end(), role) == only.roles.end())
          only.roles.push_back(role);
      }
      plan.outputs.push_back(std::move(only));
      if (auto p = problem_on_preferred(mix.pa, Mix::Pa, *d, devices)) plan.problems.push_back(*p);
      if (any_monitor_switch(mix, roles)) {
        if (!mix.monitors)
          plan.problems.push_back(RoutingProblem{RoutingProblem::NoMonitorOutput{}});
        else if (auto p = problem_on_preferred(mix.monitors, Mix::Monitors, *d, devices))
          plan.problems.push_back(*p);
      }
      return plan;
    }
  }

  // The PA's interface: its target's, else the system default, else the first listed.
  const AudioDeviceInfo* pa = mix.pa ? find_device(devices, mix.pa->device.value) : nullptr;
  // Null here means no PA target or one whose device is not listed. Past this block `pa` is always
  // set.
  if (!pa) {
    auto def =
        std::find_if(devices.begin(), devices.end(), [](const AudioDeviceInfo& d) { return d.is_default; });
    pa = def != devices.end() ? &*def : &devices.front();
  }
  // Pushed before any role is added, so the PA's entry comes first and exists even if no role
  // lands on it. Its last field is true when the PA's target has no usable channel on this
  // interface.
  plan.outputs.push_back(OutputPlan{*pa, {}, !target_channels_on(mix.pa, pa->id, pa->output_channels)});
  const AudioDeviceInfo* monitors = mix.monitors ? find_device(devices, mix.monitors->device.value) : nullptr;

  for (TrackRole role : roles) {
    if (role == TrackRole::Backing) {
      add_role(plan.outputs, *pa, role);
      // When both mixes share an interface, add_role finds the role already there and changes
      // nothing.
      if (mix.monitor_backing) add_role(plan.outputs, monitors ? *monitors : *pa, role);
      continue;
    }
    if (!monitor_switch(mix, role)) continue;
    // Without a monitor interface the role goes to the PA's, where it finds no channel and is
    // named by check_role_outputs.
    add_role(plan.outputs, monitors ? *monitors : *pa, role);
  }

  // If the target's device is listed, `pa` is that device, so an empty result can only mean that
  // its channels do not fit.
  if (mix.pa) {
    if (!find_device(devices, mix.pa->device.value))
      plan.problems.push_back(RoutingProblem{RoutingProblem::DeviceMissing{mix.pa->device.value, Mix::Pa}});
    else if (!target_channels_on(mix.pa, pa->id, pa->output_channels))
      plan.problems.push_back(RoutingProblem{
          RoutingProblem::OutputMissing{first_channel(*mix.pa), pa->output_channels, Mix::Pa}});
  }
  // `monitors` is null both without a target and with an unlisted device, so the target is tested
  // first to tell the two apart.
  if (any_monitor_switch(mix, roles)) {
    if (!mix.monitors)
      plan.problems.push_back(RoutingProblem{RoutingProblem::NoMonitorOutput{}});
    else if (!monitors)
      plan.problems.push_back(
          RoutingProblem{RoutingProblem::DeviceMissing{mix.monitors->device.value, Mix::Monitors}});
    else if (!target_channels_on(mix.monitors, monitors->id, monitors->output_channels))
      plan.problems.push_back(RoutingProblem{RoutingProblem::OutputMissing{
          first_channel(*mix.monitors), monitors->output_channels, Mix::Monitors}});
  }
  return plan;
}

// Counts a mix only if it is used on this device: the PA needs a backing track, the monitors a
// role switched to them. With the PA's highest channel 1 and the monitors' 3, the result is 4; it
// never falls below 2.
std::uint16_t needed_output_channels(const MixSettings& mix, std::span<const TrackRole> roles,
                                     const AudioDeviceId& device) {
  std::optional<std::uint16_t> highest;
  const bool backing = std::find(roles.begin(), roles.end(), TrackRole::Backing) != roles.end();
  if (backing && mix.pa && mix.pa->device == device) highest = mix.pa->highest_channel();
  if (any_monitor_switch(mix, roles) && mix.monitors && mix.monitors->device == device) {
    if (auto m = mix.monitors->highest_channel()) highest = std::max(highest.value_or(0), *m);
  }
  if (!highest) return 2;
  // Adding one to 65535 would wrap to 0 in 16 bits, so the count stops there.
  const std::uint16_t count = *highest == UINT16_MAX ? UINT16_MAX : static_cast<std::uint16_t>(*highest + 1);
  return std::max<std::uint16_t>(count, 2);
}

ChannelMap plan_role_outputs(const MixSettings& mix, const AudioDeviceId& device, std::uint16_t output_count,
                             std::span<const RouteSource> sources, bool pa_fallback) {
  const auto pa_channels = target_channels_on(mix.pa, device, output_count);
  const auto monitor_channels = target_channels_on(mix.monitors, device, output_count);
  ChannelMap map;
  map.output_channels = output_count;

  for (const RouteSource& source : sources) {
    // Holds at most two channel lists, the PA's and the monitors'. They are compared whole and in
    // order, so {0, 1} and {1, 0} count as different and both get routes.
    std::vector<std::vector<std::uint16_t>> destinations;
    if (source.role == TrackRole::Backing) {
      if (pa_channels)
        destinations.push_back(*pa_channels);
      else if (pa_fallback)
        destinations.push_back(output_count >= 2   ? std::vector<std::uint16_t>{0, 1}
                               : output_count == 1 ? std::vector<std::uint16_t>{0}
                                                   : std::vector<std::uint16_t>{});
    }
    // The PA and the band monitors on the very same outputs play a role once, not twice.
    if (monitor_switch(mix, source.role) && monitor_channels &&
        std::find(destinations.begin(), destinations.end(), *monitor_channels) == destinations.end())
      destinations.push_back(*monitor_channels);

    const std::size_t k = source.channels;
    for (const auto& list : destinations) {
      const std::size_t n = list.size();
      // The PA fallback on a device with no outputs leaves an empty list, and the modulo below
      // would divide by zero.
      if (n == 0 || k == 0) continue;
      // A mono source plays at full level on every channel of the list; the general rule below
      // would reach only the first.
      if (k == 1) {
        for (auto c : list) map.routes.push_back(ChannelRoute{1.0f, 0, c, source.role});
        continue;
      }
      // Source channel j goes to list position j mod n, sharing that output evenly with the other
      // source channels that land there.
      std::vector<std::size_t> sharing(n, 0);
      // The counts must be complete before any gain is worked out. Three source channels on two
      // outputs give counts {2, 1}: channels 0 and 2 share the first output at 0.5 each, and
      // channel 1 has the second at 1.0. Outputs beyond the number of source channels get nothing.
      for (std::size_t j = 0; j < k; ++j) ++sharing[j % n];
      for (std::size_t j = 0; j < k; ++j)
        map.routes.push_back(ChannelRoute{1.0f / static_cast<float>(sharing[j % n]),
                                          static_cast<std::uint16_t>(j), list[j % n], source.role});
    }
  }
  return map;
}

bool role_goes_to_monitors(const MixSettings& mix, TrackRole role) {
  return monitor_switch(mix, role);
}

// `first` marks the PA's entry, which resolve_outputs puts at the front.
std::string output_label(const MixSettings& mix, const OutputPlan& plan, bool first) {
  if (!first) return "Monitors";
  // (A monitors' role on the PA's interface without the monitors' outputs there finds no channel.)
  if (!mix.monitors || mix.monitors->device != plan.device.id) return "PA";
  // Sharing the interface is not enough; one of the roles planned here must also be switched to
  // the monitors.
  for (TrackRole role : plan.roles)
    if (role_goes_to_monitors(mix, role)) return "PA and Monitors";
  return "PA";
}

std::string role_without_output(TrackRole role) {
  return std::string(kiv_shared::track_role_name(role)) + " has no output on this device";
}

TrackSet check_role_outputs(PreparedSong song, const AudioDeviceId& device, std::uint16_t channels,
                            bool pa_fallback) {
  std::vector<RouteSource> sources;
  sources.reserve(song.tracks.size());
  // Roles and channel counts are copied out now because the tracks themselves are moved into the
  // set below.
  for (const TrackReader& t : song.tracks) sources.push_back({t.role, t.channels});
  ChannelMap map = plan_role_outputs(song.mix, device, channels, sources, pa_fallback);

  std::vector<std::string> notices;
  for (const RouteSource& s : sources) {
    const bool expected = s.role == TrackRole::Backing || monitor_switch(song.mix, s.role);
    if (!expected) continue;
    // Routes are matched by role, so one route is enough for all tracks of that role.
    const bool routed = std::any_of(map.routes.begin(), map.routes.end(),
                                    [&](const ChannelRoute& r) { return r.role == s.role; });
    if (!routed) notices.push_back(role_without_output(s.role));
  }

  TrackSet set(std::move(song.tracks), std::move(map), std::move(song.stems), song.sample_rate, song.level,
               song.block_frames);
  for (TrackRole role : kiv_shared::kTrackRoles) {
    set.enabled[role] = true;
    set.levels[role] = 1.0f;
  }
  set.failures = std::move(notices);
  return set;
}

}  // namespace kiv_audio
