// An output stream that stops while its interface stays is reopened by the tick: at once, then
// after waits that double from 250 ms up to 5 s, telling the musician once. A pending reopening
// never starts the sound again behind the musician's back.
#include <gtest/gtest.h>

#include "playback/recovery.hpp"
#include "playback/tests/playback_fixture.hpp"

namespace playback_testing {
namespace {

using Lines = std::vector<std::string>;

const std::string kInUse =
    "EngineFault: the audio interface is being used by another application; TESKA will start playing again "
    "as "
    "soon as it is free";
const EngineError kBusy = engine_message("Device or resource busy");

// The outputs a song plays on, sounding.
const kiv_core::OpenOutput pa{"PA", AudioDeviceId{"pa"}, "PA interface", true};
const kiv_core::OpenOutput monitors{"Monitors", AudioDeviceId{"monitors"}, "In-ears", true};

// An output open but not (yet) sounding.
kiv_core::OpenOutput quiet(kiv_core::OpenOutput o) {
  o.sounding = false;
  return o;
}

class RecoveryTest : public PlaybackTest {
 public:
  void SetUp() override {
    PlaybackTest::SetUp();
    engine->answer("alpha", loaded(480000));
    ASSERT_TRUE(service->select_setlist(library.main));
    ASSERT_TRUE(service->play());
    play_on(9600);
    forget();
  }

  // The stream stops and the first attempt, in the same tick, fails.
  void stream_stops_and_stays_busy(int failed_attempts) {
    engine->fail_loads(failed_attempts, kBusy);
    engine->lose_stream();
    service->tick();
  }

  // The fixture's song from the start, playing on the PA and the monitors, with nothing told yet.
  void play_afresh_on_both() {
    TearDown();
    SetUp();
    engine->set_outputs({pa, monitors});
    service->tick();
    forget();
  }

  int load_attempts() { return static_cast<int>(std::ranges::count(engine->calls(), "load alpha")); }
};

TEST_F(RecoveryTest, ReopensAtOnceAndPutsThePlayHeadBackPlaying) {
  engine->lose_stream();
  service->tick();
  EXPECT_EQ(engine->transport_calls(), (Lines{"load alpha", "preload bravo", "seek 9600", "play"}));
  EXPECT_EQ(drain(), (Lines{"PreloadCompleted alpha", "PlaybackPositionChanged alpha 9600/480000",
                            "AudioStreamRecovered"}));
  EXPECT_TRUE(engine->playing());
  EXPECT_EQ(service->context(), TransportContext::Playing);
  EXPECT_TRUE(log->contains("the output stream stopped; reopening it"));
  EXPECT_TRUE(log->contains("the output stream is back"));
}

TEST_F(RecoveryTest, WaitsDoubleFrom250MillisecondsUpToFiveSecondsAndTheMusicianIsToldOnce) {
  const std::vector<std::chrono::milliseconds> waits{250ms, 500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms};
  stream_stops_and_stays_busy(static_cast<int>(waits.size()) + 1);
  EXPECT_EQ(load_attempts(), 1);
  EXPECT_EQ(drain(), Lines{kInUse});

  int attempts = 1;
  for (const auto wait : waits) {
    clock->advance(wait - 1ms);
    play_on(0);
    EXPECT_EQ(load_attempts(), attempts) << "too early, before the wait of " << wait.count() << " ms";
    clock->advance(1ms);
    play_on(0);
    EXPECT_EQ(load_attempts(), ++attempts) << "after the wait of " << wait.count() << " ms";
    // Waiting and failing ticks report no position and tell the musician nothing more.
    EXPECT_EQ(drain(), Lines{});
  }
  EXPECT_EQ(log->with_message("the output stream could not be reopened yet").size(), waits.size() + 1);

  // The interface is free again: the next attempt reopens the song where it was and plays on.
  engine->clear_calls();
  clock->advance(5000ms);
  service->tick();
  EXPECT_EQ(engine->transport_calls(), (Lines{"load alpha", "preload bravo", "seek 9600", "play"}));
  EXPECT_EQ(drain(), (Lines{"PreloadCompleted alpha", "PlaybackPositionChanged alpha 9600/480000",
                            "AudioStreamRecovered"}));
  clock->advance(10000ms);
  play_on(480);
  EXPECT_EQ(drain(), Lines{"PlaybackPositionChanged alpha 10080/480000"});
}

// A stream stopped because the sound server went away: the musician is told so, not that another
// program took the interface; while it is being reopened the server reads as reconnecting, and for
// a while after the outputs are back, as back.
TEST_F(RecoveryTest, ASoundServerThatWentAwayIsToldAsSuchThenAsBack) {
  using SoundServer = PlaybackService::SoundServer;
  EXPECT_EQ(service->sound_server(), SoundServer::Connected);
  engine->fail_loads(2, engine_message("the audio system could not be reached"));
  engine->lose_server();
  service->tick();
  EXPECT_EQ(drain(), Lines{"EngineFault: the sound server went away; TESKA is reconnecting"});
  EXPECT_EQ(service->sound_server(), SoundServer::Reconnecting);
  clock->advance(250ms);
  service->tick();
  EXPECT_EQ(drain(), Lines{}) << "told once";
  EXPECT_EQ(service->sound_server(), SoundServer::Reconnecting);

  clock->advance(500ms);
  service->tick();
  EXPECT_EQ(engine->transport_calls().back(), "play");
  EXPECT_EQ(drain(), (Lines{"PreloadCompleted alpha", "PlaybackPositionChanged alpha 9600/480000",
                            "AudioStreamRecovered"}));
  EXPECT_EQ(service->sound_server(), SoundServer::Back);
  clock->advance(kiv_playback::Recovery::kToldBack - 1ms);
  EXPECT_EQ(service->sound_server(), SoundServer::Back);
  clock->advance(1ms);
  EXPECT_EQ(service->sound_server(), SoundServer::Connected);

  // A stream that merely stopped is never the server's.
  stream_stops_and_stays_busy(1);
  EXPECT_EQ(drain(), Lines{kInUse});
  EXPECT_EQ(service->sound_server(), SoundServer::Connected);
}

// The same while the song is paused: once the outputs are open again the server answers, and that
// is what is told; nothing sounds, so it is not called back.
TEST_F(RecoveryTest, ASoundServerBackWhileTheSongIsPausedIsToldAnsweringNotBack) {
  using SoundServer = PlaybackService::SoundServer;
  ASSERT_TRUE(service->pause());
  engine->fail_loads(1, engine_message("the audio system could not be reached"));
  engine->lose_server();
  service->tick();
  EXPECT_EQ(service->sound_server(), SoundServer::Reconnecting);
  clock->advance(250ms);
  service->tick();
  EXPECT_EQ(std::ranges::count(drain(), "AudioStreamRecovered"), 1);
  EXPECT_FALSE(engine->playing());
  EXPECT_EQ(service->sound_server(), SoundServer::Answers);
  clock->advance(kiv_playback::Recovery::kToldBack);
  EXPECT_EQ(service->sound_server(), SoundServer::Connected);
}

// The outputs are back when they play again where they played, not when the song opened: until
// then the server still reads as reconnecting. An output that does not come back where it was is
// waited for a while only; one that finds the interface the routing names counts as back.
TEST_F(RecoveryTest, TheServerIsBackWhenEveryOutputPlaysAgainWhereItPlayed) {
  using SoundServer = PlaybackService::SoundServer;
  const kiv_core::RoutingNote missing{kiv_shared::Mix::Monitors,
                                      "The band monitors are routed to monitors, which is not connected"};
  struct Case {
    std::string name;
    std::vector<kiv_core::OpenOutput> reopened;  // as the song opens again
    std::vector<kiv_core::RoutingNote> routing;
    std::vector<kiv_core::OpenOutput> later;  // a tick after
    bool back_later;
  };
  const std::vector<Case> cases{
      {"silent at first", {quiet(pa), quiet(monitors)}, {}, {pa, monitors}, true},
      {"the monitors' interface listed late", {pa}, {missing}, {pa}, false},
      {"the monitors back on their own", {pa}, {missing}, {pa, monitors}, true},
      {"the PA on a stand-in", {{"PA", AudioDeviceId{"default"}, "Speakers", true}}, {missing}, {pa}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play_afresh_on_both();
    engine->lose_server();
    // The song opens again at once, on these outputs.
    engine->set_outputs(c.reopened, c.routing);
    service->tick();
    EXPECT_EQ(engine->transport_calls().back(), "play");
    EXPECT_EQ(service->sound_server(), SoundServer::Reconnecting);
    EXPECT_EQ(std::ranges::count(drain(), "AudioStreamRecovered"), 0);
    engine->set_outputs(c.later, c.later.size() == 2 ? std::vector<kiv_core::RoutingNote>{} : c.routing);
    service->tick();
    const auto events = drain();
    EXPECT_EQ(std::ranges::count(events, "AudioStreamRecovered"), c.back_later ? 1 : 0);
    EXPECT_EQ(service->sound_server(), c.back_later ? SoundServer::Back : SoundServer::Reconnecting);
    if (c.back_later) continue;
    clock->advance(kiv_playback::Recovery::kReturnWait);
    service->tick();
    EXPECT_EQ(std::ranges::count(drain(), "AudioStreamRecovered"), 1) << "waited for a while only";
    EXPECT_TRUE(log->contains("not every output plays again where it played; the routing says why"));
  }
}

// A sound server that stands still under the outputs keeps them open (they hold where their sound
// stopped): nothing is reopened and the server does not read as reconnecting. Once it runs again,
// what is told depends on what the musician was told meanwhile and on what is heard: after the
// status bar said the server does not answer, back once every output sounds while the song plays,
// or, while it does not, that the server answers again (no sound claimed), for a while; after a
// standstill too brief to be told, nothing.
TEST_F(RecoveryTest, ASoundServerThatStoodStillIsToldBackOnlyAfterItWasToldSilentAndOnlyOnceTheSongSounds) {
  using SoundServer = PlaybackService::SoundServer;
  struct Case {
    std::string name;
    bool told_silent;  // the status bar said the server does not answer
    bool paused;       // the musician paused while it stood still
    SoundServer told;  // once every output it waits for sounds
  };
  const std::vector<Case> cases{
      {"told, playing", true, false, SoundServer::Back},
      {"told, paused", true, true, SoundServer::Answers},
      {"too brief to be told", false, false, SoundServer::Connected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play_afresh_on_both();
    engine->clear_calls();

    engine->hold_on_server(true);
    engine->set_outputs({quiet(pa), quiet(monitors)});
    for (int tick = 0; tick < 3; ++tick) {
      clock->advance(1000ms);
      engine->set_server_silent(c.told_silent && tick > 0);
      service->tick();
      EXPECT_EQ(service->sound_server(), SoundServer::Connected) << "a server that stands still is not away";
    }
    EXPECT_TRUE(log->contains("the sound server stands still; the outputs wait for it where their sound stopped"));
    if (c.paused) {
      ASSERT_TRUE(service->pause());
    }
    forget();

    // Running again: the PA sounds first, then the monitors (while the song plays).
    engine->hold_on_server(false);
    engine->set_server_silent(false);
    if (!c.paused) {
      engine->set_outputs({pa, quiet(monitors)});
      service->tick();
      EXPECT_EQ(std::ranges::count(drain(), "AudioStreamRecovered"), 0);
      EXPECT_EQ(service->sound_server(), SoundServer::Connected) << "not back while an output is silent";
      engine->set_outputs({pa, monitors});
    }
    service->tick();
    EXPECT_EQ(std::ranges::count(drain(), "AudioStreamRecovered"), c.told == SoundServer::Connected ? 0 : 1);
    EXPECT_EQ(service->sound_server(), c.told);
    service->tick();
    EXPECT_EQ(std::ranges::count(drain(), "AudioStreamRecovered"), 0) << "told once";
    clock->advance(kiv_playback::Recovery::kToldBack);
    EXPECT_EQ(service->sound_server(), SoundServer::Connected);
    EXPECT_EQ(load_attempts(), 0) << "nothing was reopened";
  }
}

// While the sound server stays away the attempts to reopen are spaced; news of it (back, or an
// interface listed) is tried on at once.
TEST_F(RecoveryTest, NewsOfTheSoundServerIsTriedOnAtOnceWhateverTheWait) {
  engine->fail_loads(3, engine_message("the audio system could not be reached"));
  engine->lose_server();
  service->tick();
  EXPECT_EQ(load_attempts(), 1);
  clock->advance(100ms);
  service->tick();
  EXPECT_EQ(load_attempts(), 1) << "no news: the wait stands";
  engine->tell_server_news();
  service->tick();
  EXPECT_EQ(load_attempts(), 2) << "tried on the news at once";
  clock->advance(100ms);
  service->tick();
  EXPECT_EQ(load_attempts(), 2) << "the same news is not tried twice";
  engine->tell_server_news();
  service->tick();
  EXPECT_EQ(load_attempts(), 3);
  // The server answers, and its news is tried on: the song plays again where it was.
  engine->tell_server_news();
  service->tick();
  EXPECT_EQ(load_attempts(), 4);
  EXPECT_TRUE(engine->playing());
  EXPECT_EQ(service->sound_server(), PlaybackService::SoundServer::Back);
}

// The song plays on the interface of its first output, which moves with the interfaces listed.
TEST_F(RecoveryTest, TheInterfaceFollowsTheEnginesFirstOutput) {
  engine->set_outputs({{"PA", AudioDeviceId{"pa"}, "PA interface", true}});
  service->tick();
  EXPECT_EQ(drain(), Lines{"PlaybackPositionChanged alpha 9600/480000"});
  engine->set_outputs({{"PA", AudioDeviceId{"usb"}, "USB interface", true}});
  service->tick();
  EXPECT_EQ(drain(), (Lines{"AudioDeviceChanged usb", "PlaybackPositionChanged alpha 9600/480000"}));
  EXPECT_EQ(service->device(), AudioDeviceId{"usb"});
  // The monitors join on an interface of their own: the song's interfaces changed, the first not.
  engine->set_outputs({{"PA", AudioDeviceId{"usb"}, "USB interface", true},
                       {"Monitors", AudioDeviceId{"in-ears"}, "In-ears", false}});
  service->tick();
  EXPECT_EQ(drain(), (Lines{"AudioDeviceChanged usb", "PlaybackPositionChanged alpha 9600/480000"}));
  service->tick();
  EXPECT_EQ(drain(), Lines{"PlaybackPositionChanged alpha 9600/480000"}) << "told once";
}

TEST_F(RecoveryTest, AFailedPlayCountsAsAFailedAttempt) {
  engine->fail("play", engine_stopped());
  engine->lose_stream();
  service->tick();
  EXPECT_EQ(drain(), (Lines{"PreloadCompleted alpha", "PlaybackPositionChanged alpha 9600/480000", kInUse}));
  engine->heal("play");
  clock->advance(250ms);
  service->tick();
  EXPECT_TRUE(engine->playing());
  EXPECT_EQ(drain(), (Lines{"PreloadCompleted alpha", "PlaybackPositionChanged alpha 9600/480000",
                            "AudioStreamRecovered"}));
}

TEST_F(RecoveryTest, AnEngineThatLostItsPlaceIsPutBackWhereTheTransportWas) {
  engine->set_position(0);
  engine->lose_stream();
  service->tick();
  EXPECT_EQ(engine->transport_calls(), (Lines{"load alpha", "preload bravo", "seek 9600", "play"}));
}

TEST_F(RecoveryTest, PausedAtTheStartReopensWithoutSeekingOrPlaying) {
  ASSERT_TRUE(service->stop());
  ASSERT_TRUE(service->play());
  ASSERT_TRUE(service->pause());
  forget();
  engine->lose_stream();
  service->tick();
  EXPECT_EQ(engine->transport_calls(), (Lines{"load alpha", "preload bravo"}));
  EXPECT_EQ(drain(), (Lines{"PreloadCompleted alpha", "AudioStreamRecovered"}));
  EXPECT_EQ(service->context(), TransportContext::Paused);
}

TEST_F(RecoveryTest, NothingLoadedNothingToReopen) {
  PlaybackService bare(bus, SelectionPolicy::AdvanceSelection);
  bare.set_audio_engine(engine);
  bare.set_clock(clock);
  engine->lose_stream();
  bare.tick();
  EXPECT_EQ(engine->transport_calls(), Lines{});
  EXPECT_EQ(drain(), Lines{});
  EXPECT_FALSE(log->contains("the output stream stopped; reopening it"));
}

TEST_F(RecoveryTest, PlayPressedWhileItWaitsReopensTheSongAndTheNextTickOnlySaysItIsBack) {
  ASSERT_TRUE(service->pause());
  stream_stops_and_stays_busy(1);
  forget();
  ASSERT_TRUE(service->play());
  EXPECT_EQ(engine->transport_calls(), (Lines{"load alpha", "preload bravo", "play"}));
  engine->clear_calls();
  drain();
  service->tick();
  EXPECT_EQ(drain(), (Lines{"AudioStreamRecovered", "PlaybackPositionChanged alpha 0/480000"}));
  EXPECT_EQ(engine->transport_calls(), Lines{});
}

// Whatever the musician did while the reopening waited, the reopening follows it: it never plays
// a song the transport no longer plays, and panic or a lost interface call it off.
TEST_F(RecoveryTest, APendingReopeningFollowsWhatTheMusicianDidMeanwhile) {
  struct Case {
    std::string name;
    std::function<void(RecoveryTest&)> meanwhile;
    Lines engine_calls;  // at the next attempt
    bool playing;
    TransportContext context;
  };
  const std::vector<Case> cases{
      {"paused",
       [](auto& t) { ASSERT_TRUE(t.service->pause()); },
       {"load alpha", "preload bravo", "seek 9600"},
       false,
       TransportContext::Paused},
      {"stopped",
       [](auto& t) { ASSERT_TRUE(t.service->stop()); },
       {"load alpha", "preload bravo"},
       false,
       TransportContext::Idle},
      {"panicked", [](auto& t) { ASSERT_TRUE(t.service->panic()); }, {}, false, TransportContext::Idle},
      {"lost the interface",
       [](auto& t) {
         t.engine->lose_device("pa");
         t.service->tick();
       },
       {},
       false,
       TransportContext::Idle},
      {"carried on",
       [](auto&) {},
       {"load alpha", "preload bravo", "seek 9600", "play"},
       true,
       TransportContext::Playing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    stream_stops_and_stays_busy(1);
    c.meanwhile(*this);
    engine->clear_calls();
    for (int i = 0; i < 3; ++i) {
      clock->advance(5000ms);
      service->tick();
    }
    EXPECT_EQ(engine->transport_calls(), c.engine_calls);
    EXPECT_EQ(engine->playing(), c.playing);
    EXPECT_EQ(service->context(), c.context);
  }
}

TEST_F(RecoveryTest, APanicDuringAnAttemptKeepsTheSoundOff) {
  stream_stops_and_stays_busy(1);
  engine->on_next_load([this] { ASSERT_TRUE(service->panic()); });
  clock->advance(250ms);
  engine->clear_calls();
  service->tick();
  const auto calls = engine->transport_calls();
  EXPECT_EQ(calls, (Lines{"halt", "load alpha", "preload bravo"}));
  EXPECT_FALSE(engine->playing());
  EXPECT_EQ(service->context(), TransportContext::Idle);
  // Nothing is left pending.
  engine->clear_calls();
  clock->advance(5000ms);
  service->tick();
  EXPECT_EQ(engine->transport_calls(), Lines{});
}

TEST_F(RecoveryTest, AfterAPanicPlayReopensAndPlays) {
  stream_stops_and_stays_busy(1);
  ASSERT_TRUE(service->panic());
  engine->clear_calls();
  ASSERT_TRUE(service->play());
  EXPECT_EQ(engine->transport_calls(), (Lines{"load alpha", "preload bravo", "play"}));
  EXPECT_TRUE(engine->playing());
}

}  // namespace
}  // namespace playback_testing
