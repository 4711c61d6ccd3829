#include "desktop/probe.hpp"

#include "shared/log.hpp"

namespace kiv_desktop {
namespace {

namespace log = kiv_shared::log;
using kiv_core::Feature;
using kiv_core::FeatureStatus;

constexpr std::string_view kTarget = "kiv_desktop";

FeatureStatus probe_audio(const kiv_core::AudioBackend& audio) {
  auto devices = audio.list_output_devices();
  if (!devices) {
    const std::string reason = devices.error().text();
    log::warn(kTarget, "the audio system could not be reached", {log::Field::display("error", reason)});
    return FeatureStatus::unavailable(reason);
  }
  if (devices->empty()) return FeatureStatus::unavailable("no audio interface is connected");
  log::info(kTarget, "audio devices found", {{"count", devices->size()}, {"backend", audio.host_name()}});
  return FeatureStatus::available();
}

FeatureStatus probe_midi(const kiv_controllers::MidiBackend& midi) {
  auto ports = midi.ports();
  if (!ports) {
    const std::string reason = ports.error().text();
    log::warn(kTarget, "the MIDI system could not be reached", {log::Field::display("error", reason)});
    return FeatureStatus::unavailable(reason);
  }
  // Footswitches are listened to on every port the system lists, none included (one plugged in
  // later is found by the hub's rescans).
  return FeatureStatus::available();
}

}  // namespace

kiv_core::FeatureRegistry probe_audio_and_midi(const kiv_core::AudioBackend& audio,
                                               const kiv_controllers::MidiBackend& midi) {
  const FeatureStatus audio_status = probe_audio(audio);
  const FeatureStatus controllers_status = probe_midi(midi);
  kiv_core::FeatureRegistry registry;
  registry.set(Feature::Audio, audio_status);
  registry.set(Feature::Playback, audio_status);
  registry.set(Feature::Controllers, controllers_status);
  registry.set(Feature::Plugins, FeatureStatus::available());
  registry.set(Feature::Video, FeatureStatus::available());
  registry.set(Feature::Devices, FeatureStatus::available());
  return registry;
}

}  // namespace kiv_desktop
