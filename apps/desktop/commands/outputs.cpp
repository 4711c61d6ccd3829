/*
 * Reads the arguments of the output routing commands and hands them to the kiv_audio function of
 * the same name, together with a context drawn from the running program. The view is answered as
 * JSON; the four changes run asynchronously and answer done or the error text. A command's
 * arguments are all read before its change is called, so one that cannot be read leaves the
 * routing as it was.
 */
#include "desktop/commands/outputs.hpp"

#include "desktop/state.hpp"

namespace kiv_desktop {

kiv_audio::OutputsContext outputs_context(AppState& state) {
  // The two functions hold their own copy of the pointer they need and ask only when called, so
  // the preferred device and the engine's outputs are those of that moment, not of the moment the
  // context was built. A context is built for each command and not kept here.
  return kiv_audio::OutputsContext{*state.project, *state.audio_backend, state.playback.get(),
                                   [playback = state.playback] { return playback->preferred_device(); },
                                   [engine = state.audio_engine] { return engine->status().outputs; }};
}

void add_outputs_commands(CommandTable& table) {
  // The view answers from the interfaces the sound server last told of, at once, on the window's
  // thread. A change loads the song again, which waits for the audio worker and so, within the
  // worker's bound, on the server: never on the window's thread.
  table.push_back({"outputs_snapshot", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
                     return answer_json(kiv_audio::outputs_snapshot(outputs_context(*c.state)),
                                        [](json::Writer& w, const kiv_audio::OutputsView& v) {
                                          kiv_audio::write_json(w, v);
                                        });
                   }});
  table.push_back({"set_mix_output", CommandMode::Async, true, {"mix", "device", "channels"}, [](const CommandContext& c) -> Answer {
                     auto mix = c.args.required("mix", read_mix);
                     if (!mix) return std::unexpected(mix.error());
                     auto device = c.args.required("device", read_text);
                     if (!device) return std::unexpected(device.error());
                     auto channels = c.args.required("channels", read_channels);
                     if (!channels) return std::unexpected(channels.error());
                     // The device's text becomes an id as it stands, with no comparison against
                     // the known interfaces here; what set_mix_output makes of it is the answer.
                     return answer_done(kiv_audio::set_mix_output(outputs_context(*c.state), *mix,
                                                           kiv_shared::AudioDeviceId{std::move(*device)},
                                                           std::move(*channels)));
                   }});
  table.push_back({"clear_mix_output", CommandMode::Async, true, {"mix"}, [](const CommandContext& c) -> Answer {
                     auto mix = c.args.required("mix", read_mix);
                     if (!mix) return std::unexpected(mix.error());
                     return answer_done(kiv_audio::clear_mix_output(outputs_context(*c.state), *mix));
                   }});
  table.push_back({"set_monitor_include", CommandMode::Async, true, {"role", "included"}, [](const CommandContext& c) -> Answer {
                     auto role = c.args.required("role", read_track_role);
                     if (!role) return std::unexpected(role.error());
                     auto included = c.args.required("included", read_flag);
                     if (!included) return std::unexpected(included.error());
                     // The flag is the state wanted, not a toggle: sending the same role and flag
                     // twice asks for the same thing twice.
                     return answer_done(kiv_audio::set_monitor_include(outputs_context(*c.state), *role, *included));
                   }});
  table.push_back({"use_stage_layout", CommandMode::Async, true, {"device"}, [](const CommandContext& c) -> Answer {
                     auto device = c.args.required("device", read_text);
                     if (!device) return std::unexpected(device.error());
                     return answer_done(kiv_audio::use_stage_layout(outputs_context(*c.state),
                                                             kiv_shared::AudioDeviceId{std::move(*device)}));
                   }});
}

}  // namespace kiv_desktop
