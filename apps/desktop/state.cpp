#include "desktop/state.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "audio/sondo_backend.hpp"
#include "audio/sondo_engine.hpp"
#include "bluetooth/radio_hub.hpp"
#include "bluetooth/sinks.hpp"
#include "controllers/midi_panic.hpp"
#include "core/lockdown.hpp"
#include "core/null_audio_engine.hpp"
#include "desktop/probe.hpp"
#include "events/bus.hpp"
#include "project/controllers.hpp"
#include "shared/log.hpp"
#include "sondo/pulse/pulse_host.hpp"

namespace kiv_desktop {

namespace {

// The bus holds the most recent envelopes up to this many; a listener that falls further behind
// is told how many it missed.
constexpr std::size_t kBusCapacity = 256;

// A start-up step that throws ends with its message, never the process: the warning names the step
// and the program starts with the step's fallback.
template <class Step, class Fallback>
auto start_up_step(std::string_view step, Step&& run, Fallback&& fallback) -> decltype(run()) {
  try {
    return run();
  } catch (const std::exception& e) {
    kiv_shared::log::warn("kiv_desktop", "a start-up step failed", {{"step", step}, {"error", e.what()}});
  } catch (...) {
    kiv_shared::log::warn("kiv_desktop", "a start-up step failed", {{"step", step}, {"error", "unknown failure"}});
  }
  return fallback();
}

// Gives each part `parts` leaves empty the program's own.
void fill_missing_parts(AppParts& parts) {
  if (!parts.audio_backend)
    parts.audio_backend = std::make_shared<kiv_audio::SondoBackend>(sondo::pulse_host());
  if (!parts.midi_backend) parts.midi_backend = std::make_shared<kiv_controllers::PlatformMidiBackend>();
  if (!parts.start_audio_engine) parts.start_audio_engine = [] { return kiv_audio::start_audio_engine(); };
  if (!parts.bluetooth_hub) parts.bluetooth_hub = kiv_bluetooth::bluez_hub();
}

// controllers.json as the bindings now are; nothing to write without an open library. The one place
// the program replaces it: one it could not read is kept aside first, and stays in place when it
// cannot be. A write of the bindings the file already holds (the opening writes them back in their
// written form) that fails leaves no change unsaved: nobody changed them, and the file says the
// same, so the failure goes to the log alone.
std::shared_ptr<KeptDocument> controllers_file(AppState& state, KeptDocument::Failed told) {
  return std::make_shared<KeptDocument>(
      "the controller bindings", std::string(kiv_core::kLibraryFolderWords),
      [&state]() -> std::expected<void, std::string> {
        const auto root = state.library();
        if (!root) return {};
        const auto bindings = state.controllers->bindings();
        if (auto kept = state.controllers_file_guard.before_replacing(*root / "controllers.json"); !kept)
          return kept;
        if (auto written = kiv_project::write_controllers(*root, bindings); !written) {
          if (auto on_disk = kiv_project::read_controllers(*root); on_disk && *on_disk == bindings) {
            kiv_shared::log::warn(
                "kiv_desktop::controllers",
                "controllers.json could not be written again; it holds these bindings already",
                {{"error", written.error().text()}});
            return {};
          }
          return std::unexpected(written.error().text());
        }
        return {};
      },
      std::move(told));
}

}  // namespace

AppParts platform_parts() {
  AppParts parts;
  fill_missing_parts(parts);
  parts.settings_folder = data_dir_roaming();
  parts.midi_apis = {kiv_controllers::MidiApi::Alsa, kiv_controllers::MidiApi::Jack};
  return parts;
}

std::shared_ptr<AppState> AppState::create(LogSink log, AppParts parts) {
  std::shared_ptr<AppState> state(new AppState());
  // First, so every service built below can start its tasks on it.
  state->tasks = std::make_shared<TaskRuntime>();

  kiv_events::EventBus bus(kBusCapacity);
  fill_missing_parts(parts);
  state->audio_backend = std::move(parts.audio_backend);
  state->midi_backend = std::move(parts.midi_backend);
  state->audio_engine = start_up_step(
      "the audio engine", [&] { return parts.start_audio_engine(); },
      [] { return std::shared_ptr<kiv_core::AudioEngine>(); });
  // A part that answered nothing still leaves an engine: the silent one.
  if (!state->audio_engine) state->audio_engine = std::make_shared<kiv_core::NullAudioEngine>();

  auto lockdown = std::make_shared<kiv_core::Lockdown>();
  state->project = std::make_shared<kiv_core::ProjectService>(bus, lockdown);
  state->devices = kiv_bluetooth::DeviceService::create(bus, parts.bluetooth_hub);

  state->playback =
      std::make_shared<kiv_playback::PlaybackService>(bus, kiv_playback::SelectionPolicy::AdvanceSelection);
  state->playback->attach_sources(state->project, state->project);
  state->playback->set_audio_engine(state->audio_engine);
  state->playback->set_cue_lead(std::make_shared<kiv_bluetooth::DeviceCueLead>(state->devices));

  // After the playback service and before the engine, which keeps the registry for the run.
  auto features = start_up_step(
      "the start-up probe", [&] { return probe_audio_and_midi(state->audio_backend, state->midi_backend, parts.probe_bounds); },
      [] {
        kiv_core::FeatureRegistry unknown;
        for (auto f : {kiv_core::Feature::Audio, kiv_core::Feature::Playback, kiv_core::Feature::Controllers})
          unknown.set(f, kiv_core::FeatureStatus::unavailable("the start-up probe failed"));
        return unknown;
      });

  state->probe_bounds = parts.probe_bounds;
  state->engine = std::make_shared<kiv_core::Engine>(bus, state->playback, lockdown, std::move(features));
  // The MIDI reset waits on the MIDI system: a panic from the window must not.
  state->engine->set_panic_sink(std::make_shared<kiv_controllers::PlatformPanicSink>(parts.midi_apis),
                                [tasks = state->tasks](std::function<void()> reset) {
                                  if (!tasks->spawn(std::move(reset)))
                                    kiv_shared::log::warn("kiv_desktop",
                                                          "the MIDI reset of a panic could not be started");
                                });
  state->engine->set_device_sink(std::make_shared<kiv_bluetooth::EngineDevices>(state->devices));
  state->lane = std::make_shared<kiv_playback::CommandLane>(state->engine);

  state->controllers = std::make_shared<kiv_controllers::ControllerService>(
      bus, std::make_shared<kiv_playback::LaneCommandSink>(state->lane));

  // A document whose write fails is told on the bus at once, so the page says so within a moment;
  // the project service tells its own.
  const auto told = [bus](const std::string& error) { bus.publish(kiv_events::ProjectSaveFailed{error}); };
  state->settings = SettingsStore::load(std::move(parts.settings_folder), told);
  state->controllers_document = controllers_file(*state, told);
  state->unsaved = std::make_shared<UnsavedChanges>();
  state->unsaved->add(state->project);
  state->unsaved->add(state->controllers_document);
  state->unsaved->add(state->settings);
  state->log = std::move(log);

  // Last: presses that come before the library opens meet an empty binding map.
  kiv_controllers::MidiHubOptions hub;
  hub.apis = std::move(parts.midi_apis);
  state->hub = kiv_controllers::start_midi_hub(state->controllers, bus, std::move(hub));
  return state;
}

AppState::~AppState() {
  // First the reading of track files, whose thread reaches the project and the transport.
  {
    std::shared_ptr<TrackChecks> checks;
    {
      std::lock_guard lock(library_mutex_);
      checks = std::move(checks_);
    }
  }
  if (lane) lane->close();
}

std::shared_ptr<TrackChecks> AppState::checks() const {
  std::lock_guard lock(library_mutex_);
  return checks_;
}

void AppState::set_checks(std::shared_ptr<TrackChecks> checks) {
  std::lock_guard lock(library_mutex_);
  checks_ = std::move(checks);
}

std::optional<std::filesystem::path> AppState::library() const {
  std::lock_guard lock(library_mutex_);
  return library_;
}

void AppState::set_library(std::filesystem::path folder) {
  std::lock_guard lock(library_mutex_);
  library_ = std::move(folder);
}

std::optional<std::string> AppState::library_failure() const {
  std::lock_guard lock(library_mutex_);
  return library_failure_;
}

void AppState::set_library_failure(std::string reason) {
  std::lock_guard lock(library_mutex_);
  library_failure_ = std::move(reason);
}

std::shared_ptr<FileDialogs> AppState::dialogs() const {
  std::lock_guard lock(library_mutex_);
  return dialogs_;
}

void AppState::set_dialogs(std::shared_ptr<FileDialogs> dialogs) {
  std::lock_guard lock(library_mutex_);
  dialogs_ = std::move(dialogs);
}

}  // namespace kiv_desktop

namespace kiv_desktop {

std::shared_ptr<StageWindows> AppState::stage() const {
  std::lock_guard lock(library_mutex_);
  return stage_;
}

void AppState::set_stage(std::shared_ptr<StageWindows> stage) {
  std::lock_guard lock(library_mutex_);
  stage_ = std::move(stage);
}

std::expected<std::filesystem::path, std::string> require_library(const AppState& state) {
  auto folder = state.library();
  if (!folder) return std::unexpected(std::string("the library is not open"));
  return std::move(*folder);
}

}  // namespace kiv_desktop
