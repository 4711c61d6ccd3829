// The supervision tick: faults, a lost interface, beats, positions, cues and the end of a song,
// each turned into state and events.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "playback/tests/playback_fixture.hpp"

namespace playback_testing {
namespace {

using Lines = std::vector<std::string>;

TEST_F(PlaybackTest, EveryEngineFaultIsAnnouncedInOrderEvenWhileIdle) {
  engine->raise_fault("the click file ended early");
  engine->raise_fault("an output fell behind");
  service->tick();
  EXPECT_EQ(drain(),
            (Lines{"EngineFault: the click file ended early", "EngineFault: an output fell behind"}));
  service->tick();
  EXPECT_EQ(drain(), Lines{});
}

TEST_F(PlaybackTest, ALostInterfaceStopsPlaybackAndForgetsTheDeviceAndTheSong) {
  struct Case {
    std::string name;
    std::function<void(PlaybackTest&)> arrange;
    Lines events;
  };
  const std::vector<Case> cases{
      {"paused",
       [](auto& t) {
         ASSERT_TRUE(t.service->play());
         t.play_on(4800);
         ASSERT_TRUE(t.service->pause());
       },
       {"AudioDeviceLost pa", "AudioDeviceChanged none", "PlaybackStopped alpha"}},
      {"playing",
       [](auto& t) {
         ASSERT_TRUE(t.service->play());
         t.play_on(4800);
       },
       {"AudioDeviceLost pa", "AudioDeviceChanged none", "PlaybackStopped alpha"}},
      {"idle", [](auto&) {}, {"AudioDeviceLost pa", "AudioDeviceChanged none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(service->select_setlist(library.main));
    c.arrange(*this);
    forget();
    engine->lose_device("pa");
    service->tick();
    EXPECT_EQ(drain(), c.events);
    EXPECT_EQ(engine->transport_calls(), Lines{"stop"});
    const auto snap = service->snapshot();
    EXPECT_EQ(snap.context, TransportContext::Idle);
    EXPECT_EQ(snap.position.value, 0u);
    EXPECT_EQ(service->device(), std::nullopt);
    const auto lines = log->with_message("the audio interface went away");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("device"), "pa");
    // Nothing is reopened by itself; the next play opens the song again.
    engine->clear_calls();
    service->tick();
    EXPECT_EQ(engine->transport_calls(), Lines{});
    ASSERT_TRUE(service->play());
    EXPECT_EQ(engine->transport_calls(), (Lines{"load alpha", "preload bravo", "play"}));
    log->clear();
  }
}

// The interface that went away listed again: the selected song opens (on it, as on an interface
// plugged in while stopped), says which interface it plays on, and waits for Play, which only plays.
// A song the musician opened meanwhile is left as it is.
TEST_F(PlaybackTest, AnInterfaceListedAgainOpensTheSelectedSongReadyToPlay) {
  struct Case {
    std::string name;
    std::function<void(PlaybackTest&)> while_gone;
    Lines calls_when_back;
    Lines events_when_back;
    Lines calls_at_play;
  };
  const std::vector<Case> cases{
      {"left as it stopped",
       [](auto&) {},
       {"load alpha", "preload bravo"},
       {"AudioDeviceChanged pa", "PreloadCompleted alpha"},
       {"play"}},
      {"played on what was left",
       [](auto& t) {
         ASSERT_TRUE(t.service->play());
         ASSERT_TRUE(t.service->pause());
       },
       {},
       {},
       {"play"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(service->select_setlist(library.main));
    ASSERT_TRUE(service->play());
    play_on(4800);
    engine->lose_device("pa");
    service->tick();
    c.while_gone(*this);
    forget();
    engine->clear_calls();

    engine->bring_back_device("pa");
    service->tick();
    EXPECT_EQ(engine->transport_calls(), c.calls_when_back);
    EXPECT_EQ(drain(), c.events_when_back);
    EXPECT_NE(service->snapshot().context, TransportContext::Playing) << "nothing starts by itself";
    service->tick();
    EXPECT_EQ(drain(), Lines{}) << "handed out once";
    engine->clear_calls();
    ASSERT_TRUE(service->play());
    EXPECT_EQ(engine->transport_calls(), c.calls_at_play);
  }
}

TEST_F(PlaybackTest, BeatsAreAnnouncedWhenTheCountMovesAndIsNotZero) {
  struct Step {
    std::uint64_t beats;
    float bpm;
    Lines events;
  };
  const std::vector<Step> steps{
      {0, 120.0f, {}},
      {1, 119.5f, {"MetronomeBeat 1 120"}},
      {1, 119.5f, {}},
      {2, 90.49f, {"MetronomeBeat 2 90"}},
      {0, 90.0f, {}},  // switched off: nothing, even though the count changed
      {2, -4.0f, {"MetronomeBeat 2 0"}},
      {3, std::numeric_limits<float>::quiet_NaN(), {"MetronomeBeat 3 0"}},
      {4, 1e12f, {"MetronomeBeat 4 4294967295"}},
  };
  for (const auto& step : steps) {
    engine->set_beats(step.beats, step.bpm);
    service->tick();
    EXPECT_EQ(drain(), step.events) << step.beats << " beats at " << step.bpm;
  }
}

TEST_F(PlaybackTest, PositionsAreReportedOnlyWhilePlaying) {
  ASSERT_TRUE(service->select_setlist(library.main));
  drain();
  play_on(4800);
  EXPECT_EQ(drain(), Lines{});
  ASSERT_TRUE(service->play());
  play_on(4800);
  play_on(4800);
  EXPECT_EQ(drain(), (Lines{"SongStarted alpha", "PlaybackPositionChanged alpha 4800/0",
                            "PlaybackPositionChanged alpha 9600/0"}));
  EXPECT_EQ(service->snapshot().position.value, 9600u);
}

// A file of the playing song rewritten under it: the change is told with the song, and the length
// the transport shows is what the song plays now, from the same tick on; no song open, nothing is
// told.
TEST_F(PlaybackTest, AFileChangedUnderThePlayingSongIsToldWithItAndItsLengthFollows) {
  engine->answer("alpha", loaded(480000));
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  play_on(192000);
  drain();
  kiv_shared::FileChange cut;
  cut.kind = kiv_shared::FileChange::Kind::Rewritten;
  cut.file = "alpha.wav";
  cut.rate = 48000;
  cut.at = Frames{211200};
  cut.lasts = Frames{336000};
  cut.song_lasts = Frames{336000};
  cut.playing = true;
  engine->change_file({kiv_shared::TrackRole::Backing, cut}, Frames{336000});
  play_on(1600);
  EXPECT_EQ(drain(), (Lines{"TrackFileChanged alpha backing alpha.wav rewritten at 211200 lasts 336000 song 336000 playing",
                            "PlaybackPositionChanged alpha 193600/336000"}));
  EXPECT_EQ(service->snapshot().duration.value, 336000u);
  const auto lines = log->with_message("a file of the song changed while it was open");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("change"), "rewritten");

  // With no song open (the interface went away), a late report is not pinned on any song.
  engine->lose_device("pa");
  service->tick();
  drain();
  engine->change_file({kiv_shared::TrackRole::Backing, cut}, std::nullopt);
  service->tick();
  EXPECT_EQ(drain(), Lines{});
}

// Reading the playing song's files through found one cut short: the engine is told, and the song is
// not opened again (that would break its sound); a song not playing is opened again as before.
TEST_F(PlaybackTest, WhatReadingThePlayingSongsFilesFoundIsFollowedInPlace) {
  engine->answer("alpha", loaded(480000));
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  play_on(9600);
  forget();
  ASSERT_TRUE(service->song_files_read(library.alpha));
  EXPECT_EQ(engine->transport_calls(), Lines{"follow_cut_short"});
  EXPECT_EQ(service->snapshot().context, TransportContext::Playing);

  ASSERT_TRUE(service->pause());
  forget();
  ASSERT_TRUE(service->song_files_read(library.alpha));
  EXPECT_EQ(engine->transport_calls().front(), "load alpha");
}

TEST_F(PlaybackTest, AnEndReportedWhileNotPlayingChangesNothing) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  ASSERT_TRUE(service->pause());
  drain();
  engine->play_out();
  service->tick();
  EXPECT_EQ(drain(), Lines{});
  EXPECT_EQ(service->snapshot().context, TransportContext::Paused);
  EXPECT_EQ(service->snapshot().index, 0u);
}

TEST_F(PlaybackTest, CuesAreAnnouncedAheadOfTheirPositionsByTheirLeadTimes) {
  engine->answer("alpha", loaded(480000));
  const auto mask = DeviceId::generate();
  const auto lights = DeviceId::generate();
  const auto glow = SignalId::generate();
  const auto flash = SignalId::generate();
  cue_lead->leads[glow] = 500ms;  // a slow device: half a second early
  add_cue(library.alpha, 9600, mask, glow, "glow at 0.2 s");
  add_cue(library.alpha, 96000, lights, flash, "flash at 2 s");
  add_cue(library.alpha, 120000, mask, glow, "glow at 2.5 s");
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  drain();

  // Its lead reaches before the start of the song: it fires on the first playing tick.
  play_on(1600);
  EXPECT_EQ(drain(),
            (Lines{"TimelineCueReached alpha glow at 0.2 s", "PlaybackPositionChanged alpha 1600/480000"}));
  // "glow at 2.5 s" is due at 96000 (2.5 s less 0.5 s); "flash at 2 s" has no lead and is due at
  // 96000 too. The window of a tick is [previous position, position): 96000 itself is not in it.
  for (std::uint64_t p = 1600; p + 1600 < 96000; p += 1600) play_on(1600);
  EXPECT_EQ(service->snapshot().position.value, 94400u);
  drain();
  play_on(1600);
  EXPECT_EQ(drain(), (Lines{"PlaybackPositionChanged alpha 96000/480000"}));
  play_on(1);
  EXPECT_EQ(drain(), (Lines{"TimelineCueReached alpha flash at 2 s", "TimelineCueReached alpha glow at 2.5 s",
                            "PlaybackPositionChanged alpha 96001/480000"}));
  for (int i = 0; i < 100; ++i) play_on(1600);
  for (const auto& line : drain()) EXPECT_FALSE(line.starts_with("TimelineCueReached")) << line;
}

TEST_F(PlaybackTest, PlayingFromTheMiddleTellsEachDeviceItsLastCueOnce) {
  const auto mask = DeviceId::generate();
  const auto lights = DeviceId::generate();
  const auto signal = SignalId::generate();
  add_cue(library.alpha, 1000, mask, signal, "mask 1");
  add_cue(library.alpha, 2000, lights, signal, "lights 1");
  add_cue(library.alpha, 3000, mask, signal, "mask 2");
  add_cue(library.alpha, 50000, lights, signal, "lights 2");
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play_from(library.alpha, kiv_shared::Frames{40000}));
  drain();
  service->tick();
  EXPECT_EQ(drain(), (Lines{"TimelineCueReached alpha mask 2", "TimelineCueReached alpha lights 1",
                            "PlaybackPositionChanged alpha 40000/0"}));
  play_on(12000);
  EXPECT_EQ(drain(), (Lines{"TimelineCueReached alpha lights 2", "PlaybackPositionChanged alpha 52000/0"}));
}


// While a song opens on the engine (which may wait on a hung sound server), the transport's lock is
// not held: the tick runs on, and a stop asked meanwhile stands (the play starts nothing).
TEST_F(PlaybackTest, APlayWhoseLoadWaitsNeitherHoldsTheTickNorOutlivesAStop) {
  ASSERT_TRUE(service->select_setlist(library.main));
  // A lost interface forgets the loaded song: the play opens it again.
  engine->lose_device("pa");
  service->tick();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  engine->on_next_load([&] {
    entered.set_value();
    released.wait();
  });
  std::jthread player([&] { (void)service->play(); });
  entered.get_future().wait();
  auto ticked = std::async(std::launch::async, [&] { service->tick(); });
  const bool tick_ran = ticked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(tick_ran) << "the tick waited for the load";
  ASSERT_TRUE(service->stop());
  engine->clear_calls();
  release.set_value();
  player.join();
  ticked.wait();
  for (const auto& call : engine->transport_calls()) EXPECT_NE(call, "play") << "the play outlived the stop";
  EXPECT_FALSE(engine->playing());
  EXPECT_EQ(service->context(), TransportContext::Idle);
}

// While playing, a position behind the last one reported (an estimate of the sound server, a change
// of speed) is reported as the last one; after a seek the play head may go back.
TEST_F(PlaybackTest, WhilePlayingThePositionOnlyMovesForwardUnlessASeekMovedIt) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  play_on(9600);
  drain();
  struct Step {
    const char* name;
    std::function<void(PlaybackTest&)> act;
    Lines events;
  };
  const Step steps[] = {
      {"behind", [](auto& t) { t.engine->set_position(9000); }, {"PlaybackPositionChanged alpha 9600/0"}},
      {"ahead", [](auto& t) { t.engine->set_position(9700); }, {"PlaybackPositionChanged alpha 9700/0"}},
      {"seek back", [](auto& t) { ASSERT_TRUE(t.service->seek(Frames{4800})); t.drain(); },
       {"PlaybackPositionChanged alpha 4800/0"}},
      {"after the seek", [](auto& t) { t.engine->set_position(4700); },
       {"PlaybackPositionChanged alpha 4800/0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(*this);
    service->tick();
    EXPECT_EQ(drain(), step.events);
  }
}

// Play after a pause resumes where the play head stands: a seek made while paused is where the
// readings are measured from, not where the song was last heard.
TEST_F(PlaybackTest, PlayAfterASeekWhilePausedFollowsThePlayHeadFromWhereTheSeekLeftIt) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  play_on(9600);
  ASSERT_TRUE(service->pause());
  ASSERT_TRUE(service->seek(Frames{2400}));
  service->tick();
  drain();
  ASSERT_TRUE(service->play());
  drain();
  engine->set_position(2300);
  service->tick();
  EXPECT_EQ(drain(), Lines{"PlaybackPositionChanged alpha 2400/0"});
  engine->set_position(2500);
  service->tick();
  EXPECT_EQ(drain(), Lines{"PlaybackPositionChanged alpha 2500/0"});
}

}  // namespace
}  // namespace playback_testing
