// The Outputs settings page: the view of the routing checked against the interfaces connected now
// (with the engine's own rules, so the view's "will be heard" is the engine's), and the four changes
// of the routing. Each change goes through the project service (Show Mode check, save,
// `OutputChanged`) and then asks the transport to load the song again, so the new routing is heard
// at once.
//
// Channels cross this boundary one-based, as interfaces label their outputs; the show stores them
// zero-based. Only this module converts: n - 1 on the way in (0 stays 0), c + 1 on the way out
// (65535 stays 65535). The routing-problem texts name outputs one-based by themselves.
//
// The interfaces are those the sound server last told of (AudioBackend::known_output_devices): the
// view and the stage layout's check never wait on the server, so the view answers at once on the
// window's thread however the server behaves. The four changes load the song again, which waits for
// the audio worker (and so on the server, within the worker's bound): they run off the window's
// thread. The project lock is held only while the routing is copied or changed; the listing and the
// reload run without it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_backend.hpp"
#include "core/audio_engine.hpp"
#include "core/project_service.hpp"
#include "core/transport.hpp"
#include "shared/json.hpp"
#include "shared/routing.hpp"
#include "shared/track.hpp"

namespace kiv_audio {

// One mix in the outputs view.
struct MixView {
  kiv_shared::Mix mix = kiv_shared::Mix::Pa;
  std::optional<std::string> device;       // the target's interface id; none without a target
  std::optional<std::string> device_name;  // that interface's name, when it is listed now
  bool connected = false;                  // the target's interface is listed now
  std::vector<std::uint16_t> channels;     // one-based; empty without a target
  bool reachable = false;                  // the mix will be heard as configured
  std::optional<std::string> problem;      // why not
  // Where the loaded song plays this mix now: the interface's id and name; none when no song is
  // open, or the song plays the mix nowhere.
  std::optional<std::string> playing_on;
  std::optional<std::string> playing_on_name;

  bool operator==(const MixView&) const = default;
};

struct OutputsView {
  MixView pa;
  MixView monitors;
  bool monitor_backing = false;
  bool monitor_click = true;
  bool monitor_guide = true;
  std::optional<std::string> stage_layout;  // the interface id when the routing is the stage layout on it
  std::optional<std::string> advice;        // the device list's advice, when it has some
  std::vector<kiv_core::AudioDeviceInfo> devices;
  std::vector<std::string> problems;  // everything that will not be heard, in display order
  bool song_open = false;             // a song is open on the outputs (see MixView::playing_on)

  bool operator==(const OutputsView&) const = default;
};

// What the outputs commands reach. The transport may be absent (nothing is reopened then).
struct OutputsContext {
  kiv_core::ProjectService& project;
  const kiv_core::AudioBackend& backend;
  kiv_core::Transport* transport = nullptr;
  // The playback service's preferred interface.
  std::function<std::optional<kiv_shared::AudioDeviceId>()> preferred;
  // The outputs the engine has open for the loaded song now (none: no song is open).
  std::function<std::vector<kiv_core::OpenOutput>()> playing;
};

std::uint16_t zero_based_channel(std::uint16_t one_based);
std::uint16_t one_based_channel(std::uint16_t zero_based);

// `outputs_snapshot`.
OutputsView outputs_snapshot(const OutputsContext& context);

// `set_mix_output`: an empty list clears the mix instead. Fails with the text shown to the musician.
std::expected<void, std::string> set_mix_output(const OutputsContext& context, kiv_shared::Mix mix,
                                                const kiv_shared::AudioDeviceId& device,
                                                std::vector<std::uint16_t> one_based_channels);
// `clear_mix_output`.
std::expected<void, std::string> clear_mix_output(const OutputsContext& context, kiv_shared::Mix mix);
// `set_monitor_include`.
std::expected<void, std::string> set_monitor_include(const OutputsContext& context,
                                                     kiv_shared::TrackRole role, bool included);
// `use_stage_layout`: the PA on outputs 1-2 and the band monitors on 3-4 of one interface, which
// must be listed (as the server last told) and show four outputs.
std::expected<void, std::string> use_stage_layout(const OutputsContext& context,
                                                  const kiv_shared::AudioDeviceId& device);

// The JSON forms: {"id","name","outputChannels","defaultSampleRate","isDefault"}; {"mix","device",
// "deviceName","connected","channels","reachable","problem","playingOn","playingOnName"}; {"pa",
// "monitors","monitorBacking","monitorClick","monitorGuide","stageLayout","advice","devices",
// "problems","songOpen"}.
void write_json(kiv_shared::json::Writer& out, const kiv_core::AudioDeviceInfo& device);
void write_json(kiv_shared::json::Writer& out, const MixView& view);
void write_json(kiv_shared::json::Writer& out, const OutputsView& view);

}  // namespace kiv_audio
