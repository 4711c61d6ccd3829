// The start-up probe and the feature registry it fills.
#include "desktop/probe.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "desktop/commands/engine.hpp"
#include "tests/support/capture_log.hpp"

namespace kiv_desktop {
namespace {

using desktop_testing::FakeAudioBackend;
using desktop_testing::FakeMidiBackend;
using desktop_testing::interface_named;
using kiv_core::AudioDeviceError;
using kiv_core::Feature;
using kiv_core::FeatureStatus;

std::string features_json(const kiv_core::FeatureRegistry& registry) {
  json::Writer w;
  write_features(w, registry);
  return w.take();
}

TEST(StartupProbe, AudioStatusFollowsTheListedInterfaces) {
  struct Case {
    std::string name;
    std::expected<std::vector<kiv_core::AudioDeviceInfo>, AudioDeviceError> devices;
    FeatureStatus status;
    std::string logged;  // the one audio line expected, "" for none
  };
  const std::vector<Case> cases = {
      {"two interfaces",
       std::vector<kiv_core::AudioDeviceInfo>{interface_named("a", "A", 2, true),
                                              interface_named("b", "B", 4)},
       FeatureStatus::available(), "audio devices found"},
      {"no interface", std::vector<kiv_core::AudioDeviceInfo>{},
       FeatureStatus::unavailable("no audio interface is connected"), ""},
      {"unreachable",
       std::unexpected(AudioDeviceError{AudioDeviceError::Unreachable{"Connection refused (pulse error 6)"}}),
       FeatureStatus::unavailable(
           "the audio system could not be reached: Connection refused (pulse error 6)"),
       "the audio system could not be reached"},
  };
  FakeMidiBackend midi;
  midi.listed = std::vector<kiv_controllers::MidiPortInfo>{};
  for (const auto& c : cases) {
    teska_testing::ScopedCaptureLog log;
    FakeAudioBackend audio;
    audio.devices = c.devices;
    const auto registry = probe_audio_and_midi(audio, midi);
    EXPECT_EQ(registry.get(Feature::Audio), c.status) << c.name;
    EXPECT_EQ(registry.get(Feature::Playback), c.status) << c.name;
    const auto events = log->events();
    if (c.logged.empty()) {
      EXPECT_TRUE(events.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].message, c.logged);
    EXPECT_EQ(events[0].target, "kiv_desktop");
    if (c.logged == "audio devices found") {
      EXPECT_EQ(events[0].level, kiv_shared::log::Level::Info);
      EXPECT_EQ(events[0].field("count"), "2");
      EXPECT_EQ(events[0].field("backend"), "PulseAudio");
    } else {
      EXPECT_EQ(events[0].level, kiv_shared::log::Level::Warn);
      EXPECT_EQ(events[0].field("error"),
                "the audio system could not be reached: Connection refused (pulse error 6)");
    }
  }
}

TEST(StartupProbe, ControllersAreAvailableWhenTheMidiSystemListsItsPortsAndNotWhenItFails) {
  FakeAudioBackend audio;
  audio.devices = std::vector<kiv_core::AudioDeviceInfo>{interface_named("a", "A", 2)};
  {
    teska_testing::ScopedCaptureLog log;
    FakeMidiBackend midi;
    midi.listed = std::vector<kiv_controllers::MidiPortInfo>{{"p:1", "Pedal"}};
    EXPECT_EQ(probe_audio_and_midi(audio, midi).get(Feature::Controllers), FeatureStatus::available());
    EXPECT_FALSE(log->contains("the MIDI system could not be reached"));
  }
  {
    teska_testing::ScopedCaptureLog log;
    FakeMidiBackend midi;
    midi.listed = std::unexpected(
        kiv_controllers::MidiError{kiv_controllers::MidiError::SystemUnreachable{"alsa: gone"}});
    EXPECT_EQ(probe_audio_and_midi(audio, midi).get(Feature::Controllers),
              FeatureStatus::unavailable("the MIDI system could not be reached: alsa: gone"));
    const auto warned = log->with_message("the MIDI system could not be reached");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, kiv_shared::log::Level::Warn);
    EXPECT_EQ(warned[0].field("error"), "the MIDI system could not be reached: alsa: gone");
  }
}

TEST(StartupProbe, TheOtherFeaturesAreFixedAndTheRegistryHasElevenKeysInOrder) {
  FakeAudioBackend audio;
  audio.devices = std::unexpected(AudioDeviceError{AudioDeviceError::NotFound{}});
  FakeMidiBackend midi;
  midi.listed = std::vector<kiv_controllers::MidiPortInfo>{};
  EXPECT_EQ(
      features_json(probe_audio_and_midi(audio, midi)),
      R"({"audio":{"state":"unavailable","reason":"no audio interface was found"},)"
      R"("playback":{"state":"unavailable","reason":"no audio interface was found"},)"
      R"("controllers":{"state":"available"},)"
      R"("plugins":{"state":"available"},"devices":{"state":"available"},"video":{"state":"available"},)"
      R"("lyrics":{"state":"notImplemented"},"lighting":{"state":"notImplemented"},)"
      R"("automation":{"state":"notImplemented"},"mixer":{"state":"notImplemented"},)"
      R"("editor":{"state":"notImplemented"}})");
}

// ---- The application state ----------------------------------------------------------------------

class ApplicationState : public desktop_testing::HeadlessApp {};

TEST_F(ApplicationState, ComesUpOnAMachineWithoutAudioOrMidiAndReportsWhy) {
  audio->devices = std::vector<kiv_core::AudioDeviceInfo>{};
  midi->listed =
      std::unexpected(kiv_controllers::MidiError{kiv_controllers::MidiError::SystemUnreachable{"x"}});
  const auto& features = state().engine->features();
  EXPECT_EQ(features.get(Feature::Audio), FeatureStatus::unavailable("no audio interface is connected"));
  EXPECT_EQ(features.get(Feature::Playback), FeatureStatus::unavailable("no audio interface is connected"));
  EXPECT_EQ(features.get(Feature::Controllers),
            FeatureStatus::unavailable("the MIDI system could not be reached: x"));
  // Everything is wired: the engine drives the playback service, which reads the project service.
  EXPECT_EQ(state().engine->transport().get(), state().playback.get());
  EXPECT_NE(
      ok("engine_snapshot")
          .find(R"("features":{"audio":{"state":"unavailable","reason":"no audio interface is connected"})"),
      std::string::npos);
}

TEST_F(ApplicationState, TheLibraryFolderIsNoneUntilItOpens) {
  EXPECT_FALSE(state().library().has_value());
  state().set_library(folder / "Library");
  EXPECT_EQ(state().library(), folder / "Library");
}

}  // namespace
}  // namespace kiv_desktop
