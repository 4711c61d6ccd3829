// The one shared state of the running program: every IPC command, bus listener, thread and hook
// reaches the services through it. It owns nothing but handles: each service guards its own state,
// and the state itself locks only the open library's folder.
//
// There is one event bus and one Show Mode lock in the process; the state holds no handle of its
// own on either. Every service holds a clone of the bus, the engine is the one through which
// listeners subscribe, and the engine and the project service share the Show Mode lock.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bluetooth/hub.hpp"
#include "bluetooth/service.hpp"
#include "controllers/hub.hpp"
#include "controllers/midi_backend.hpp"
#include "controllers/service.hpp"
#include "core/audio_backend.hpp"
#include "core/audio_engine.hpp"
#include "core/engine.hpp"
#include "core/project_service.hpp"
#include "desktop/not_saved.hpp"
#include "desktop/probe.hpp"
#include "desktop/runtime/logging.hpp"
#include "desktop/runtime/tasks.hpp"
#include "desktop/settings.hpp"
#include "desktop/unsaved.hpp"
#include "desktop/windows/dialogs.hpp"
#include "desktop/windows/stage.hpp"
#include "playback/lane.hpp"
#include "playback/service.hpp"
#include "project/devices.hpp"
#include "project/keep_aside.hpp"
#include "project/work_area.hpp"
#include "shared/guarded.hpp"

namespace kiv_desktop {

class TrackChecks;

// The platform parts the state is built on, chosen by whoever builds it: the program takes
// `platform_parts`, tests take fakes.
struct AppParts {
  // The list of audio output interfaces; null: the program's own, over the sound server.
  std::shared_ptr<kiv_core::AudioBackend> audio_backend;
  std::shared_ptr<kiv_controllers::MidiBackend> midi_backend;
  // Starts the audio engine (and its worker); never fails. None: the program's own engine.
  std::function<std::shared_ptr<kiv_core::AudioEngine>()> start_audio_engine;
  // Where settings.json lives.
  std::filesystem::path settings_folder;
  // The MIDI systems the hub opens controllers on and the panic reset silences outputs on, in the
  // order they are tried. Empty: none (the hub runs and finds nothing; a panic has nothing to
  // silence).
  std::vector<kiv_controllers::MidiApi> midi_apis;
  // Starts the Bluetooth hub under the device service; none: the program's own, over BlueZ on the
  // system bus.
  kiv_bluetooth::HubStarter bluetooth_hub;
  // How long the start-up probe waits for the sound server and for the MIDI system.
  ProbeBounds probe_bounds;
};

// What the program runs on: the interfaces and the engine over the sound server (PulseAudio, or
// PipeWire's PulseAudio service), the MIDI ports through RtMidi, the settings in `data_dir_roaming`.
AppParts platform_parts();

class AppState {
 public:
  // Builds every service, in this order: the bus, the audio backend, the MIDI backend, the audio
  // engine, the Show Mode lock, the project service, the playback service (wired to the project
  // service and the audio engine), the start-up probe, the command engine (with the MIDI panic
  // reset), the controller service, the settings, and last the MIDI hub thread. Nothing fails
  // here: each part reports its own trouble in the log.
  // engine, the Show Mode lock, the project service, the device service (which starts the Bluetooth
  // hub), the playback service (wired to the project service, the audio engine and the device
  // service's cue lead), the start-up probe, the command engine (with the device service as its
  // device sink), the settings. Nothing fails here: each part reports its own trouble in the log.
  static std::shared_ptr<AppState> create(LogSink log, AppParts parts);
  static std::shared_ptr<AppState> create(LogSink log) { return create(std::move(log), platform_parts()); }

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Closes the command lane first: its steps reach the other parts.
  ~AppState();

  // --- Set once by `create`; read without a lock from any thread --------------------------------
  std::shared_ptr<kiv_core::Engine> engine;
  // The one order of the transport's commands from every source, on the thread "kiv-transport": the
  // page's and the MIDI switches' commands, and the steps edits owe the transport, go through it.
  std::shared_ptr<kiv_playback::CommandLane> lane;
  std::shared_ptr<kiv_playback::PlaybackService> playback;
  std::shared_ptr<kiv_core::ProjectService> project;
  std::shared_ptr<kiv_core::AudioBackend> audio_backend;
  std::shared_ptr<kiv_controllers::MidiBackend> midi_backend;
  std::shared_ptr<kiv_core::AudioEngine> audio_engine;
  LogSink log;
  std::shared_ptr<SettingsStore> settings;
  // The async task runtime the whole program shares.
  std::shared_ptr<TaskRuntime> tasks;
  // MIDI learn, the bindings and the presses of every controller; also held by the hub.
  std::shared_ptr<kiv_controllers::ControllerService> controllers;
  // The thread "kiv-midi" that keeps every MIDI input open; ends with the state.
  kiv_controllers::MidiHub hub;
  // How long the start-up probe waited for each facility; the feature watch waits as long.
  ProbeBounds probe_bounds;
  // The Bluetooth stage devices; also the engine's device sink and the playback service's cue lead.
  std::shared_ptr<kiv_bluetooth::DeviceService> devices;

  // The signals of devices.json whose byte files could not be read at the opening: the device
  // saver writes them back untouched (set by the opening, read by the saver).
  kiv_shared::Guarded<std::vector<kiv_project::UnreadSignal>> unread_signals;

  // Every part that keeps changes it could not write yet: the project service, controllers.json
  // below, the settings, and the device saver once it runs.
  std::shared_ptr<UnsavedChanges> unsaved;
  // controllers.json, written after every change of the bindings (commands/controllers.hpp).
  std::shared_ptr<KeptDocument> controllers_document;
  // The imports and media saves the library's disk did not take, while that lasts.
  NotSavedMedia not_saved;
  // What this run's imports make in the library, recorded before it is made, so that the next
  // opening removes what no document on disk came to name (project/work_area.hpp).
  kiv_project::ImportRecord import_record;

  // The library files a saver replaces whole, each kept aside before its first save when the
  // opening found it there but could not read it, so that a save never writes over what a damaged
  // file still holds (marked by the opening, used by the savers).
  kiv_project::KeepAsideBeforeSave controllers_file_guard;
  kiv_project::KeepAsideBeforeSave devices_file_guard;
  kiv_project::KeepAsideBeforeSave bluetooth_cache_guard;

  // --- The open library's folder: none until the library opens ---------------------------------
  std::optional<std::filesystem::path> library() const;
  void set_library(std::filesystem::path folder);
  // Why the library could not be opened at start-up; none while it opens or once it is open.
  std::optional<std::string> library_failure() const;
  void set_library_failure(std::string reason);

  // --- The file dialogs: none until the program's window exists (and in tests that set none) ---
  std::shared_ptr<FileDialogs> dialogs() const;
  void set_dialogs(std::shared_ptr<FileDialogs> dialogs);

  // --- The reading of track files through: none until the library opens ------------------------
  std::shared_ptr<TrackChecks> checks() const;
  void set_checks(std::shared_ptr<TrackChecks> checks);

  // --- The windows and displays of the stage video: none until the program's window exists ------
  std::shared_ptr<StageWindows> stage() const;
  void set_stage(std::shared_ptr<StageWindows> stage);

 private:
  AppState() = default;

  mutable std::mutex library_mutex_;
  std::optional<std::filesystem::path> library_;
  std::optional<std::string> library_failure_;
  std::shared_ptr<FileDialogs> dialogs_;
  std::shared_ptr<StageWindows> stage_;
  std::shared_ptr<TrackChecks> checks_;
};

// A copy of the open library's root folder, or "the library is not open". Takes only the state's
// own lock, for the copy.
std::expected<std::filesystem::path, std::string> require_library(const AppState& state);

}  // namespace kiv_desktop
