/*
 * Carries four named commands from their arguments to the project. Each handler reads its
 * arguments in turn, stops at the first that cannot be read, and calls the function of the
 * command's name, which may consult the audio backend before it hands the change to the project.
 * after_change then has the song reopened, but only if the project took the change. A refusal on
 * the way goes back to the caller, while a failed reopening goes to the log alone.
 */
#include "desktop/outputs.hpp"

#include <limits>

#include "desktop/state.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {
namespace {

namespace log = kiv_shared::log;

constexpr std::string_view kTarget = "kiv_desktop::outputs";

// The routing is saved either way; a song that cannot be reopened now is reopened by the next load.
void reopen_after_routing_change(AppState& state) {
  if (auto reopened = state.playback->reload_audio(); !reopened) {
    log::debug(kTarget, "the song could not be reopened after a routing change",
               {log::Field::display("error", reopened.error().text())});
  }
}

// The project's call has already run when its result arrives here as `done`. On an error the
// playback is left untouched; otherwise the result is success even if the song could not be
// reopened.
std::expected<void, std::string> after_change(AppState& state,
                                              std::expected<void, kiv_core::ProjectError> done) {
  if (!done) return std::unexpected(done.error().text());
  reopen_after_routing_change(state);
  return {};
}

}  // namespace

// Output 3 becomes channel 2. Both 0 and 1 give 0, so a 0 that goes in comes back from one_based
// as 1.
std::uint16_t zero_based(std::uint16_t one_based) {
  return one_based == 0 ? 0 : static_cast<std::uint16_t>(one_based - 1);
}

std::uint16_t one_based(std::uint16_t zero_based) {
  // Without this test 65535 + 1 would wrap to 0 in the cast, and the highest channel would show as
  // output 0.
  return zero_based == std::numeric_limits<std::uint16_t>::max() ? zero_based
                                                                 : static_cast<std::uint16_t>(zero_based + 1);
}

std::expected<void, std::string> set_mix_output(AppState& state, kiv_shared::Mix mix,
                                                kiv_shared::AudioDeviceId device,
                                                std::vector<std::uint16_t> channels) {
  // Tested before the backend is asked, so clearing the monitors cannot be refused on account of
  // the device.
  if (channels.empty()) return clear_mix_output(state, mix);
  // Only the monitors are put to the backend; without a backend the choice goes straight to the
  // project.
  if (mix == kiv_shared::Mix::Monitors && state.audio_backend) {
    if (auto refusal = state.audio_backend->refuses_monitors(device))
      return std::unexpected(std::move(*refusal));
  }
  // The list is this function's own copy, so it is converted in place: {3, 4} is stored as {2, 3}.
  for (auto& channel : channels) channel = zero_based(channel);
  return after_change(state, state.project->set_mix_output(
                                 mix, kiv_shared::OutputTarget{std::move(device), std::move(channels)}));
}

std::expected<void, std::string> clear_mix_output(AppState& state, kiv_shared::Mix mix) {
  return after_change(state, state.project->clear_mix_output(mix));
}

std::expected<void, std::string> set_monitor_include(AppState& state, kiv_shared::TrackRole role,
                                                     bool included) {
  return after_change(state, state.project->set_monitor_include(role, included));
}

std::expected<void, std::string> use_stage_layout(AppState& state, const kiv_shared::AudioDeviceId& device) {
  // A missing backend is turned into a NotFound error, so both cases leave by the same return
  // below. Past that return the backend is known to exist, which the output_advice call relies on.
  auto devices =
      state.audio_backend
          ? state.audio_backend->list_output_devices()
          : std::expected<std::vector<kiv_core::AudioDeviceInfo>, kiv_core::AudioDeviceError>(
                std::unexpected(kiv_core::AudioDeviceError{kiv_core::AudioDeviceError::NotFound{}}));
  if (!devices) return std::unexpected(devices.error().text());
  // Points into `devices`, so that list must stay unchanged while `found` is in use.
  const kiv_core::AudioDeviceInfo* found = nullptr;
  for (const auto& d : *devices) {
    if (d.id == device) {
      found = &d;
      break;
    }
  }
  if (!found) return std::unexpected(device.value + " is not connected");
  // An interface with 2 outputs is refused with "shows 2 outputs", one with a single output with
  // "shows 1 output".
  if (found->output_channels < 4) {
    return std::unexpected(found->name + " shows " + std::to_string(found->output_channels) + " output" +
                           (found->output_channels == 1 ? "" : "s") + ", and the click needs outputs 3–4");
  }
  // Advice is asked on the whole listing, not just the chosen interface, and any advice given ends
  // the command before the project is changed.
  if (auto advice = state.audio_backend->output_advice(*devices)) return std::unexpected(std::move(*advice));
  return after_change(state, state.project->use_stage_layout(device));
}

void add_outputs_commands(CommandTable& table) {
  // Turns a routing result into a command's answer: null on success, else the error text. The
  // handlers capture it by copy because they outlive this function's locals in the table.
  const auto done = [](std::expected<void, std::string> r) -> Answer {
    if (!r) return std::unexpected(std::move(r.error()));
    return answer_null();
  };
  table.push_back({"set_mix_output", CommandMode::Sync, true, [done](const CommandContext& c) -> Answer {
                     auto mix = c.args.required("mix", read_mix);
                     if (!mix) return std::unexpected(mix.error());
                     auto device = c.args.required("device", read_text);
                     if (!device) return std::unexpected(device.error());
                     auto channels = c.args.required("channels", read_channels);
                     if (!channels) return std::unexpected(channels.error());
                     return done(set_mix_output(*c.state, *mix, kiv_shared::AudioDeviceId{std::move(*device)},
                                                std::move(*channels)));
                   }});
  table.push_back({"clear_mix_output", CommandMode::Sync, true, [done](const CommandContext& c) -> Answer {
                     auto mix = c.args.required("mix", read_mix);
                     if (!mix) return std::unexpected(mix.error());
                     return done(clear_mix_output(*c.state, *mix));
                   }});
  table.push_back({"set_monitor_include", CommandMode::Sync, true, [done](const CommandContext& c) -> Answer {
                     auto role = c.args.required("role", read_track_role);
                     if (!role) return std::unexpected(role.error());
                     auto included = c.args.required("included", read_flag);
                     if (!included) return std::unexpected(included.error());
                     return done(set_monitor_include(*c.state, *role, *included));
                   }});
  // The device is only read as text here; whether it is connected is decided in use_stage_layout,
  // against a fresh listing.
  table.push_back({"use_stage_layout", CommandMode::Sync, true, [done](const CommandContext& c) -> Answer {
                     auto device = c.args.required("device", read_text);
                     if (!device) return std::unexpected(device.error());
                     return done(use_stage_layout(*c.state, kiv_shared::AudioDeviceId{std::move(*device)}));
                   }});
}

}  // namespace kiv_desktop
