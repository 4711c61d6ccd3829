// The routing changes behind the Outputs settings page: where the PA and the band monitors play,
// which roles feed the band monitors, and the stage layout on one interface. Each change goes
// through the project service (Show Mode check, save, `OutputChanged`) and then asks the playback
// service to reopen the song, so the new routing is heard at once.
//
// Channels cross this boundary one-based, as interfaces label their outputs; the show stores them
// zero-based. This module is the only place that converts: n - 1 on the way in (0 stays 0), c + 1
// on the way out (65535 stays 65535).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "desktop/dispatch.hpp"
#include "shared/ids.hpp"
#include "shared/routing.hpp"
#include "shared/track.hpp"

namespace kiv_desktop {

class AppState;

// One-based output numbers to stored zero-based channels, and back; both saturate.
std::uint16_t zero_based(std::uint16_t one_based);
std::uint16_t one_based(std::uint16_t zero_based);

// An empty channel list clears the mix. The monitors are refused on an interface the audio backend
// refuses them on. Fails with the project service's text (Show Mode, no project, a channel listed
// twice).
std::expected<void, std::string> set_mix_output(AppState& state, kiv_shared::Mix mix,
                                                kiv_shared::AudioDeviceId device,
                                                std::vector<std::uint16_t> channels);
std::expected<void, std::string> clear_mix_output(AppState& state, kiv_shared::Mix mix);
std::expected<void, std::string> set_monitor_include(AppState& state, kiv_shared::TrackRole role,
                                                     bool included);
// Both mixes on `device`: the PA on outputs 1-2, the band monitors on 3-4. Fails unless the
// interface is listed now and shows at least four outputs.
std::expected<void, std::string> use_stage_layout(AppState& state, const kiv_shared::AudioDeviceId& device);

// set_mix_output, clear_mix_output, set_monitor_include, use_stage_layout.
void add_outputs_commands(CommandTable& table);

}  // namespace kiv_desktop
