/*
 * Builds the outputs page's view and applies its changes to the routing, keeping no state of its
 * own: what it needs is reached through the OutputsContext. A snapshot copies the mixes, plans
 * them against one listing of the interfaces and fills both mix views from that same copy, listing
 * and plan, so its parts agree with each other. A change is checked here, made by the project
 * service, and passed through after_change, which reloads the song only when the project accepted
 * it. The JSON writers nest in the same way as the view's types.
 */
#include "audio/outputs.hpp"

#include <algorithm>
#include <limits>

#include "audio/routing_plan.hpp"
#include "shared/log.hpp"

namespace kiv_audio {

namespace {

// The outputs commands belong to the desktop program's outputs page, whose log target this is.
constexpr std::string_view kTarget = "kiv_desktop::outputs";

using kiv_shared::Mix;

// Planned whatever tracks the loaded song has, so the page judges the routing itself; reroute
// passes the roles of the song's own tracks instead.
constexpr TrackRole kAllRoles[] = {TrackRole::Backing, TrackRole::Click, TrackRole::Guide};

// The settings are returned by value, copied while the lock is still held, so the caller plans and
// lists without it. With no project open the defaults stand in, and the view is still built.
kiv_shared::MixSettings current_mixes(kiv_core::ProjectService& project) {
  auto lock = project.lock();
  if (auto* open = lock.get()) return open->project.show.mixes;
  return kiv_shared::MixSettings{};
}

MixView build_mix_view(Mix mix, const kiv_shared::MixSettings& mixes,
                       const std::vector<kiv_core::AudioDeviceInfo>& devices,
                       const std::optional<RoutePlan>& plan) {
  MixView view;
  view.mix = mix;
  const auto& target = mixes.target(mix);
  if (target) {
    // The id is kept for an interface that is not listed: the search then ends at end(), which
    // leaves the name empty and `connected` false, while the channels are still shown.
    view.device = target->device.value;
    auto found = std::find_if(devices.begin(), devices.end(),
                              [&](const kiv_core::AudioDeviceInfo& d) { return d.id == target->device; });
    if (found != devices.end()) view.device_name = found->name;
    view.connected = found != devices.end();
    // Stored channels 2 and 3 are shown as 3 and 4.
    for (auto c : target->channels) view.channels.push_back(one_based_channel(c));
  }
  if (plan) {
    // Takes the first problem of this mix only; the snapshot's own list carries them all. Without
    // a plan no problem is set here, yet `reachable` still comes out false.
    auto problem = std::find_if(plan->problems.begin(), plan->problems.end(),
                                [&](const RoutingProblem& p) { return p.mix() == mix; });
    if (problem != plan->problems.end()) view.problem = problem->text();
  }
  // The PA without a target is still heard: the backing falls back to an interface's first outputs.
  view.reachable = plan && !view.problem && (target || mix == Mix::Pa);
  return view;
}

// The routing is saved either way; a song that cannot be reopened now plays the new routing at its
// next load.
void reopen_after_routing_change(const OutputsContext& context) {
  if (!context.transport) return;
  if (auto reopened = context.transport->reload_audio(); !reopened)
    kiv_shared::log::debug(kTarget, "the song could not be reopened after a routing change",
                           {kiv_shared::log::Field::display("error", reopened.error().text())});
}

// `done` is an argument, so the project has finished the change before the reload begins. A failed
// reload is only logged: the caller still gets success.
std::expected<void, std::string> after_change(const OutputsContext& context,
                                              std::expected<void, kiv_core::ProjectError> done) {
  if (!done) return std::unexpected(done.error().text());
  reopen_after_routing_change(context);
  return {};
}

}  // namespace

std::uint16_t zero_based_channel(std::uint16_t one_based) {
  // Zero is caught first because 0 - 1 cast to 16 bits would become 65535. So 0 and 1 both give 0,
  // and 3 gives 2.
  return one_based == 0 ? 0 : static_cast<std::uint16_t>(one_based - 1);
}

std::uint16_t one_based_channel(std::uint16_t zero_based) {
  // Adding one to 65535 and casting back would wrap to 0, which labels no output.
  return zero_based == std::numeric_limits<std::uint16_t>::max() ? zero_based
                                                                 : static_cast<std::uint16_t>(zero_based + 1);
}

OutputsView outputs_snapshot(const OutputsContext& context) {
  OutputsView view;
  // A failed listing counts as an empty one here, so the snapshot always has an answer;
  // use_stage_layout returns the error instead.
  if (auto listed = context.backend.known_output_devices()) view.devices = std::move(*listed);
  const kiv_shared::MixSettings mixes = current_mixes(context.project);
  // Calling an empty std::function throws, so a context without this callback must be tested
  // first; `playing` is treated alike.
  const auto preferred = context.preferred ? context.preferred() : std::nullopt;

  const auto plan = resolve_outputs(mixes, kAllRoles, view.devices, preferred);
  if (!plan)
    view.problems.push_back("no audio interface is connected");
  else
    for (const auto& p : plan->problems) view.problems.push_back(p.text());
  view.advice = context.backend.output_advice(view.devices);
  // The layout is tested on the PA's own interface, so without a PA target there is none to name.
  if (mixes.pa && mixes.is_default_layout(mixes.pa->device)) view.stage_layout = mixes.pa->device.value;
  view.pa = build_mix_view(Mix::Pa, mixes, view.devices, plan);
  view.monitors = build_mix_view(Mix::Monitors, mixes, view.devices, plan);
  view.monitor_backing = mixes.monitor_backing;
  view.monitor_click = mixes.monitor_click;
  view.monitor_guide = mixes.monitor_guide;
  // What the engine plays now, beside what the routing names.
  const auto playing = context.playing ? context.playing() : std::vector<kiv_core::OpenOutput>{};
  view.song_open = !playing.empty();
  // Read from the open outputs and not from the target, so `playing_on` may name another interface
  // than `device`.
  for (MixView* mix : {&view.pa, &view.monitors})
    if (const auto* output = kiv_core::output_carrying(playing, mix->mix)) {
      mix->playing_on = output->device.value;
      mix->playing_on_name = output->device_name;
    }
  return view;
}

std::expected<void, std::string> set_mix_output(const OutputsContext& context, Mix mix,
                                                const kiv_shared::AudioDeviceId& device,
                                                std::vector<std::uint16_t> one_based_channels) {
  // Comes before the monitors check, so clearing ignores `device` and cannot be refused on its
  // account.
  if (one_based_channels.empty()) return clear_mix_output(context, mix);
  // Asked for the monitors alone, and before the project is touched: a refusal leaves the saved
  // routing and the playing song as they are.
  if (mix == Mix::Monitors)
    if (auto refusal = context.backend.refuses_monitors(device)) return std::unexpected(std::move(*refusal));
  // The list is this function's own copy, so it can be converted in place: 3 and 4 are stored as 2
  // and 3.
  for (auto& channel : one_based_channels) channel = zero_based_channel(channel);
  return after_change(context, context.project.set_mix_output(
                                   mix, kiv_shared::OutputTarget{device, std::move(one_based_channels)}));
}

std::expected<void, std::string> clear_mix_output(const OutputsContext& context, Mix mix) {
  return after_change(context, context.project.clear_mix_output(mix));
}

std::expected<void, std::string> set_monitor_include(const OutputsContext& context, TrackRole role,
                                                     bool included) {
  return after_change(context, context.project.set_monitor_include(role, included));
}

std::expected<void, std::string> use_stage_layout(const OutputsContext& context,
                                                  const kiv_shared::AudioDeviceId& device) {
  // One listing serves all the checks below, and each returns before the project is changed.
  auto devices = context.backend.known_output_devices();
  if (!devices) return std::unexpected(devices.error().text());
  auto found = std::find_if(devices->begin(), devices->end(),
                            [&](const kiv_core::AudioDeviceInfo& d) { return d.id == device; });
  if (found == devices->end()) return std::unexpected(device.value + " is not connected");
  // With 2 outputs the text reads "shows 2 outputs", with 1 "shows 1 output"; 3 are refused as
  // well, since the layout reaches output 4.
  if (found->output_channels < 4)
    return std::unexpected(found->name + " shows " + std::to_string(found->output_channels) + " output" +
                           (found->output_channels == 1 ? "" : "s") + ", and the click needs outputs 3–4");
  // Advice that the snapshot merely displays is a refusal here, and it concerns the whole listing,
  // not just `device`.
  if (auto advice = context.backend.output_advice(*devices)) return std::unexpected(std::move(*advice));
  return after_change(context, context.project.use_stage_layout(device));
}

void write_json(kiv_shared::json::Writer& out, const kiv_core::AudioDeviceInfo& device) {
  out.begin_object();
  out.key("id").string(device.id.value);
  out.key("name").string(device.name);
  out.key("outputChannels").unsigned_integer(device.output_channels);
  out.key("defaultSampleRate").unsigned_integer(device.default_sample_rate);
  out.key("isDefault").boolean(device.is_default);
  out.end_object();
}

void write_json(kiv_shared::json::Writer& out, const MixView& view) {
  out.begin_object();
  out.key("mix").string(kiv_shared::mix_key(view.mix));
  out.key("device").optional(view.device);
  out.key("deviceName").optional(view.device_name);
  out.key("connected").boolean(view.connected);
  out.key("channels").begin_array();
  // Already one-based from build_mix_view, so they must not be converted again.
  for (auto c : view.channels) out.unsigned_integer(c);
  out.end_array();
  out.key("reachable").boolean(view.reachable);
  out.key("problem").optional(view.problem);
  out.key("playingOn").optional(view.playing_on);
  out.key("playingOnName").optional(view.playing_on_name);
  out.end_object();
}

void write_json(kiv_shared::json::Writer& out, const OutputsView& view) {
  out.begin_object();
  out.key("pa");
  // The nested object is the value of the key just written, so nothing may be written between the
  // two.
  write_json(out, view.pa);
  out.key("monitors");
  write_json(out, view.monitors);
  out.key("monitorBacking").boolean(view.monitor_backing);
  out.key("monitorClick").boolean(view.monitor_click);
  out.key("monitorGuide").boolean(view.monitor_guide);
  out.key("stageLayout").optional(view.stage_layout);
  out.key("advice").optional(view.advice);
  out.key("devices").begin_array();
  for (const auto& d : view.devices) write_json(out, d);
  out.end_array();
  out.key("problems").begin_array();
  for (const auto& p : view.problems) out.string(p);
  out.end_array();
  out.key("songOpen").boolean(view.song_open);
  out.end_object();
}

}  // namespace kiv_audio
