/*
 * Exercises the path from incoming MIDI to the command sink, first by feeding MidiInput directly
 * and then through a hub that rescans a JACK server. Each test works on a Rig, whose service
 * dispatches into a recording sink and whose subscription is open before a hub starts. Commands
 * run on another thread than the test's, so the tests wait for a number of dispatches before they
 * read the sink. With JACK, a port's connection event is awaited before the port sends.
 */
#include "controllers/hub.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "controllers/tests/controller_testing.hpp"
#include "controllers/tests/jack_ports.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/jack_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace kiv_controllers {
namespace {

using namespace std::chrono_literals;
using controller_testing::Bytes;
using controller_testing::eventually;
using controller_testing::Footswitch;
using controller_testing::RecordingSink;
using controller_testing::wait_for_event;
namespace ev = kiv_events;

// The members are built in this order: the subscription needs the bus, and the service needs both
// the bus and the sink.
struct Rig {
  ev::EventBus bus{4096};
  ev::Subscription events = bus.subscribe();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ControllerService> service = std::make_shared<ControllerService>(bus, sink);
};

// ---- The hub's reach, before it has asked ------------------------------------------------------

TEST(MidiHub, HasNoReachBeforeItsFirstRescanNorWithoutAThread) {
  EXPECT_FALSE(MidiHub().reach());
  Rig rig;
  // With an hour between rescans the first one does not fall within the test, so reach() stays
  // empty although the thread is running.
  MidiHub hub = start_midi_hub(rig.service, rig.bus, {{MidiApi::Alsa, MidiApi::Jack}, std::chrono::hours(1)});
  ASSERT_TRUE(hub.running());
  EXPECT_FALSE(hub.reach());
  hub.stop();
  EXPECT_FALSE(hub.reach());
}

// ---- MidiInput, fed as the MIDI system's callback feeds it --------------------------------------

TEST(MidiInput, SystemMessagesNeverReachTheServiceAndPressesDo) {
  Rig rig;
  rig.service->replace_bindings({{MidiTrigger::note(0, 60), kiv_core::Play{}}});
  MidiInput input("fs", rig.service);
  // The first message holds the bytes of the bound note inside a system exclusive, and the empty
  // one has no status byte at all; just the last is a press.
  for (const Bytes& b : {Bytes{0xF0, 0x90, 60, 100, 0xF7}, Bytes{0xF8}, Bytes{}, Bytes{0x90, 60, 100}}) {
    std::vector<unsigned char> message(b.begin(), b.end());
    // Called with the arguments RtMidi gives its callbacks: a time stamp, the message and the user
    // pointer, which must be the MidiInput itself.
    MidiInput::rtmidi_callback(0.0, &message, &input);
  }
  ASSERT_TRUE(rig.sink->wait_for(1));
  EXPECT_EQ(rig.sink->seen()[0].source, kiv_core::CommandSource::midi("fs"));
}

TEST(MidiInput, ACommandThatThrowsIsLoggedOnceAndTheNextMessagesAreStillHandled) {
  teska_testing::ScopedCaptureLog log;
  Rig rig;
  // The sink calls this before it records, so a Stop that throws never shows up in seen().
  rig.sink->before = [](const kiv_core::Command& c, const kiv_core::CommandSource&) {
    if (std::holds_alternative<kiv_core::Stop>(c)) throw std::runtime_error("the transport fell over");
  };
  // Stop sits on two notes because a second press of the same one would fall to the repeat guard
  // and never reach the sink.
  rig.service->replace_bindings({{MidiTrigger::note(0, 1), kiv_core::Stop{}},
                                 {MidiTrigger::note(0, 2), kiv_core::Stop{}},
                                 {MidiTrigger::note(0, 3), kiv_core::Play{}}});
  MidiInput input("fs", rig.service);
  input.receive(Bytes{0x90, 1, 100});
  input.receive(Bytes{0x90, 2, 100});
  input.receive(Bytes{0x90, 3, 100});
  ASSERT_TRUE(rig.sink->wait_for(1));
  EXPECT_EQ(rig.sink->seen()[0].command, kiv_core::Command(kiv_core::Play{}));
  // Play was sent after both failures, so they are over once it has arrived. Two failures with the
  // same text leave one line.
  const auto lines = log->with_message("a MIDI message could not be handled");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("error"), "the transport fell over");
  EXPECT_EQ(lines[0].field("port"), "fs");
}

TEST(MidiInput, WhileACommandHoldsTheInputTheQueueKeepsWhatFitsAndCountsTheRest) {
  teska_testing::ScopedCaptureLog log;
  Rig rig;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // Holds the first command alone: `entered` tells the test that it is inside the sink and
  // `release` lets it go. A second set_value on the same promise would throw, hence the flag.
  rig.sink->before = [&, first = true](const kiv_core::Command&, const kiv_core::CommandSource&) mutable {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  };
  BindingMap map;
  // Binds all 16 × 128 = 2048 notes, so that each message of the flood can be a different switch
  // and the repeat guard drops none of them.
  for (std::uint8_t c = 0; c < 16; ++c)
    for (std::uint8_t n = 0; n < 128; ++n) map.emplace(MidiTrigger::note(c, n), kiv_core::Play{});
  rig.service->replace_bindings(map);
  MidiInput input("fs", rig.service);
  // Number i becomes channel i / 128 and note i % 128, so 1000 is note 104 on channel 7. Numbers
  // below 2048 give distinct switches.
  auto note = [](int i) {
    return Bytes{static_cast<std::uint8_t>(0x90 | (i / 128)), static_cast<std::uint8_t>(i % 128), 100};
  };
  input.receive(note(0));
  // Without this wait message 0 might still take up a place in the queue when the flood begins,
  // and the count of dropped messages would no longer be exact.
  entered.get_future().wait();
  // Message 0 is held in the sink and the queue is empty, so kQueue messages fit and the other 44
  // are dropped.
  const int more = static_cast<int>(MidiInput::kQueue) + 44;
  for (int i = 1; i <= more; ++i) input.receive(note(i));
  release.set_value();
  // The held command plus a full queue.
  ASSERT_TRUE(rig.sink->wait_for(1 + MidiInput::kQueue));
  // One more press after the flood still gets through.
  input.receive(note(1000));
  ASSERT_TRUE(rig.sink->wait_for(2 + MidiInput::kQueue));
  EXPECT_EQ(rig.sink->seen().size(), 2 + MidiInput::kQueue);
  const auto dropped =
      log->with_message("a controller sent more than could be handled; messages were dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("dropped"), "44");
}

// ---- The hub against the JACK dummy server ------------------------------------------------------

struct HubOnJack : ::testing::Test {
  Rig rig;
  // Declared after the rig, so it is destroyed first, while the bus and the service are still
  // there.
  MidiHub hub;

  // Called by the tests themselves, so that bindings and log capture can be in place before the
  // first rescan.
  void start() { hub = start_midi_hub(rig.service, rig.bus, {{MidiApi::Jack}, 50ms}); }
  std::optional<ev::ControllerConnected> connected(const std::string& port) {
    // Events read on the way to the match are consumed, so a later wait sees only what came after
    // it.
    auto found = wait_for_event(rig.events, [&](const ev::Event& e) {
      auto* c = std::get_if<ev::ControllerConnected>(&e);
      return c && c->port.value == port;
    });
    if (!found) return std::nullopt;
    return std::get<ev::ControllerConnected>(*found);
  }
  bool disconnected(const std::string& port) {
    return wait_for_event(rig.events,
                          [&](const ev::Event& e) {
                            auto* c = std::get_if<ev::ControllerDisconnected>(&e);
                            return c && c->port.value == port;
                          })
        .has_value();
  }
};

TEST_F(HubOnJack, AFootswitchIsConnectedItsPressesRunAndUnpluggedAndBackItWorksAgain) {
  teska_testing::ScopedCaptureLog log;
  rig.service->replace_bindings({{MidiTrigger::control_change(0, 64), kiv_core::NextSong{}},
                                 {MidiTrigger::control_change(0, 65), kiv_core::PreviousSong{}}});
  start();
  ASSERT_TRUE(hub.running());
  auto fs = std::make_unique<Footswitch>("teska-fs", "out");
  auto c = connected(fs->id());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "teska-fs:out");
  fs->send({0xF8});           // clock is filtered
  fs->send({0xB0, 64, 127});  // press
  fs->send({0xB0, 64, 0});    // release
  ASSERT_TRUE(rig.sink->wait_for(1));
  EXPECT_EQ(rig.sink->seen()[0],
            (controller_testing::Dispatched{kiv_core::NextSong{}, kiv_core::CommandSource::midi(fs->id())}));
  const auto line = log->with_message("controller connected");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line[0].field("port"), "teska-fs:out");

  fs->unplug();
  ASSERT_TRUE(disconnected("teska-fs:out"));
  // The new Footswitch is built before the assignment destroys the old one, so the old port has to
  // be unplugged first. Having waited for its loss, the test knows that the next connection event
  // belongs to the new port.
  fs = std::make_unique<Footswitch>("teska-fs", "out");
  ASSERT_TRUE(connected(fs->id()));
  fs->send({0xB0, 65, 127});  // another switch: the first may still be inside its repeat guard
  ASSERT_TRUE(rig.sink->wait_for(2));
  EXPECT_EQ(log->with_message("controller connected").size(), 2u);
}

TEST_F(HubOnJack, ACommandThatHangsOnOnePortNeverStopsTheOthersNorItsOwnPortAfterwards) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  rig.sink->before = [&, first = true](const kiv_core::Command& c, const kiv_core::CommandSource&) mutable {
    // Panic is tested before the flag is spent, so commands from the other port neither block nor
    // use up the one hold.
    if (!std::holds_alternative<kiv_core::Panic>(c) || !std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  };
  // Two-press Panic is off in a new service, so a single press of note 1 reaches the sink.
  rig.service->replace_bindings({{MidiTrigger::note(0, 1), kiv_core::Panic{}},
                                 {MidiTrigger::note(0, 2), kiv_core::Play{}},
                                 {MidiTrigger::note(0, 3), kiv_core::NextSong{}}});
  start();
  Footswitch a("teska-fs-a", "out"), b("teska-fs-b", "out");
  ASSERT_TRUE(connected(a.id()));
  ASSERT_TRUE(connected(b.id()));
  a.send({0x90, 1, 100});
  entered.get_future().wait();
  b.send({0x90, 3, 100});
  // The held Panic is not recorded yet, so the first entry has to be the other port's NextSong.
  ASSERT_TRUE(rig.sink->wait_for(1));
  EXPECT_EQ(rig.sink->seen()[0].command, kiv_core::Command(kiv_core::NextSong{}));
  a.send({0x90, 2, 100});  // waits behind the held command, not lost
  release.set_value();
  // The order is NextSong, then the released Panic, then Play, which had waited behind it on the
  // same port.
  ASSERT_TRUE(rig.sink->wait_for(3));
  EXPECT_EQ(rig.sink->seen()[2].command, kiv_core::Command(kiv_core::Play{}));
}

TEST_F(HubOnJack, FloodsAndMalformedMessagesOnOnePortLeaveTheOtherPortsAndTheRescansWorking) {
  rig.service->replace_bindings({{MidiTrigger::program_change(2, 7), kiv_core::Restart{}}});
  start();
  Footswitch flood("teska-flood", "out"), fs("teska-fs", "out");
  ASSERT_TRUE(connected(flood.id()));
  ASSERT_TRUE(connected(fs.id()));
  Bytes sysex(512, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  // Sends 200 of each of six kinds, none of which classifies as a press. In 3C 64 3E 64 (hex), for
  // instance, the first byte is read as a status and its upper half, 0x30, matches no case.
  for (int i = 0; i < 1200; ++i) {
    switch (i % 6) {
      case 0:
        flood.send(sysex);
        break;
      case 1:
        flood.send({0x90, 60});
        break;  // truncated
      case 2:
        flood.send({0x3C, 100, 0x3E, 100});
        break;  // running status without a status
      case 3:
        flood.send({0x90, 60, 0});
        break;  // a release
      case 4:
        flood.send({0xF0, 1, 2});
        break;  // sysex never ended
      default:
        flood.send({0xE0, 0, 64});
        break;
    }
  }
  // A JACK client that misses a cycle of the server (on a busy machine) loses that cycle's MIDI:
  // the press is sent again after a while until one gets through.
  bool handled = false;
  // Each wait of 3 s is far longer than the 250 ms repeat guard, so a press that is sent again is
  // not dropped as a repeat.
  for (int attempt = 0; attempt < 4 && !handled; ++attempt) {
    fs.send({0xC2, 7});
    handled = rig.sink->wait_for(1, 3s);
  }
  ASSERT_TRUE(handled);
  EXPECT_EQ(rig.sink->seen()[0].source, kiv_core::CommandSource::midi(fs.id()));
  // A port that appears after the flood is found only if the rescans still run.
  Footswitch late("teska-late", "out");
  ASSERT_TRUE(connected(late.id()));
}

TEST_F(HubOnJack, APortWhoseNameIsNotUtf8IsKeptAsTextAndWorks) {
  rig.service->replace_bindings({{MidiTrigger::note(0, 36), kiv_core::Stop{}}});
  start();
  Footswitch odd("teska-\xff\xfe", "out");
  // The bytes FF and FE are not valid UTF-8, and each becomes U+FFFD, which is EF BF BD. This text
  // is the port's identity in the event and in the command source alike.
  const std::string shown = "teska-\xEF\xBF\xBD\xEF\xBF\xBD:out";
  auto c = connected(shown);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, shown);
  // Velocity 1 is the lowest that counts as a press.
  odd.send({0x90, 36, 1});
  ASSERT_TRUE(rig.sink->wait_for(1));
  EXPECT_EQ(rig.sink->seen()[0].source, kiv_core::CommandSource::midi(shown));
}

using teska_testing::PrivateJackServer;

TEST_F(HubOnJack, AJackServerThatComesAndGoesAfterTheHubStartedIsToldAsPlatformListingsTellIt) {
  PrivateJackServer server;
  // Set before anything here asks JACK, so the listing and the hub both look for the private
  // server, which is not running yet.
  teska_testing::ScopedEnv only("JACK_DEFAULT_SERVER", server.name().c_str());
  // The error of a plain listing with no server is kept as the yardstick: the hub must report the
  // same one before the server starts and after it stops.
  const auto unreached = PlatformMidiBackend({MidiApi::Jack}).ports();
  ASSERT_FALSE(unreached.has_value());
  ASSERT_TRUE(std::holds_alternative<MidiError::NoSystem>(unreached.error().kind))
      << unreached.error().text();

  hub = start_midi_hub(rig.service, rig.bus, {{MidiApi::Jack}, 50ms});
  // reach() has two layers: the outer is empty until a rescan has answered, the inner holds
  // success or the error. Only an answer that is an error counts as failed.
  auto failed = [&] {
    auto reach = hub.reach();
    return reach && !reach->has_value();
  };
  ASSERT_TRUE(eventually(failed));
  EXPECT_EQ(hub.reach()->error(), unreached.error()) << hub.reach()->error().text();

  ASSERT_TRUE(server.start());
  // An optional holding a default expected means that the hub has asked and reached the system,
  // which an empty optional would not.
  ASSERT_TRUE(eventually([&] { return hub.reach() == std::optional(std::expected<void, MidiError>()); }))
      << server.log();

  // Gone again: told in the same words once the rescans have missed it three times.
  server.stop();
  ASSERT_TRUE(eventually(failed));
  EXPECT_EQ(hub.reach()->error(), unreached.error()) << hub.reach()->error().text();
  hub.stop();
  EXPECT_FALSE(hub.reach());
}

TEST_F(HubOnJack, StoppingTheHubClosesEveryConnectionWithoutAnnouncingIt) {
  teska_testing::ScopedCaptureLog log;
  start();
  Footswitch fs("teska-fs", "out");
  ASSERT_TRUE(connected(fs.id()));
  hub.stop();
  // The absence of an event can only be shown by waiting: 200 ms is four rescan intervals.
  EXPECT_FALSE(wait_for_event(
      rig.events, [](const ev::Event& e) { return std::holds_alternative<ev::ControllerDisconnected>(e); },
      200ms));
  EXPECT_TRUE(log->contains("MIDI hub started"));
  EXPECT_TRUE(log->contains("MIDI hub stopped"));
}

}  // namespace
}  // namespace kiv_controllers
