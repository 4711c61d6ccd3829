// The commands of the Outputs settings page: the outputs view and the four changes of the routing.
// Their bodies live with the audio engine's routing rules (audio/outputs.hpp), so the view's "will
// be heard" is the engine's own answer; this module reads the arguments and hands them over.
#pragma once

#include "audio/outputs.hpp"
#include "desktop/ipc/dispatch.hpp"

namespace kiv_desktop {

class AppState;

// The project service, the device list and the transport of the running program.
kiv_audio::OutputsContext outputs_context(AppState& state);

// outputs_snapshot, set_mix_output, clear_mix_output, set_monitor_include, use_stage_layout.
void add_outputs_commands(CommandTable& table);

}  // namespace kiv_desktop
