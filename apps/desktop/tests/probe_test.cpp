// The start-up probe and the feature registry it fills.
#include "desktop/probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>

#include "apps/desktop/tests/desktop_fixture.hpp"
#include "desktop/commands/engine.hpp"
#include "audio/sondo_backend.hpp"
#include "sondo/pulse/pulse_host.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pulse_server.hpp"

namespace kiv_desktop {
namespace {

using desktop_testing::FakeAudioBackend;
using desktop_testing::FakeMidiBackend;
using desktop_testing::interface_named;
using kiv_core::AudioDeviceError;
using kiv_core::Feature;
using kiv_core::FeatureStatus;

// Checks how the program finds out whether sound and MIDI work: probe_audio_and_midi asks both
// backends within time bounds and fills a registry, and start_feature_watch keeps a running
// engine's registry current from another thread. The tests go from fakes that answer, through
// backends blocked on a Hold, to a private PulseAudio server that is paused, killed and restarted.
// Statuses are compared with their full reason text, beside the log lines and bus events that go
// with them. Blocked backends are released at the end of a test, and a watch is stopped and joined
// before the locals it reads go away.
std::string features_json(const kiv_core::FeatureRegistry& registry) {
  json::Writer w;
  write_features(w, registry);
  return w.take();
}

TEST(StartupProbe, AudioStatusFollowsTheListedInterfaces) {
  struct Case {
    std::string name;
    // Holds either a list or an error, so one table covers an empty list, which is an answer, and
    // a failed listing.
    std::expected<std::vector<kiv_core::AudioDeviceInfo>, AudioDeviceError> devices;
    FeatureStatus status;
    std::string logged;  // the one audio line expected, "" for none
  };
  // For the unreachable server the status carries advice for the user, while the raw cause,
  // "Connection refused (pulse error 6)", goes to the log. An empty list makes audio unavailable
  // too but logs nothing, since the server did answer.
  const std::vector<Case> cases = {
      {"two interfaces",
       std::vector<kiv_core::AudioDeviceInfo>{interface_named("a", "A", 2, true),
                                              interface_named("b", "B", 4)},
       FeatureStatus::available(), "audio devices found"},
      {"no interface", std::vector<kiv_core::AudioDeviceInfo>{},
       FeatureStatus::unavailable("no audio interface is connected"), ""},
      {"unreachable",
       std::unexpected(AudioDeviceError{AudioDeviceError::Unreachable{"Connection refused (pulse error 6)"}}),
       FeatureStatus::unavailable("No sound server: PulseAudio is not running, or did not let TESKA in. Start it "
                                  "(or PipeWire's PulseAudio service) to play"),
       "the audio system could not be reached"},
  };
  auto midi = std::make_shared<FakeMidiBackend>();
  midi->listed = std::vector<kiv_controllers::MidiPortInfo>{};
  for (const auto& c : cases) {
    // Made anew for each case, so lines from the case before cannot be counted again.
    teska_testing::ScopedCaptureLog log;
    auto audio = std::make_shared<FakeAudioBackend>();
    audio->devices = c.devices;
    const auto registry = probe_audio_and_midi(audio, midi);
    EXPECT_EQ(registry.get(Feature::Audio), c.status) << c.name;
    EXPECT_EQ(registry.get(Feature::Playback), c.status) << c.name;
    // The probe's lines about sound (a thread another test left behind may still log other things).
    std::vector<teska_testing::CapturedEvent> events;
    // Both messages in the table contain "audio", so this filter keeps them and drops lines about
    // MIDI.
    for (auto& e : log->events())
      if (e.message.find("audio") != std::string::npos) events.push_back(std::move(e));
    // A case without an expected line ends here, before the checks that index the first event.
    if (c.logged.empty()) {
      EXPECT_TRUE(events.empty()) << c.name;
      continue;
    }
    // An ASSERT, because the lines below read events[0], which must exist.
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].message, c.logged);
    EXPECT_EQ(events[0].target, "kiv_desktop");
    if (c.logged == "audio devices found") {
      EXPECT_EQ(events[0].level, kiv_shared::log::Level::Info);
      EXPECT_EQ(events[0].field("count"), "2");
      EXPECT_EQ(events[0].field("backend"), "PulseAudio");
    } else {
      // A failure is a warning, and its error field holds the general sentence followed by the
      // cause from the case.
      EXPECT_EQ(events[0].level, kiv_shared::log::Level::Warn);
      EXPECT_EQ(events[0].field("error"),
                "the audio system could not be reached: Connection refused (pulse error 6)");
    }
  }
}

TEST(StartupProbe, ControllersAreAvailableWhenTheMidiSystemListsItsPortsAndNotWhenItFails) {
  auto audio = std::make_shared<FakeAudioBackend>();
  audio->devices = std::vector<kiv_core::AudioDeviceInfo>{interface_named("a", "A", 2)};
  {
    teska_testing::ScopedCaptureLog log;
    auto midi = std::make_shared<FakeMidiBackend>();
    midi->listed = std::vector<kiv_controllers::MidiPortInfo>{{"p:1", "Pedal"}};
    EXPECT_EQ(probe_audio_and_midi(audio, midi).get(Feature::Controllers), FeatureStatus::available());
    // The capture is scoped to this block, so the warning provoked in the next block cannot reach
    // this check.
    EXPECT_FALSE(log->contains("the MIDI system could not be reached"));
  }
  {
    teska_testing::ScopedCaptureLog log;
    auto midi = std::make_shared<FakeMidiBackend>();
    midi->listed = std::unexpected(
        kiv_controllers::MidiError{kiv_controllers::MidiError::SystemUnreachable{"alsa: gone"}});
    // The reason is the error's whole text, the general sentence and then "alsa: gone"; the log
    // splits them, with the short sentence as message and the whole text in the error field.
    EXPECT_EQ(probe_audio_and_midi(audio, midi).get(Feature::Controllers),
              FeatureStatus::unavailable("the MIDI system could not be reached: alsa: gone"));
    const auto warned = log->with_message("the MIDI system could not be reached");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, kiv_shared::log::Level::Warn);
    EXPECT_EQ(warned[0].field("error"), "the MIDI system could not be reached: alsa: gone");
  }
}

TEST(StartupProbe, TheOtherFeaturesAreFixedAndTheRegistryHasElevenKeysInOrder) {
  auto audio = std::make_shared<FakeAudioBackend>();
  // NotFound reads "no audio interface was found", unlike an empty list, which reads "no audio
  // interface is connected".
  audio->devices = std::unexpected(AudioDeviceError{AudioDeviceError::NotFound{}});
  auto midi = std::make_shared<FakeMidiBackend>();
  // An empty port list still makes the controllers available: what counts is that the MIDI system
  // answered, not that something is plugged in.
  midi->listed = std::vector<kiv_controllers::MidiPortInfo>{};
  // Compared as one string because the key order matters here as much as the values. With audio
  // failing, plugins, devices and video stay available, and the five unimplemented features carry
  // no reason.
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

// A facility that never answers: every question waits until the test lets it go.
struct Hold {
  // A shared future can be copied into several backends, so a single set_value on the promise lets
  // go of every question waiting on it.
  std::shared_future<void> released;
  // Also returns when the promise is destroyed without a value, since that makes the shared state
  // ready as well.
  void wait() const { released.wait(); }
};

// Blocks in the two listings but gives its name, debug form and advice at once, so a caller gets
// stuck just where a hanging sound server would hold it.
class SilentAudioBackend final : public kiv_core::AudioBackend {
 public:
  explicit SilentAudioBackend(Hold hold) : hold_(std::move(hold)) {}
  std::string debug_form() const override { return "SilentAudioBackend"; }
  std::string host_name() const override { return "PulseAudio"; }
  std::expected<std::vector<kiv_core::AudioDeviceInfo>, AudioDeviceError> list_output_devices() const override {
    hold_.wait();
    // Reached after the release, when the probe has long given up; the empty list is a valid
    // answer that nobody is waiting for.
    return std::vector<kiv_core::AudioDeviceInfo>{};
  }
  std::optional<std::string> output_advice(const std::vector<kiv_core::AudioDeviceInfo>&) const override {
    return std::nullopt;
  }
  std::expected<std::vector<kiv_core::AudioDeviceInfo>, AudioDeviceError> list_input_devices() const override {
    hold_.wait();
    return std::vector<kiv_core::AudioDeviceInfo>{};
  }

 private:
  // The backend's own copy keeps the shared state alive for a question that is still blocked when
  // the test's Hold goes out of scope.
  Hold hold_;
};

// The MIDI counterpart: ports() blocks until the release, while the name and debug form answer at
// once.
class SilentMidiBackend final : public kiv_controllers::MidiBackend {
 public:
  explicit SilentMidiBackend(Hold hold) : hold_(std::move(hold)) {}
  std::string debug_form() const override { return "SilentMidiBackend"; }
  std::string name() const override { return "rtmidi"; }
  std::expected<std::vector<kiv_controllers::MidiPortInfo>, kiv_controllers::MidiError> ports() const override {
    hold_.wait();
    return std::vector<kiv_controllers::MidiPortInfo>{};
  }

 private:
  Hold hold_;
};

TEST(StartupProbe, AFacilityThatNeverAnswersIsUnavailableWithTheReasonAtItsBound) {
  struct Case {
    const char* what;
    bool audio_silent, midi_silent;
  };
  const Case cases[] = {{"the sound server", true, false}, {"the MIDI system", false, true}, {"both", true, true}};
  for (const auto& c : cases) {
    teska_testing::ScopedCaptureLog log;
    std::promise<void> release;
    // get_future may be called once per promise, so the future is shared here and copied into
    // whichever backends need it.
    Hold hold{release.get_future().share()};
    auto answering_audio = std::make_shared<FakeAudioBackend>();
    answering_audio->devices = std::vector<kiv_core::AudioDeviceInfo>{interface_named("a", "A", 2, true)};
    auto answering_midi = std::make_shared<FakeMidiBackend>();
    answering_midi->listed = std::vector<kiv_controllers::MidiPortInfo>{};
    // Held as pointers to the interface, so that the answering fake can be swapped for a silent
    // backend in the cases that ask for one.
    std::shared_ptr<const kiv_core::AudioBackend> audio = answering_audio;
    std::shared_ptr<const kiv_controllers::MidiBackend> midi = answering_midi;
    if (c.audio_silent) audio = std::make_shared<SilentAudioBackend>(hold);
    if (c.midi_silent) midi = std::make_shared<SilentMidiBackend>(hold);

    const auto started = std::chrono::steady_clock::now();
    // The first bound is for sound and the second for MIDI. They differ so that the reasons below,
    // 300 ms and 200 ms, show which bound was applied to which facility.
    const auto registry = probe_audio_and_midi(audio, midi, ProbeBounds{std::chrono::milliseconds(300),
                                                                        std::chrono::milliseconds(200)});
    const auto took = std::chrono::steady_clock::now() - started;
    // The questions are asked at once: the start waits for the slower bound (and its margin) only.
    EXPECT_LT(took, std::chrono::milliseconds(1200)) << c.what;
    // In the case where MIDI alone is silent, audio must still be available: one facility's
    // timeout may not spoil the other's answer.
    EXPECT_EQ(registry.get(Feature::Audio),
              c.audio_silent ? FeatureStatus::unavailable("the sound server did not answer within 300 ms")
                             : FeatureStatus::available())
        << c.what;
    EXPECT_EQ(registry.get(Feature::Controllers),
              c.midi_silent ? FeatureStatus::unavailable("the MIDI system did not answer within 200 ms")
                            : FeatureStatus::available())
        << c.what;
    EXPECT_EQ(registry.get(Feature::Devices), FeatureStatus::available()) << c.what;
    // A timeout is logged under the same message as a failed listing, and a facility that answered
    // must not be logged so.
    EXPECT_EQ(log->contains("the MIDI system could not be reached"), c.midi_silent) << c.what;
    EXPECT_EQ(log->contains("the audio system could not be reached"), c.audio_silent) << c.what;
    // The questions are still blocked at this point, past the probe's return; this lets them
    // finish.
    release.set_value();
  }
}

// A real sound server of the test's own, stopped with SIGSTOP: it takes the connection and never
// answers.
TEST(StartupProbe, ASoundServerStoppedWithSigstopIsUnavailableAtTheBoundAndTheMidiAnswerStands) {
  teska_testing::PrivatePulseServer server;
  if (!server.start()) GTEST_SKIP() << "no PulseAudio server could be started here";
  // Paused before the host is made, so there is no earlier answer to fall back on. The kernel can
  // still complete a connection to a stopped process's listening socket, which is why the client
  // sees silence and not a refusal.
  server.pause();
  // Given the private server's address, so the test does not depend on the sound server of the
  // machine it runs on.
  auto audio = std::make_shared<kiv_audio::SondoBackend>(sondo::make_pulse_host({.server = server.address()}));
  auto midi = std::make_shared<FakeMidiBackend>();
  midi->listed = std::vector<kiv_controllers::MidiPortInfo>{};
  const auto started = std::chrono::steady_clock::now();
  const auto registry =
      probe_audio_and_midi(audio, midi, ProbeBounds{std::chrono::milliseconds(500), std::chrono::milliseconds(500)});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  // The probe has returned and its registry is filled, so the server waking up now cannot alter
  // the statuses checked below.
  server.resume();
  EXPECT_EQ(registry.get(Feature::Audio), FeatureStatus::unavailable("the sound server did not answer within 500 ms"));
  EXPECT_EQ(registry.get(Feature::Controllers), FeatureStatus::available());
}

// ---- The application state ----------------------------------------------------------------------

class ApplicationState : public desktop_testing::HeadlessApp {};

TEST_F(ApplicationState, ComesUpWhenNoFacilityAnswersAndRunsAsUsualWithoutThem) {
  std::promise<void> release;
  Hold hold{release.get_future().share()};
  // The parts are replaced before the first call of state(), the call timed below, so that the
  // application comes up with the silent backends.
  parts.audio_backend = std::make_shared<SilentAudioBackend>(hold);
  parts.midi_backend = std::make_shared<SilentMidiBackend>(hold);
  parts.probe_bounds = ProbeBounds{std::chrono::milliseconds(200), std::chrono::milliseconds(200)};
  const auto started = std::chrono::steady_clock::now();
  const auto& features = state().engine->features();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(features.get(Feature::Audio), FeatureStatus::unavailable("the sound server did not answer within 200 ms"));
  EXPECT_EQ(features.get(Feature::Controllers),
            FeatureStatus::unavailable("the MIDI system did not answer within 200 ms"));
  // The rest works: a library opens and the transport answers from it.
  open_library();
  // "Main" comes from the opened library, which shows that the project side works while both
  // questions are still blocked.
  EXPECT_NE(ok("library_snapshot").find("\"Main\""), std::string::npos);
  EXPECT_NE(ok("engine_snapshot").find("\"controllers\":{\"state\":\"unavailable\""), std::string::npos);
  // Held back until the end on purpose: the checks above must pass without an answer from either
  // facility.
  release.set_value();
}


TEST_F(ApplicationState, ComesUpOnAMachineWithoutAudioOrMidiAndReportsWhy) {
  // Set before state() is first called, because the probe at start-up is what reads these lists.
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
  // Sets the folder directly, without opening a library, and the same path must be read back.
  state().set_library(folder / "Library");
  EXPECT_EQ(state().library(), folder / "Library");
}

}  // namespace
}  // namespace kiv_desktop

namespace kiv_desktop {
namespace {

// The EngineFault reasons told on the bus so far.
std::vector<std::string> faults_told(kiv_events::Subscription& events) {
  std::vector<std::string> told;
  // Reading removes events from the subscription, so a second call returns just the faults
  // published since the first. Events of other kinds are dropped on the way, and the loop ends
  // without waiting once the queue is empty.
  while (auto next = events.try_recv())
    if (const auto* fault = std::get_if<kiv_events::EngineFault>(&next->event)) told.push_back(fault->reason);
  return told;
}

// The watch looks at the machine again: a sound server that goes away and comes back, and a MIDI
// system the hub finds later or loses, show in the registry within a look or two; a feature that
// turns unavailable is told on the bus, once.
TEST(FeatureWatch, FollowsTheSoundServerAndTheMidiHubAsTheyComeAndGo) {
  teska_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start());
  auto audio = std::make_shared<kiv_audio::SondoBackend>(
      sondo::make_pulse_host({.server = server.address(), .timeout = std::chrono::milliseconds(1000)}));
  kiv_events::EventBus bus(64);
  // Subscribed before the watch exists, so that not even a fault from its first look can be
  // missed.
  auto events = bus.subscribe();
  kiv_core::FeatureRegistry at_start;
  // Starts as unavailable although the server is running, so a change to available can come from
  // the watch alone.
  for (auto f : {Feature::Audio, Feature::Playback})
    at_start.set(f, FeatureStatus::unavailable("the sound server did not answer within 1 s"));
  const auto midi_gone = kiv_controllers::MidiError{kiv_controllers::MidiError::SystemUnreachable{"JACK is not running"}};
  at_start.set(Feature::Controllers, FeatureStatus::unavailable(midi_gone.text()));
  auto engine = std::make_shared<kiv_core::Engine>(bus, nullptr, std::make_shared<kiv_core::Lockdown>(), at_start);
  // Guards reach, which the test writes while the watch reads it from its own thread.
  std::mutex mutex;
  // Three states: an empty optional for no answer so far, a held value for a MIDI system that was
  // reached, and a held error for one that was not.
  std::optional<std::expected<void, kiv_controllers::MidiError>> reach;  // none yet
  const auto set_reach = [&](std::optional<std::expected<void, kiv_controllers::MidiError>> now) {
    std::lock_guard lock(mutex);
    reach = std::move(now);
  };
  // The callback refers to the mutex and reach by reference, so the watch has to end before they
  // do. The period of 50 ms keeps the waits in this test short.
  auto watch = start_feature_watch({audio,
                                    [&] {
                                      std::lock_guard lock(mutex);
                                      return reach;
                                    },
                                    engine, ProbeBounds{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)},
                                    std::chrono::milliseconds(50)});
  ASSERT_TRUE(watch.has_value());
  // Polls, because the watch updates the registry on another thread and a single read could come
  // before its next look.
  const auto reads = [&](Feature f, const FeatureStatus& s) {
    return teska_testing::eventually([&] { return engine->features().get(f) == s; });
  };
  EXPECT_TRUE(reads(Feature::Audio, FeatureStatus::available()));
  EXPECT_TRUE(reads(Feature::Playback, FeatureStatus::available()));
  EXPECT_EQ(engine->features().get(Feature::Controllers), FeatureStatus::unavailable(midi_gone.text()))
      << "the start's answer stands until the hub has one";
  set_reach(std::expected<void, kiv_controllers::MidiError>{});
  EXPECT_TRUE(reads(Feature::Controllers, FeatureStatus::available()));
  // Recovering is not a fault, and neither is the controllers' state from the start: what is told
  // is the turn to unavailable.
  EXPECT_TRUE(faults_told(events).empty());

  // A killed server refuses connections, which gives the "not running" reason; the paused one
  // further down accepts them and stays silent, which gives a different one.
  server.kill();
  const auto no_server = FeatureStatus::unavailable(
      "No sound server: PulseAudio is not running, or did not let TESKA in. Start it (or PipeWire's PulseAudio "
      "service) to play");
  EXPECT_TRUE(reads(Feature::Audio, no_server));
  // Leaves time for about four more looks at a 50 ms period, so a fault repeated at each look
  // would show up below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The list must hold exactly one reason, so a second announcement for Playback would fail this
  // as well.
  EXPECT_EQ(faults_told(events), std::vector<std::string>{std::get<FeatureStatus::Unavailable>(no_server.kind).reason})
      << "told once while it lasts";
  // The backend made at the top is kept, so it has to find its way back to the restarted server by
  // itself.
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(reads(Feature::Audio, FeatureStatus::available()));
  faults_told(events);  // (a server just started may list no interface yet, for a look)

  // A server that is there and hangs did not answer; it is never called not running, however many
  // looks go by while it hangs.
  server.pause();
  // The bound of 1000 ms is worded as "1 s", where the probe's bound of 300 ms reads "300 ms".
  const auto silent = FeatureStatus::unavailable("the sound server did not answer within 1 s");
  EXPECT_TRUE(reads(Feature::Audio, silent));
  // Longer than the 1000 ms bound plus the 50 ms period, so at least one more look has timed out
  // by the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(engine->features().get(Feature::Audio), silent);
  server.resume();
  EXPECT_TRUE(reads(Feature::Audio, FeatureStatus::available()));
  // Empties the queue of the faults about sound, so that the check below sees the controllers'
  // fault alone.
  faults_told(events);

  set_reach(std::unexpected(midi_gone));
  EXPECT_TRUE(reads(Feature::Controllers, FeatureStatus::unavailable(midi_gone.text())));
  EXPECT_EQ(faults_told(events), std::vector<std::string>{midi_gone.text()});
  // Stopped and joined here, while the mutex, reach and the engine that the watch uses still
  // exist.
  watch->request_stop();
  watch->join();
}

// A device list in front of the sound server's that counts its listings and may hide the server's
// news of its interfaces.
class CountedBackend final : public kiv_core::AudioBackend {
 public:
  // With tells false the wrapper behaves like a backend that cannot report changes; with true it
  // passes the inner backend's change count on.
  CountedBackend(std::shared_ptr<const kiv_core::AudioBackend> inner, bool tells)
      : inner_(std::move(inner)), tells_(tells) {}
  std::size_t listings() const { return listings_.load(); }
  std::string debug_form() const override { return inner_->debug_form(); }
  std::string host_name() const override { return inner_->host_name(); }
  std::expected<std::vector<kiv_core::AudioDeviceInfo>, kiv_core::AudioDeviceError> list_output_devices()
      const override {
    // Counted before the call is passed on, so a listing that fails or hangs is counted too.
    listings_.fetch_add(1);
    return inner_->list_output_devices();
  }
  std::optional<std::uint64_t> listing_changes() const override {
    // No value means that this backend gives no news of changes, which is different from a count
    // that stands still.
    return tells_ ? inner_->listing_changes() : std::nullopt;
  }
  std::optional<std::string> output_advice(const std::vector<kiv_core::AudioDeviceInfo>& d) const override {
    return inner_->output_advice(d);
  }
  std::expected<std::vector<kiv_core::AudioDeviceInfo>, kiv_core::AudioDeviceError> list_input_devices()
      const override {
    return inner_->list_input_devices();
  }

 private:
  std::shared_ptr<const kiv_core::AudioBackend> inner_;
  bool tells_;
  // Mutable because the listing is a const method, and atomic because the watch counts on its own
  // thread while the test reads.
  mutable std::atomic<std::size_t> listings_{0};
};

// Outputs that opened again say the sound server answers: the watch looks at once, whatever its
// period, so the status bar does not keep saying otherwise.
TEST(FeatureWatch, LooksAtOnceWhenTheOutputsReopened) {
  teska_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start());
  // The news of changes is hidden, so that a look after the recovery event cannot be put down to
  // the server's own notice.
  auto audio = std::make_shared<CountedBackend>(
      std::make_shared<kiv_audio::SondoBackend>(sondo::make_pulse_host({.server = server.address()})), false);
  kiv_events::EventBus bus(64);
  kiv_core::FeatureRegistry at_start;
  // The server is in fact up, so any look at all would turn this to available; that is how an
  // early look would be noticed.
  at_start.set(Feature::Audio, FeatureStatus::unavailable("the sound server did not answer within 3 s"));
  auto engine = std::make_shared<kiv_core::Engine>(bus, nullptr, std::make_shared<kiv_core::Lockdown>(), at_start);
  // The empty callback leaves MIDI out, and a period of one hour cannot elapse during the test.
  auto watch = start_feature_watch({audio, {}, engine, ProbeBounds{}, std::chrono::hours(1)});
  ASSERT_TRUE(watch.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(engine->features().get(Feature::Audio), FeatureStatus::available()) << "no look before its time";
  // Published on the bus the engine was built with; the watch is not handed a bus of its own and
  // must hear the event all the same.
  bus.publish(kiv_events::AudioStreamRecovered{});
  EXPECT_TRUE(teska_testing::eventually([&] { return engine->features().get(Feature::Audio) == FeatureStatus::available(); }));
  // The watch is now waiting with an hour to go, so a stop that returned only after that wait
  // would fail the limit of 500 ms.
  const auto asked = std::chrono::steady_clock::now();
  watch->request_stop();
  watch->join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500)) << "a stop is not kept waiting";
}

// The sound server tells of its interfaces: one plugged in is found at once, one pulled too, and
// nothing is listed while nothing changes, however long.
TEST(FeatureWatch, ListsWhenTheSoundServerTellsOfAChangeAndOnlyThen) {
  teska_testing::PrivatePulseServer server;
  // Started with an empty list of interfaces, so that the first one to appear is the one this test
  // loads.
  ASSERT_TRUE(server.start({}));
  // Here the news of changes is passed on, and with the period of one hour below it is what has to
  // cause the looks.
  auto audio = std::make_shared<CountedBackend>(
      std::make_shared<kiv_audio::SondoBackend>(sondo::make_pulse_host({.server = server.address()})), true);
  kiv_events::EventBus bus(64);
  kiv_core::FeatureRegistry at_start;
  const auto none = FeatureStatus::unavailable("no audio interface is connected");
  at_start.set(Feature::Audio, none);
  auto engine = std::make_shared<kiv_core::Engine>(bus, nullptr, std::make_shared<kiv_core::Lockdown>(), at_start);
  auto watch = start_feature_watch({audio, {}, engine, ProbeBounds{}, std::chrono::hours(1)});
  ASSERT_TRUE(watch.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(engine->features().get(Feature::Audio), none);

  // A null sink plays the part of an interface being plugged in. pactl returns the module's
  // number, which is needed to unload it again.
  const auto module = teska_testing::pactl("load-module module-null-sink sink_name=late", server.address());
  ASSERT_TRUE(module);
  const auto plugged = std::chrono::steady_clock::now();
  EXPECT_TRUE(teska_testing::eventually([&] { return engine->features().get(Feature::Audio) == FeatureStatus::available(); }));
  // The time is printed as a figure and not checked, as it depends on the machine; eventually sets
  // the limit.
  std::cout << "[ figure ] interface plugged in to audio available: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - plugged).count()
            << " ms\n";
  ASSERT_TRUE(teska_testing::pactl("unload-module " + *module, server.address()));
  EXPECT_TRUE(teska_testing::eventually([&] { return engine->features().get(Feature::Audio) == none; }));

  // Quiet: no listing for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto listed = audio->listings();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Equal counts over 2.5 s mean that the watch did not list in between, neither on a timer nor
  // because its own listing looked like a change.
  EXPECT_EQ(audio->listings(), listed);
  watch->request_stop();
  watch->join();
}

}  // namespace
}  // namespace kiv_desktop
