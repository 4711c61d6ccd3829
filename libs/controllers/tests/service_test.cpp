/*
 * Drives the controller service with raw MIDI bytes and made-up times, and checks what it
 * dispatches to a recording sink, publishes on the event bus and logs. A message is first
 * classified as a trigger or nothing; a trigger then meets learning, the repeat guard, the
 * bindings and, for Panic, the optional second press. The fixture's helpers bind a switch and
 * press it, and the table tests build a new service for each case, because press times and an
 * armed Panic live on inside a service. Events pile up in the subscription until drained, so setup
 * events are drained before those under test are compared.
 */
#include "controllers/service.hpp"

#include <gtest/gtest.h>

#include "controllers/tests/controller_testing.hpp"
#include "tests/support/capture_log.hpp"

namespace kiv_controllers {
namespace {

using namespace std::chrono_literals;
using controller_testing::drain_names;
using controller_testing::RecordingSink;
using Bytes = std::vector<std::uint8_t>;
using Clock = ControllerService::Clock;

// Press times are offsets from this point and are handed to the service, so the 250 ms and 2 s
// limits are tested to the millisecond or finer without sleeping.
const Clock::time_point t0 = Clock::time_point{} + 1h;
// Channels count from 0 here and from 1 in the log, where this switch reads "CC 64 on channel 1".
const MidiTrigger kPedal = MidiTrigger::control_change(0, 64);
const Bytes kPedalDown{0xB0, 64, 127};

// Members are built in the order written: the subscription and the service both need the bus, and
// the service needs the sink, so those come first. Subscribing before the service exists means no
// event of its is missed.
struct Service : ::testing::Test {
  kiv_events::EventBus bus{256};
  kiv_events::Subscription events = bus.subscribe();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  ControllerService service{bus, sink};
  teska_testing::ScopedCaptureLog log;

  void press(const Bytes& bytes, std::chrono::milliseconds at, std::string_view port = "fs") {
    service.handle_midi_message(port, bytes, t0 + at);
  }
  // Replacing takes a whole map, so the new binding is added to a copy of the current one; a
  // trigger already bound gets the new command. The change is announced on the bus, and draining
  // here leaves the test with only the events it causes afterwards.
  void bind(MidiTrigger trigger, kiv_core::Command command) {
    auto map = service.bindings();
    map.insert_or_assign(trigger, command);
    service.replace_bindings(std::move(map));
    drain_names(events);
  }
  std::size_t dispatched() const { return sink->seen().size(); }
};

TEST(ClassifyMidiMessage, OnlyPressesOfTheThreeKindsAreTriggers) {
  // The status byte's low half is the channel: 0x99 is a Note On on channel 9. A control change is
  // a press from value 64 up, so 63 gives nothing. A message too short for its kind gives nothing
  // either, while bytes after a complete one are ignored, as in the last case.
  const struct {
    Bytes bytes;
    std::optional<MidiTrigger> trigger;
  } cases[] = {
      {{}, std::nullopt},
      {{0x99, 36, 100}, MidiTrigger::note(9, 36)},
      {{0x90, 60, 1}, MidiTrigger::note(0, 60)},
      {{0x90, 60, 0}, std::nullopt},  // a Note On at velocity 0 is a release
      {{0x90, 60}, std::nullopt},
      {{0x80, 60, 100}, std::nullopt},
      {{0xB0, 64, 63}, std::nullopt},
      {{0xB0, 64, 64}, MidiTrigger::control_change(0, 64)},
      {{0xBF, 20, 127}, MidiTrigger::control_change(15, 20)},
      {{0xB0, 64}, std::nullopt},
      {{0xC3, 5}, MidiTrigger::program_change(3, 5)},
      {{0xC3}, std::nullopt},
      {{0xA0, 60, 100}, std::nullopt},  // aftertouch
      {{0xD0, 100}, std::nullopt},
      {{0xE0, 0, 64}, std::nullopt},  // pitch bend
      {{0xF8}, std::nullopt},         // clock
      {{0xFE}, std::nullopt},         // active sensing
      {{0xF0, 0x90, 60, 100, 0xF7}, std::nullopt},
      {{0x3C, 100}, std::nullopt},  // a data byte where the status belongs (running status)
      {{0x90, 60, 100, 62, 100}, MidiTrigger::note(0, 60)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_midi_message(c.bytes), c.trigger) << ::testing::PrintToString(c.bytes);
  }
}

TEST_F(Service, ABoundPressIsDispatchedFromTheMidiSourceCarryingItsPort) {
  bind(MidiTrigger::note(9, 36), kiv_core::NextSong{});
  press({0x99, 36, 100}, 0ms, "teska-fs:out");
  ASSERT_EQ(sink->seen().size(), 1u);
  EXPECT_EQ(sink->seen()[0], (controller_testing::Dispatched{kiv_core::NextSong{},
                                                             kiv_core::CommandSource::midi("teska-fs:out")}));
  // A dispatched command goes to the sink alone; the service announces nothing on the bus for it.
  EXPECT_TRUE(drain_names(events).empty());
}

TEST_F(Service, TheRepeatGuardLetsAPressThroughOnlyQuarterOfASecondAfterTheLastOneThatGotThrough) {
  // The gap is measured from the last press that got through. With presses every 200 ms, 0 passes,
  // 200 is too soon, 400 is 400 ms after 0 and passes, 600 is too soon and 800 passes: three. For
  // 0, 200 and 260, the last is measured from 0, not from the blocked 200, and passes. A time
  // before the recorded one counts as too soon.
  const struct {
    const char* name;
    // Nanoseconds, so that a press just short of the limit can be written exactly.
    std::vector<std::chrono::nanoseconds> presses;
    std::size_t dispatched;
  } cases[] = {
      {"a second press 100 ms later", {0ms, 100ms}, 1},
      {"one 250 ms later", {0ms, 250ms}, 2},
      {"one a nanosecond short of 250 ms", {0ns, 250ms - 1ns}, 1},
      {"presses every 200 ms get through every second time", {0ms, 200ms, 400ms, 600ms, 800ms}, 3},
      {"a press read earlier than the one recorded", {500ms, 100ms}, 1},
      {"a repeat does not move the recorded time", {0ms, 200ms, 260ms}, 2},
  };
  for (const auto& c : cases) {
    // A new sink and service for each case: a press time left by the case before would block this
    // one's first press.
    auto sink_here = std::make_shared<RecordingSink>();
    ControllerService fresh(bus, sink_here);
    auto map = BindingMap{{kPedal, kiv_core::NextSong{}}};
    fresh.replace_bindings(map);
    for (auto at : c.presses) fresh.handle_midi_message("fs", kPedalDown, t0 + at);
    EXPECT_EQ(sink_here->seen().size(), c.dispatched) << c.name;
  }
}

TEST_F(Service, TheGuardIsPerSwitch) {
  bind(kPedal, kiv_core::NextSong{});
  bind(MidiTrigger::control_change(0, 65), kiv_core::PreviousSong{});
  press(kPedalDown, 0ms);
  // Only 10 ms after the pedal, yet it passes, because press times are kept for each trigger.
  press({0xB0, 65, 127}, 10ms);
  EXPECT_EQ(dispatched(), 2u);
}

TEST_F(Service, PressesOfUnboundSwitchesAreRecordedTooSoTheirRepeatIsLoggedAsARepeat) {
  press(kPedalDown, 0ms);
  EXPECT_EQ(log->with_message("no command bound").size(), 1u);
  EXPECT_EQ(log->with_message("no command bound")[0].field("trigger"), "CC 64 on channel 1");
  // Still unbound, but the guard answers before the bindings are looked at: the count of "no
  // command bound" stays at one and the repeat gets its own log line.
  press(kPedalDown, 100ms);
  EXPECT_EQ(log->with_message("no command bound").size(), 1u);
  ASSERT_EQ(log->with_message("ignored as a repeat of the press that just fired").size(), 1u);
  EXPECT_EQ(log->with_message("ignored as a repeat of the press that just fired")[0].target,
            "kiv_controllers::service");
  EXPECT_EQ(dispatched(), 0u);
}

TEST_F(Service, TwoPressPanic) {
  const auto other = MidiTrigger::control_change(0, 65);
  const auto second_panic = MidiTrigger::control_change(0, 66);
  using E = std::vector<std::string>;
  // The first Panic press arms its own switch for less than 2 s: a second at 1999 ms fires, one at
  // 2000 ms arms anew and announces it again. A press the guard drops at 100 ms changes nothing,
  // so the one at 400 ms still fires. Any other bound switch ends the arming; with two Panic
  // switches in turn, each press takes the arming from the other, so none of the four fires.
  const struct {
    const char* name;
    bool confirm;
    std::vector<std::pair<MidiTrigger, std::chrono::milliseconds>> presses;
    std::size_t panics;
    E events;
  } cases[] = {
      {"off: the first press fires", false, {{kPedal, 0ms}}, 1, {}},
      {"the first press only arms", true, {{kPedal, 0ms}}, 0, {"PanicArmed"}},
      {"a second press between 250 ms and 2 s fires",
       true,
       {{kPedal, 0ms}, {kPedal, 1999ms}},
       1,
       {"PanicArmed"}},
      {"a second press under 250 ms is a repeat and leaves it armed",
       true,
       {{kPedal, 0ms}, {kPedal, 100ms}, {kPedal, 400ms}},
       1,
       {"PanicArmed"}},
      {"one at 2 s arms again", true, {{kPedal, 0ms}, {kPedal, 2000ms}}, 0, {"PanicArmed", "PanicArmed"}},
      {"another bound switch in between disarms it",
       true,
       {{kPedal, 0ms}, {other, 300ms}, {kPedal, 600ms}},
       0,
       {"PanicArmed", "PanicArmed"}},
      {"two Panic switches pressed alternately never fire",
       true,
       {{kPedal, 0ms}, {second_panic, 300ms}, {kPedal, 600ms}, {second_panic, 900ms}},
       0,
       {"PanicArmed", "PanicArmed", "PanicArmed", "PanicArmed"}},
  };
  for (const auto& c : cases) {
    auto here = std::make_shared<RecordingSink>();
    ControllerService fresh(bus, here);
    fresh.replace_bindings(
        {{kPedal, kiv_core::Panic{}}, {second_panic, kiv_core::Panic{}}, {other, kiv_core::Stop{}}});
    fresh.set_confirm_panic(c.confirm);
    // Discards what the setup announced, so the comparison below sees only the presses' events.
    drain_names(events);
    for (const auto& [trigger, at] : c.presses) {
      // Rebuilds the press from its trigger. This holds only because each trigger in the table is
      // a control change; 127 is well above the press limit. The cast is needed because the "or"
      // yields an int, which braces would not narrow.
      const Bytes bytes{static_cast<std::uint8_t>(0xB0 | trigger.channel), trigger.number, 127};
      fresh.handle_midi_message("fs", bytes, t0 + at);
    }
    std::size_t panics = 0;
    // Counts Panic alone, since the switch bound to Stop dispatches too and would blur the result.
    for (const auto& d : here->seen()) panics += std::holds_alternative<kiv_core::Panic>(d.command) ? 1 : 0;
    EXPECT_EQ(panics, c.panics) << c.name;
    EXPECT_EQ(drain_names(events), c.events) << c.name;
  }
}

TEST_F(Service, SettingTheOptionDisarmsAFirstPressEvenWhenItDoesNotChange) {
  bind(kPedal, kiv_core::Panic{});
  service.set_confirm_panic(true);
  press(kPedalDown, 0ms);
  // The same value again still disarms. At 500 ms the press is past the guard and within 2 s, so
  // it would fire if the first were still armed; instead it arms again, hence two PanicArmed
  // events and nothing dispatched.
  service.set_confirm_panic(true);
  press(kPedalDown, 500ms);
  EXPECT_EQ(dispatched(), 0u);
  EXPECT_EQ(drain_names(events), (std::vector<std::string>{"PanicArmed", "PanicArmed"}));
  EXPECT_TRUE(log->contains("Panic is armed; press again to silence everything"));
}

TEST_F(Service, LearnBindsTheFirstTriggerEvenARepeatReplacingItsCommandAndCapturesIt) {
  bind(kPedal, kiv_core::Stop{});
  bind(MidiTrigger::note(0, 1), kiv_core::NextSong{});
  // Runs Stop and starts the guard, so that the press at 50 ms would be dropped as a repeat if
  // learning did not come first.
  press(kPedalDown, 0ms);
  ASSERT_EQ(dispatched(), 1u);
  service.start_learn(kiv_core::NextSong{});
  EXPECT_EQ(service.learn_state(), (LearnState{LearnState::Listening{kiv_core::NextSong{}}}));
  press({0xB0, 64, 0}, 20ms);  // the release is no trigger: still listening
  press(kPedalDown, 50ms);     // within the guard, yet learned
  EXPECT_EQ(dispatched(), 1u);
  EXPECT_EQ(service.learn_state(), (LearnState{LearnState::Captured{kiv_core::NextSong{}, kPedal}}));
  // The pedal's Stop is gone, and the other switch keeps the same command: one command may sit on
  // several triggers.
  EXPECT_EQ(service.bindings(),
            (BindingMap{{MidiTrigger::note(0, 1), kiv_core::NextSong{}}, {kPedal, kiv_core::NextSong{}}}));
  // One event for starting to listen, then two for the capture: the learn state is announced
  // before the mapping. The release in between announces nothing.
  EXPECT_EQ(drain_names(events), (std::vector<std::string>{"MidiLearnStateChanged", "MidiLearnStateChanged",
                                                           "ControllerMappingChanged"}));
  // A capture ends listening: the next press runs its command before any acknowledgement.
  press(kPedalDown, 400ms);
  ASSERT_EQ(dispatched(), 2u);
  EXPECT_EQ(sink->seen()[1].command, kiv_core::Command(kiv_core::NextSong{}));
}

TEST_F(Service, LearnTransitions) {
  using S = LearnState;
  const kiv_core::Command play = kiv_core::Play{}, stop = kiv_core::Stop{};
  // With nothing captured this leaves the state idle, yet it is announced, as the event list below
  // shows.
  service.acknowledge_learn();
  EXPECT_EQ(service.learn_state(), S::idle());
  service.start_learn(play);
  service.acknowledge_learn();  // listening stays listening
  EXPECT_EQ(service.learn_state(), (S{S::Listening{play}}));
  press(kPedalDown, 0ms);
  service.start_learn(stop);  // straight from captured to listening; the binding stays
  EXPECT_EQ(service.learn_state(), (S{S::Listening{stop}}));
  service.cancel_learn();
  EXPECT_EQ(service.learn_state(), S::idle());
  EXPECT_EQ(service.bindings(), (BindingMap{{kPedal, play}}));
  // In order: the acknowledgement while idle, the start, the acknowledgement while listening, the
  // capture with its mapping change, the second start and the cancel. Both acknowledgements count
  // although neither changed the state, so a listener must not take an event as proof of a change.
  EXPECT_EQ(
      drain_names(events),
      (std::vector<std::string>{"MidiLearnStateChanged", "MidiLearnStateChanged", "MidiLearnStateChanged",
                                "MidiLearnStateChanged", "ControllerMappingChanged", "MidiLearnStateChanged",
                                "MidiLearnStateChanged"}));
  EXPECT_EQ(S::idle().name(), "idle");
  EXPECT_EQ((S{S::Listening{play}}.name()), "listening");
  EXPECT_EQ((S{S::Captured{play, kPedal}}.name()), "captured");
}

TEST_F(Service, UnbindAnswersTheCommandAndAnnouncesOnlyARemoval) {
  bind(kPedal, kiv_core::Restart{});
  // A trigger that is not bound gives an empty answer and no event; a removal gives back the
  // command it had.
  EXPECT_EQ(service.unbind(MidiTrigger::note(0, 64)), std::nullopt);
  EXPECT_TRUE(drain_names(events).empty());
  EXPECT_EQ(service.unbind(kPedal), kiv_core::Command(kiv_core::Restart{}));
  EXPECT_EQ(drain_names(events), std::vector<std::string>{"ControllerMappingChanged"});
  EXPECT_TRUE(service.bindings().empty());
}

TEST_F(Service, ReplacingTheMapKeepsLearnPressTimesAndTheArmedPanic) {
  bind(kPedal, kiv_core::Panic{});
  service.set_confirm_panic(true);
  service.start_learn(kiv_core::Play{});
  service.replace_bindings({{kPedal, kiv_core::Panic{}}});
  EXPECT_EQ(service.learn_state(), (LearnState{LearnState::Listening{kiv_core::Play{}}}));
  // Without this the next press would be captured as the new trigger for Play instead of arming
  // the Panic.
  service.cancel_learn();
  press(kPedalDown, 0ms);
  // Swapped between the two presses. Had this disarmed the Panic, the press at 300 ms would only
  // arm it again and nothing would be dispatched.
  service.replace_bindings({{kPedal, kiv_core::Panic{}}});
  press(kPedalDown, 100ms);  // still a repeat
  press(kPedalDown, 300ms);  // still armed: fires
  EXPECT_EQ(dispatched(), 1u);
  EXPECT_TRUE(service.confirm_panic());
}

}  // namespace
}  // namespace kiv_controllers
