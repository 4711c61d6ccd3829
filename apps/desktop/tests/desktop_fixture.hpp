// The application state built headless (no window), with the silent audio engine, fake device
// lists and settings in a temporary folder, and the dispatcher the shell would call.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "controllers/midi_backend.hpp"
#include "core/audio_backend.hpp"
#include "core/model/project.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/state.hpp"
#include "events/bus.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/memory_project_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop_testing {

// An audio device list that answers what the test set.
class FakeAudioBackend final : public kiv_core::AudioBackend {
 public:
  std::expected<std::vector<kiv_core::AudioDeviceInfo>, kiv_core::AudioDeviceError> devices;

  std::string debug_form() const override { return "FakeAudioBackend"; }
  std::string host_name() const override { return "PulseAudio"; }
  std::expected<std::vector<kiv_core::AudioDeviceInfo>, kiv_core::AudioDeviceError> list_output_devices()
      const override {
    return devices;
  }
  std::optional<std::string> output_advice(const std::vector<kiv_core::AudioDeviceInfo>&) const override {
    return std::nullopt;
  }
  std::expected<std::vector<kiv_core::AudioDeviceInfo>, kiv_core::AudioDeviceError> list_input_devices()
      const override {
    return std::vector<kiv_core::AudioDeviceInfo>{};
  }
};

// A MIDI port list that answers what the test set.
class FakeMidiBackend final : public kiv_controllers::MidiBackend {
 public:
  std::expected<std::vector<kiv_controllers::MidiPortInfo>, kiv_controllers::MidiError> listed;

  std::string debug_form() const override { return "FakeMidiBackend"; }
  std::string name() const override { return "fake"; }
  std::expected<std::vector<kiv_controllers::MidiPortInfo>, kiv_controllers::MidiError> ports()
      const override {
    return listed;
  }
};

inline kiv_core::AudioDeviceInfo interface_named(std::string id, std::string name, std::uint16_t outputs,
                                                 bool is_default = false) {
  return kiv_core::AudioDeviceInfo{kiv_shared::AudioDeviceId{std::move(id)}, std::move(name), outputs, 48000,
                                   is_default};
}

// A small library: songs Alpha, Bravo and Charlie, the setlist Main (Alpha, Bravo, Charlie).
struct Library {
  kiv_core::Project project;
  kiv_shared::SongId alpha, bravo, charlie;
  kiv_shared::SetlistId main;

  Library();
};

class HeadlessApp : public ::testing::Test {
 public:
  HeadlessApp();

  // Builds the state (first call only) with the parts as the test left them.
  kiv_desktop::AppState& state();
  kiv_desktop::Dispatcher& dispatcher();

  // One call through the dispatcher from the main window.
  kiv_desktop::Answer call(std::string_view name, std::string_view args = "{}");
  // The answer's JSON text; fails the test on a refusal.
  std::string ok(std::string_view name, std::string_view args = "{}");
  // The refusal's text; fails the test on success.
  std::string refused(std::string_view name, std::string_view args = "{}");

  // Opens `library` through an in-memory store whose song files lie under `songs_root`/songs.
  void open_library(std::string songs_root = "Library");

  // Waits until the transport's lane has carried out every step taken before (a MIDI switch's
  // command is taken in its turn, and nobody waits for it); fails the test after 10 s.
  void settle();

  // Every event published since the last drain (or since the state was built).
  std::vector<kiv_events::Event> drain();
  std::vector<std::string> drain_names();

  teska_testing::ScopedCaptureLog log;
  teska_testing::TempDir folder{"teska-desktop"};
  std::shared_ptr<FakeAudioBackend> audio = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<FakeMidiBackend> midi = std::make_shared<FakeMidiBackend>();
  kiv_desktop::AppParts parts;
  Library library;
  std::shared_ptr<teska_testing::MemoryProjectStore> store;

 private:
  std::shared_ptr<kiv_desktop::AppState> state_;
  std::unique_ptr<kiv_desktop::Dispatcher> dispatcher_;
  std::optional<kiv_events::Subscription> listener_;
};

}  // namespace desktop_testing
