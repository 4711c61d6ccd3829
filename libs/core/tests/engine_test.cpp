/*
 * Tests how the engine takes a command from dispatch to its effect: the transport state is checked
 * first, then the command goes to the transport, the panic sink, the device sink or the show mode
 * lock. Results are watched from three sides: the calls a fake transport records, the events on
 * the bus and the captured log. Further tests cover panic with a failing or postponed MIDI reset,
 * show mode, the idle loop and the idle sound. Events, calls and log lines pile up until they are
 * drained or cleared, so a test empties them before the step it wants to judge.
 */
#include "core/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/tests/fake_transport.hpp"
#include "tests/support/capture_log.hpp"

using namespace kiv_core;
using kiv_events::Event;
using kiv_shared::IdleLoop;
using kiv_shared::TransportContext;
namespace ev = kiv_events;

namespace {

// Counts the resets and gives back whatever answer the test has set.
class FakePanicSink final : public PanicSink {
 public:
  std::string debug_form() const override { return "FakePanicSink"; }
  std::expected<void, std::string> send_panic() override {
    ++sent;
    return answer;
  }
  int sent = 0;
  // A default std::expected<void, ...> holds success, so the reset works unless a test sets an
  // error.
  std::expected<void, std::string> answer;
};

// Writes each call down as one line of text, so a test can compare the calls and their arguments
// in order.
class FakeDeviceSink final : public DeviceSink {
 public:
  std::string debug_form() const override { return "FakeDeviceSink"; }
  void send_signal(kiv_shared::DeviceId device, kiv_shared::SignalId signal) override {
    calls.push_back("send_signal " + device.to_string() + " " + signal.to_string());
  }
  void send_next_signal(kiv_shared::DeviceId device) override {
    calls.push_back("send_next_signal " + device.to_string());
  }
  std::vector<std::string> calls;
};

const auto kSong = *kiv_shared::SongId::parse("11111111-1111-4111-8111-111111111111");
const auto kSetlist = *kiv_shared::SetlistId::parse("22222222-2222-4222-8222-222222222222");
const auto kDevice = *kiv_shared::DeviceId::parse("33333333-3333-4333-8333-333333333333");
const auto kSignal = *kiv_shared::SignalId::parse("44444444-4444-4444-8444-444444444444");

// One command of every kind.
std::vector<Command> every_command() {
  return {Play{},
          Pause{},
          Stop{},
          Restart{},
          PreviousSong{},
          NextSong{},
          SelectSong{kSong},
          SelectSongAt{3},
          SelectSetlist{kSetlist},
          ToggleClick{},
          ToggleGuide{},
          SetVolume{0.25f},
          SetTrackVolume{kiv_shared::TrackRole::Guide, 0.5f},
          SendDeviceSignal{kDevice, kSignal},
          NextDeviceSignal{kDevice},
          Panic{},
          ReloadAudio{},
          EnterShowMode{},
          ExitShowMode{}};
}

// The test keeps its own shared pointers to the transport, the lock and the sinks, so it can steer
// and inspect the same objects the engine uses.
class EngineTest : public testing::Test {
 protected:
  EngineTest() {
    // The sinks are attached after construction because the engine is built without them; the
    // tests named EngineWithoutSinks leave this step out.
    engine.set_panic_sink(panic_sink);
    engine.set_device_sink(device_sink);
  }

  // Drains the subscription, so a second call returns only newer events. Some tests call it just
  // to throw away what earlier steps published.
  std::vector<Event> published() {
    std::vector<Event> out;
    for (auto got = subscription.try_recv(); got; got = subscription.try_recv()) out.push_back(got->event);
    return out;
  }

  // Members are built from top to bottom and destroyed in reverse. The log capture therefore
  // outlives the engine, the bus exists before the subscription and the engine that use it, and
  // the subscription is in place before the first event.
  teska_testing::ScopedCaptureLog capture;
  ev::EventBus bus{256};
  ev::Subscription subscription = bus.subscribe();
  std::shared_ptr<teska_testing::FakeTransport> transport = std::make_shared<teska_testing::FakeTransport>();
  std::shared_ptr<Lockdown> lockdown = std::make_shared<Lockdown>();
  std::shared_ptr<FakePanicSink> panic_sink = std::make_shared<FakePanicSink>();
  std::shared_ptr<FakeDeviceSink> device_sink = std::make_shared<FakeDeviceSink>();
  Engine engine{bus, transport, lockdown, FeatureRegistry{}};
};

}  // namespace

// Every command in every transport state: refused exactly where the state forbids it, with its
// text, announced, and without touching the transport.
TEST_F(EngineTest, RefusesWhatTheTransportStateForbidsAndNothingElse) {
  // States the expected rule apart from the engine, by command name. Pause needs a playing
  // transport, Stop only has to find one that is not idle, and three commands that would disturb a
  // running song are refused while playing. A new command falls through to false and so is
  // expected to run in any state.
  auto forbidden = [](std::string_view name, TransportContext context) {
    if (name == "Pause") return context != TransportContext::Playing;
    if (name == "Stop") return context == TransportContext::Idle;
    if (name == "SelectSetlist" || name == "ReloadAudio" || name == "ExitShowMode")
      return context == TransportContext::Playing;
    return false;
  };
  int refusals = 0;
  for (auto context : kiv_shared::kTransportContexts) {
    for (const auto& command : every_command()) {
      const std::string name(command_name(command));
      SCOPED_TRACE(name + " while " + std::string(kiv_shared::transport_context_text(context)));
      transport->set_context(context);
      transport->clear_calls();
      capture->clear();
      // Called for its draining alone: events of the previous round would otherwise be counted in
      // this one. The calls and the log are cleared above for the same reason.
      published();

      auto result = engine.dispatch(command, CommandSource::midi("switch 1"));

      const std::string text =
          name + " is not available while " + std::string(transport_context_text(context));
      if (forbidden(name, context)) {
        ++refusals;
        EXPECT_EQ(result, (DispatchResult{DispatchResult::Refused{
                              CommandRefusal{CommandRefusal::NotAvailableWhile{name, context}}}}));
        // The outcome handed to callers carries the same text as the event and the log, so the
        // three cannot drift apart unnoticed.
        EXPECT_EQ(CommandOutcome::from(result), (CommandOutcome{false, text}));
        EXPECT_TRUE(transport->calls().empty());
        EXPECT_EQ(published(), (std::vector<Event>{ev::CommandRejected{name, text}}));
        // A refused command never gets as far as the dispatching line, which shows that the state
        // check comes before any work.
        EXPECT_FALSE(capture->contains("dispatching"));
        auto logged = capture->with_message("command refused");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, kiv_shared::log::Level::Warn);
        EXPECT_EQ(logged[0].field("command"), name);
        EXPECT_EQ(logged[0].field("reason"), text);
      } else {
        // Being accepted is what counts here; which call a command leads to is checked in the next
        // test.
        EXPECT_TRUE(result.accepted());
        EXPECT_FALSE(capture->contains("command refused"));
        auto logged = capture->with_message("dispatching");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].target, "kiv_core::engine");
        EXPECT_EQ(logged[0].field("command"), name);
        // Only the kind of the source is logged in this field; the label given with it, \"switch
        // 1\", is not part of it.
        EXPECT_EQ(logged[0].field("source"), "Midi");
        EXPECT_EQ(logged[0].field("context"), transport_context_text(context));
      }
    }
  }
  EXPECT_EQ(refusals, 3 + 1 + 3);  // Pause thrice, Stop once, the three not while playing
}

TEST_F(EngineTest, CarriesEachCommandOutOnTheTransportOrTheSinks) {
  // The last two fields default to no device call and no panic, so a row names them only where the
  // command reaches a sink.
  struct Case {
    Command command;
    std::vector<std::string> transport_calls;
    std::vector<std::string> device_calls = {};
    int panics = 0;
  };
  const std::string song = kSong.to_string(), setlist = kSetlist.to_string(), device = kDevice.to_string();
  // The table is ordered: the first ToggleClick finds the click on and turns it off, the second
  // finds it off and turns it on again. The toggle thus reads the current state from the transport
  // before it writes the opposite. Panic is the one row that reaches both the transport and the
  // panic sink. The two show mode commands are left to their own test.
  const std::vector<Case> cases{
      {Play{}, {"play"}},
      {Pause{}, {"pause"}},
      {Stop{}, {"stop"}},
      {Restart{}, {"restart"}},
      {PreviousSong{}, {"previous_song"}},
      {NextSong{}, {"next_song"}},
      {SelectSong{kSong}, {"select_song " + song}},
      {SelectSongAt{3}, {"select_song_at 3"}},
      {SetVolume{0.25f}, {"set_volume 0.25"}},
      {SetTrackVolume{kiv_shared::TrackRole::Guide, 0.5f}, {"set_track_volume guide 0.5"}},
      {ToggleClick{}, {"track_enabled click", "set_track_enabled click false"}},
      {ToggleClick{}, {"track_enabled click", "set_track_enabled click true"}},
      {ToggleGuide{}, {"track_enabled guide", "set_track_enabled guide false"}},
      {SendDeviceSignal{kDevice, kSignal}, {}, {"send_signal " + device + " " + kSignal.to_string()}},
      {NextDeviceSignal{kDevice}, {}, {"send_next_signal " + device}},
      {Panic{}, {"panic"}, {}, 1},
      {ReloadAudio{}, {"reload_audio"}},
      {SelectSetlist{kSetlist}, {"select_setlist " + setlist}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(command_name(c.command)));
    // Paused forbids only Pause; that one runs while playing.
    transport->set_context(std::holds_alternative<Pause>(c.command) ? TransportContext::Playing
                                                                    : TransportContext::Paused);
    // Cleared after the state is set and right before the dispatch, so the list holds only what
    // this command caused.
    transport->clear_calls();
    device_sink->calls.clear();
    panic_sink->sent = 0;
    EXPECT_TRUE(engine.dispatch(c.command, CommandSource::ui()).accepted());
    EXPECT_EQ(transport->calls(), c.transport_calls);
    EXPECT_EQ(device_sink->calls, c.device_calls);
    EXPECT_EQ(panic_sink->sent, c.panics);
  }
}

TEST_F(EngineTest, AFailedOperationAnswersFailedAndIsAnnouncedLikeARefusal) {
  // The failure stays in force for later calls of the same operation; the Play through the command
  // sink below fails on it again.
  transport->fail("play", TransportError{TransportError::NoSongSelected{}});
  auto result = engine.dispatch(Play{}, CommandSource::ui());
  // Failed is a different result from Refused: the state allowed the command, but the transport
  // could not carry it out. Listeners on the bus still see the same kind of event.
  EXPECT_EQ(result,
            (DispatchResult{DispatchResult::Failed{TransportError{TransportError::NoSongSelected{}}}}));
  EXPECT_EQ(CommandOutcome::from(result), (CommandOutcome{false, "no song is selected"}));
  EXPECT_EQ(published(), (std::vector<Event>{ev::CommandRejected{"Play", "no song is selected"}}));
  auto logged = capture->with_message("command refused");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("reason"), "no song is selected");
  // The command passed the state check, so unlike a refusal it leaves the dispatching line as well
  // as the refused one.
  EXPECT_TRUE(capture->contains("dispatching"));

  // The same through the command sink: a failure becomes a refusal carrying the error's text.
  EngineCommandSink sink(std::shared_ptr<Engine>(&engine, [](Engine*) {}));
  // The sink is given a shared pointer with an empty deleter, since the engine belongs to the
  // fixture and must not be deleted when the sink goes away.
  EXPECT_EQ(sink.dispatch(Play{}, CommandSource::midi("x")).error(),
            (CommandRefusal{CommandRefusal::Other{"no song is selected"}}));
  transport->set_context(TransportContext::Idle);
  EXPECT_EQ(sink.dispatch(Stop{}, CommandSource::midi("x")).error().text(),
            "Stop is not available while idle");
  // Going on to the next song is allowed while idle, and the failure set for play does not spread
  // to it.
  EXPECT_TRUE(sink.dispatch(NextSong{}, CommandSource::midi("x")).has_value());
}

TEST(EngineWithoutSinks, DeviceSignalsAreNotInThisBuildAndPanicStillStopsTheTransport) {
  ev::EventBus bus(16);
  auto sub = bus.subscribe();
  auto transport = std::make_shared<teska_testing::FakeTransport>();
  // Neither set_panic_sink nor set_device_sink is called on this engine.
  Engine engine(bus, transport, std::make_shared<Lockdown>(), FeatureRegistry{});

  const std::vector<std::pair<Command, std::string>> cases{
      {SendDeviceSignal{kDevice, kSignal}, "SendDeviceSignal is not available in this build"},
      {NextDeviceSignal{kDevice}, "NextDeviceSignal is not available in this build"},
  };
  for (const auto& [command, text] : cases) {
    auto result = engine.dispatch(command, CommandSource::internal());
    ASSERT_FALSE(result.accepted());
    EXPECT_EQ(result.reason(), text);
    // One event is taken per refusal, which leaves the queue empty for the panic check at the end.
    auto got = sub.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event, (Event{ev::CommandRejected{std::string(command_name(command)), text}}));
  }
  EXPECT_TRUE(engine.dispatch(Panic{}, CommandSource::ui()).accepted());
  // The list holds the panic alone, so the two refused device commands never reached the
  // transport.
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"panic"});
  // The first event is the panic itself: without a panic sink there is no reset and so no fault to
  // tell.
  EXPECT_EQ(sub.try_recv()->event, Event{ev::PanicTriggered{}});
}

// Panic has two halves, stopping the transport and resetting MIDI, and the failure of one must not
// keep the other from running.
TEST_F(EngineTest, AFailedMidiResetIsAFaultButPanicIsStillAccepted) {
  panic_sink->answer = std::unexpected(std::string("port A: could not open"));
  EXPECT_TRUE(engine.dispatch(Panic{}, CommandSource::ui()).accepted());
  // No worker was given to set_panic_sink, so the reset runs inside the dispatch and its fault is
  // published before the panic is announced.
  EXPECT_EQ(published(), (std::vector<Event>{ev::EngineFault{"MIDI reset failed: port A: could not open"},
                                             ev::PanicTriggered{}}));
  auto logged = capture->with_message("MIDI reset failed during panic");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("reason"), "port A: could not open");
  EXPECT_TRUE(capture->contains("panic requested"));

  // A transport that fails to stop: the reset still runs and the panic is still announced.
  panic_sink->answer = {};
  panic_sink->sent = 0;
  // The sink's answer is back to success, so what goes wrong in this part comes from the transport
  // alone.
  transport->fail("panic", TransportError{TransportError::Audio{"the audio engine has stopped"}});
  auto result = engine.dispatch(Panic{}, CommandSource::ui());
  // Here the command does fail, unlike with a failed reset: a transport that may still be playing
  // has to be told to the caller.
  EXPECT_EQ(result.reason(), "audio: the audio engine has stopped");
  EXPECT_EQ(panic_sink->sent, 1);
  // The panic is announced before the rejection, so a listener sees both the attempt and its
  // failure.
  EXPECT_EQ(published(),
            (std::vector<Event>{ev::PanicTriggered{},
                                ev::CommandRejected{"Panic", "audio: the audio engine has stopped"}}));
}

// The program hands the MIDI reset to a worker, since it waits on the MIDI system: the panic has
// stopped the transport and answered before the reset runs, and the reset's failure is told when it
// comes.
TEST_F(EngineTest, APanicAnswersBeforeItsMidiResetRunsWhereItIsHandedTo) {
  // Stands in for the worker: the reset is kept here and runs only when the test calls it.
  std::vector<std::function<void()>> handed;
  engine.set_panic_sink(panic_sink,
                        [&handed](std::function<void()> reset) { handed.push_back(std::move(reset)); });
  panic_sink->answer = std::unexpected(std::string("port A: could not open"));
  EXPECT_TRUE(engine.dispatch(Panic{}, CommandSource::ui()).accepted());
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"panic"});
  // Still zero after the dispatch has returned, which proves that the answer did not wait for the
  // reset.
  EXPECT_EQ(panic_sink->sent, 0);
  EXPECT_EQ(published(), std::vector<Event>{ev::PanicTriggered{}});
  ASSERT_EQ(handed.size(), 1u);
  // Running the kept job by hand lets its failure appear now, as an event of its own after the
  // panic was announced.
  handed.front()();
  EXPECT_EQ(panic_sink->sent, 1);
  EXPECT_EQ(published(), std::vector<Event>{ev::EngineFault{"MIDI reset failed: port A: could not open"}});
}

// A Stop that overtakes commands still waiting (or one under way) is carried out while the transport
// is still idle: a Play opening its song is no transport at rest. A Play carries the turn it was
// taken in to the transport.
TEST_F(EngineTest, AnOvertakingStopIsCarriedOutWhileIdleAndAPlayCarriesItsTurn) {
  // The first Stop comes without an order and is refused; the second differs only in overtaking,
  // so that flag alone lifts the idle rule.
  transport->set_context(TransportContext::Idle);
  EXPECT_EQ(engine.dispatch(Stop{}, CommandSource::ui()).reason(), "Stop is not available while idle");
  EXPECT_TRUE(engine.dispatch(Stop{}, CommandSource::ui(), Order{.taken = std::nullopt, .overtaking = true})
                  .accepted());
  EXPECT_TRUE(
      engine.dispatch(Play{}, CommandSource::ui(), Order{.taken = 7, .overtaking = false}).accepted());
  // The refused Stop left no call. Turn 7 arrives as play_taken 7, where a Play without a turn is
  // recorded as a plain play.
  EXPECT_EQ(transport->calls(), (std::vector<std::string>{"stop", "play_taken 7"}));
  // Cancelled before its turn: refused and told as every refusal is.
  published();
  // The first name is the cancelled command and the second the one that cancelled it. The call
  // publishes the refusal besides returning it, so a caller need not announce it again.
  EXPECT_EQ(engine.cancelled("NextSong", "Panic").text(), "NextSong was cancelled by Panic");
  EXPECT_EQ(published(),
            (std::vector<Event>{ev::CommandRejected{"NextSong", "NextSong was cancelled by Panic"}}));
}

TEST_F(EngineTest, ShowModeLocksEditsButNoCommand) {
  // Set beforehand so that entering show mode has a sound to pass on. The push this causes is
  // cleared at once, leaving only the one made by the switch.
  engine.set_idle_sound(std::filesystem::path("/lib/idle.wav"), 0.5f);
  transport->clear_calls();

  EXPECT_TRUE(engine.dispatch(EnterShowMode{}, CommandSource::recovery()).accepted());
  EXPECT_TRUE(engine.show_mode());
  EXPECT_EQ(published(), std::vector<Event>{ev::ShowModeEntered{}});
  // The sound and level are unchanged, but the transport is told again because the stage setting
  // goes with them.
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"set_idle_sound /lib/idle.wav 0.5 on stage"});
  auto changed = capture->with_message("show mode changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].field("show_mode"), "true");

  // Edits are refused through the shared lock; commands still run.
  EXPECT_EQ(lockdown->check("remove song").error().text(),
            "remove song is locked because Show Mode is active");
  // Play goes through although the lock is on: the lock guards edits of the show, not the commands
  // that run it.
  EXPECT_TRUE(engine.dispatch(Play{}, CommandSource::ui()).accepted());

  // Already on: accepted with no log, no event and no idle push.
  transport->clear_calls();
  // Log and events are emptied here so that the silence checked below covers the second switch
  // only.
  capture->clear();
  published();
  EXPECT_TRUE(engine.dispatch(EnterShowMode{}, CommandSource::ui()).accepted());
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(transport->calls().empty());
  EXPECT_FALSE(capture->contains("show mode changed"));

  // Leaving is refused while playing, and Show Mode stays on.
  transport->set_context(TransportContext::Playing);
  EXPECT_EQ(engine.dispatch(ExitShowMode{}, CommandSource::ui()).reason(),
            "ExitShowMode is not available while playing");
  // The refusal comes before the lock is touched, so a failed exit cannot leave edits open in the
  // middle of a song.
  EXPECT_TRUE(engine.show_mode());

  // Paused is enough to leave; only a playing transport holds show mode on.
  transport->set_context(TransportContext::Paused);
  EXPECT_TRUE(engine.dispatch(ExitShowMode{}, CommandSource::ui()).accepted());
  EXPECT_FALSE(engine.show_mode());
  EXPECT_TRUE(lockdown->check("remove song").has_value());
  EXPECT_EQ(
      published(),
      (std::vector<Event>{ev::CommandRejected{"ExitShowMode", "ExitShowMode is not available while playing"},
                          ev::ShowModeExited{}}));
  // Only the last call is looked at, since the list was last cleared before the refused exit.
  EXPECT_EQ(transport->calls().back(), "set_idle_sound /lib/idle.wav 0.5 backstage");
}

TEST_F(EngineTest, SetModeDispatchesOnlyAChange) {
  // The first three fields are the starting point and the wish, the other three what must come of
  // it.
  struct Case {
    bool locked;
    bool show;
    TransportContext context;
    std::optional<std::string> refusal;
    bool locked_after;
    std::vector<Event> events;
  };
  // Entering is allowed even while playing, whereas leaving is not. Where the wish matches the
  // present mode, the state plays no part: wishing show mode off while it is off succeeds during
  // playback, though a dispatched exit would be refused.
  const std::vector<Case> cases{
      {false, true, TransportContext::Playing, std::nullopt, true, {ev::ShowModeEntered{}}},
      {true, true, TransportContext::Idle, std::nullopt, true, {}},
      {false, false, TransportContext::Playing, std::nullopt, false, {}},
      {true, false, TransportContext::Idle, std::nullopt, false, {ev::ShowModeExited{}}},
      {true,
       false,
       TransportContext::Playing,
       "ExitShowMode is not available while playing",
       true,
       {ev::CommandRejected{"ExitShowMode", "ExitShowMode is not available while playing"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "locked " << c.locked << ", show " << c.show);
    // Sets the lock directly and not through a command, so the starting mode brings no event or
    // log line of its own.
    lockdown->swap(c.locked);
    transport->set_context(c.context);
    capture->clear();
    published();
    auto answer = engine.set_mode(c.show);
    if (c.refusal) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), *c.refusal);
    } else {
      EXPECT_TRUE(answer);
    }
    EXPECT_EQ(lockdown->is_locked(), c.locked_after);
    EXPECT_EQ(published(), c.events);
    // Nothing dispatched when the mode is already the wished one.
    EXPECT_EQ(capture->contains("dispatching"), c.locked != c.show && !c.refusal);
  }
}

TEST_F(EngineTest, PuttingTheIdleLoopUpCuesTheSetOrHoldsTheShow) {
  // The index counts from zero, so 0 is the first line of the setlist, and no index means that
  // nothing is selected.
  struct Case {
    std::string name;
    bool under_way;
    TransportContext context;
    std::optional<std::uint64_t> index;
    IdleLoop answer;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {"under way, idle on the first line",
       true,
       TransportContext::Idle,
       0,
       IdleLoop::Ready,
       {"set_idle_loop ready"}},
      {"under way, idle with nothing selected",
       true,
       TransportContext::Idle,
       std::nullopt,
       IdleLoop::Ready,
       {"set_idle_loop ready"}},
      {"under way, idle on line 2",
       true,
       TransportContext::Idle,
       2,
       IdleLoop::Held,
       {"panic", "set_idle_loop held"}},
      {"under way, playing the first line",
       true,
       TransportContext::Playing,
       0,
       IdleLoop::Held,
       {"panic", "set_idle_loop held"}},
      {"before the show, line 3",
       false,
       TransportContext::Idle,
       3,
       IdleLoop::Ready,
       {"select_song_at 0", "set_idle_loop ready"}},
      {"before the show, playing line 3",
       false,
       TransportContext::Playing,
       3,
       IdleLoop::Ready,
       {"select_song_at 0", "set_idle_loop ready"}},
      {"before the show, paused on the first line",
       false,
       TransportContext::Paused,
       0,
       IdleLoop::Ready,
       {"stop", "set_idle_loop ready"}},
      {"before the show, nothing selected",
       false,
       TransportContext::Finished,
       std::nullopt,
       IdleLoop::Ready,
       {"set_idle_loop ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->set_under_way(c.under_way);
    transport->set_context(c.context);
    transport->set_selection(c.index);
    transport->clear_calls();
    capture->clear();
    published();
    // The answer, the calls and the log are checked together because all three tell of the same
    // choice between held and ready.
    EXPECT_EQ(engine.set_idle(true), c.answer);
    EXPECT_EQ(transport->calls(), c.calls);
    auto put_up = capture->with_message("the idle loop was put up");
    ASSERT_EQ(put_up.size(), 1u);
    EXPECT_EQ(put_up[0].field("idle"), c.answer == IdleLoop::Held ? "held" : "ready for show");
    // A hold is a panic: announced as one.
    EXPECT_EQ(published(),
              c.answer == IdleLoop::Held ? std::vector<Event>{ev::PanicTriggered{}} : std::vector<Event>{});
  }

  transport->clear_calls();
  // Taking the loop down neither selects nor stops anything; the position reached before is left
  // as it is.
  EXPECT_EQ(engine.set_idle(false), IdleLoop::Down);
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"set_idle_loop down"});
  EXPECT_TRUE(capture->contains("the idle loop was taken down"));
}

// The loop is what the audience gets between songs, so a failed cue or stop is logged but must not
// keep it from going up.
TEST_F(EngineTest, TheIdleLoopGoesUpEvenWhenTheTransportFails) {
  transport->fail("select_song_at", TransportError{TransportError::PositionPastEnd{0, 0}});
  transport->fail("panic", TransportError{TransportError::Audio{"the audio engine has stopped"}});
  // A selection past the first line makes both halves of the test act: before the show it calls
  // for a cue, and under way it calls for a hold.
  transport->set_selection(4);

  // Ready although the cue failed: the answer tells which loop went up, not whether the song was
  // cued.
  EXPECT_EQ(engine.set_idle(true), IdleLoop::Ready);
  auto cue = capture->with_message("the first song could not be cued for the show");
  ASSERT_EQ(cue.size(), 1u);
  EXPECT_EQ(cue[0].field("error"), "position 0 is past the end of the setlist (0 songs)");

  transport->set_under_way(true);
  transport->clear_calls();
  EXPECT_EQ(engine.set_idle(true), IdleLoop::Held);
  // The hold follows the panic even though the panic returned an error.
  EXPECT_EQ(transport->calls(), (std::vector<std::string>{"panic", "set_idle_loop held"}));
  auto stop = capture->with_message("the show could not be stopped cleanly for the idle loop");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].field("error"), "audio: the audio engine has stopped");
}

TEST_F(EngineTest, TheIdleSoundReachesTheTransportOnlyWhenItChanges) {
  struct Step {
    std::optional<std::filesystem::path> file;
    float level;
    std::optional<std::string> pushed;  // none: the transport is not called
  };
  // The steps build on each other, as each is compared with the setting left by the one before. In
  // the second, the level is a different float from 1.0, but the gap is about 6e-8, below the
  // float epsilon of about 1.2e-7. The level 1.5 is sent as 1, which is a change only because 0.5
  // was in force.
  const std::vector<Step> steps{
      {std::nullopt, 1.0f, std::nullopt},          // the starting setting
      {std::nullopt, 1.0f - 5e-8f, std::nullopt},  // closer than the float epsilon
      {"/lib/assets/idle.wav", 1.0f, "set_idle_sound /lib/assets/idle.wav 1 backstage"},
      {"/lib//assets/idle.wav", 1.0f, std::nullopt},  // the same path, component by component
      {"/lib/assets/idle.wav", 0.5f, "set_idle_sound /lib/assets/idle.wav 0.5 backstage"},
      {"/lib/assets/other.wav", 0.5f, "set_idle_sound /lib/assets/other.wav 0.5 backstage"},
      {"/lib/assets/other.wav", 1.5f, "set_idle_sound /lib/assets/other.wav 1 backstage"},  // clamped
      {std::nullopt, 1.0f, "set_idle_sound none 1 backstage"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // The calls are cleared but the engine is kept, since its remembered setting is what the next
    // step is measured against.
    transport->clear_calls();
    engine.set_idle_sound(steps[i].file, steps[i].level);
    if (steps[i].pushed)
      EXPECT_EQ(transport->calls(), std::vector<std::string>{*steps[i].pushed});
    else
      EXPECT_TRUE(transport->calls().empty());
  }
}

// Two switches at the same moment: only the one that changes the flag announces it.
TEST_F(EngineTest, SimultaneousShowModeSwitchesAnnounceOnce) {
  // Several threads make it likely that two switches really overlap, where a separate read and
  // write of the flag could let both announce.
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each thread reports in and then waits until all eight have done so, so the dispatches
      // start close together and not one by one as the threads are created.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // The threads that come too late are accepted too; they find the mode already on and do
      // nothing more.
      EXPECT_TRUE(engine.dispatch(EnterShowMode{}, CommandSource::ui()).accepted());
    });
  }
  // The events, calls and log are read only after the last thread has ended, so no announcement
  // can still be on its way.
  for (auto& t : threads) t.join();
  EXPECT_EQ(published(), std::vector<Event>{ev::ShowModeEntered{}});
  // The idle sound is pushed by the one switch that changed the flag, just as the event and the
  // log line are.
  EXPECT_EQ(transport->idle_sounds().size(), 1u);
  EXPECT_EQ(capture->with_message("show mode changed").size(), 1u);
}
