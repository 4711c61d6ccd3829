// A whole setlist played through the transport on the scripted engine: every step's events in
// order with their fields, and what the engine was asked to do.
#include <gtest/gtest.h>

#include "playback/tests/playback_fixture.hpp"

namespace playback_testing {
namespace {

using Lines = std::vector<std::string>;

class ShowTest : public PlaybackTest {
 public:
  void SetUp() override {
    PlaybackTest::SetUp();
    engine->answer("alpha", loaded(480000));
    engine->answer("bravo", loaded(441000, 44100));
    engine->answer("charlie", loaded(960000));
  }

  // The events and the engine's transport calls of one step, and then nothing left over.
  void expect_step(const Lines& events, const Lines& calls) {
    EXPECT_EQ(drain(), events);
    EXPECT_EQ(engine->transport_calls(), calls);
    engine->clear_calls();
  }
};

TEST_F(ShowTest, ThreeSongSetlistPlaysEndToEndWithEveryEventInOrder) {
  ASSERT_TRUE(service->select_setlist(library.main));
  expect_step(
      {"SetlistSelected main", "SongSelected alpha 0", "AudioDeviceChanged pa", "PreloadCompleted alpha"},
      {"load alpha", "preload bravo"});
  const auto first_load = engine->loads();
  ASSERT_FALSE(first_load.empty());
  EXPECT_EQ(first_load.back().tracks.at(TrackRole::Backing), "/library/Library/songs/alpha/assets/alpha.wav");
  EXPECT_EQ(first_load.back().tracks.at(TrackRole::Click),
            "/library/Library/songs/alpha/assets/alpha-click.wav");

  ASSERT_TRUE(service->play());
  expect_step({"SongStarted alpha"}, {"play"});
  play_on(1600);
  expect_step({"PlaybackPositionChanged alpha 1600/480000"}, {});

  ASSERT_TRUE(service->pause());
  expect_step({"PlaybackPaused alpha 1600"}, {"pause"});
  play_on(1600);  // paused: nothing moves and nothing is reported
  expect_step({}, {});
  ASSERT_TRUE(service->play());
  expect_step({"PlaybackResumed alpha 1600"}, {"play"});
  // Paused between two ticks, the play head stops where the sound is heard, not where the last
  // tick saw it.
  play_on(800);
  expect_step({"PlaybackPositionChanged alpha 2400/480000"}, {});
  engine->advance(400);
  ASSERT_TRUE(service->pause());
  expect_step({"PlaybackPaused alpha 2800"}, {"pause"});
  ASSERT_TRUE(service->play());
  expect_step({"PlaybackResumed alpha 2800"}, {"play"});

  ASSERT_TRUE(service->seek(kiv_shared::Frames{240000}));
  expect_step({"PlaybackPositionChanged alpha 240000/480000"}, {"seek 240000"});
  ASSERT_TRUE(service->seek(kiv_shared::Frames{900000}));
  expect_step({"PlaybackPositionChanged alpha 480000/480000"}, {"seek 480000"});
  ASSERT_TRUE(service->restart());
  expect_step({"SongStarted alpha"}, {"stop", "play"});
  EXPECT_EQ(service->snapshot().position.value, 0u);

  ASSERT_TRUE(service->next_song());
  expect_step({"PlaybackStopped alpha", "SongSelected bravo 1", "PreloadCompleted bravo"},
              {"stop", "load bravo", "preload charlie"});
  auto snap = service->snapshot();
  EXPECT_EQ(snap.context, TransportContext::Idle);
  EXPECT_EQ(snap.index, 1u);
  EXPECT_EQ(snap.duration.value, 441000u);
  EXPECT_EQ(snap.sample_rate, 44100u);

  ASSERT_TRUE(service->play());
  expect_step({"SongStarted bravo"}, {"play"});
  ASSERT_TRUE(service->previous_song());
  expect_step({"PlaybackStopped bravo", "SongSelected alpha 0", "PreloadCompleted alpha"},
              {"stop", "load alpha", "preload bravo"});

  ASSERT_TRUE(service->play_from(library.alpha, kiv_shared::Frames{96000}));
  expect_step({"SongStarted alpha", "PlaybackPositionChanged alpha 96000/480000"}, {"seek 96000", "play"});

  // The song plays out: the selection moves on and the next song is opened, ready to play.
  engine->play_out();
  service->tick();
  expect_step(
      {"SongFinished alpha", "PlaybackStopped alpha", "SongSelected bravo 1", "PreloadCompleted bravo"},
      {"load bravo", "preload charlie"});
  snap = service->snapshot();
  EXPECT_EQ(snap.context, TransportContext::Finished);
  EXPECT_EQ(snap.index, 1u);
  EXPECT_EQ(snap.position.value, 0u);
  EXPECT_EQ(snap.duration.value, 441000u);

  ASSERT_TRUE(service->play());
  expect_step({"SongStarted bravo"}, {"play"});
  play_on(44100);
  expect_step({"PlaybackPositionChanged bravo 44100/441000"}, {});
  engine->play_out();
  service->tick();
  expect_step(
      {"SongFinished bravo", "PlaybackStopped bravo", "SongSelected charlie 2", "PreloadCompleted charlie"},
      {"load charlie"});

  ASSERT_TRUE(service->play());
  engine->play_out();
  service->tick();
  // The last line: the selection stays on it, at its end.
  expect_step(
      {"SongStarted charlie", "SongFinished charlie", "PlaybackStopped charlie", "PreloadCompleted charlie"},
      {"play", "load charlie"});
  snap = service->snapshot();
  EXPECT_EQ(snap.context, TransportContext::Finished);
  EXPECT_EQ(snap.index, 2u);
  EXPECT_EQ(snap.position.value, 960000u);
}

TEST_F(ShowTest, KeepSelectionPolicyOpensTheFinishedSongAgain) {
  service = std::make_unique<PlaybackService>(bus, SelectionPolicy::KeepSelection);
  service->attach_sources(project, project);
  service->set_audio_engine(engine);
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  forget();
  engine->play_out();
  service->tick();
  expect_step({"SongFinished alpha", "PlaybackStopped alpha", "PreloadCompleted alpha"},
              {"load alpha", "preload bravo"});
  EXPECT_EQ(service->snapshot().index, 0u);
}

TEST_F(ShowTest, PlayWhilePlayingDoesNothing) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  forget();
  ASSERT_TRUE(service->play());
  expect_step({}, {});
}

TEST_F(ShowTest, PlayFromWhilePlayingMovesThePlayHeadWithoutStartingAgain) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  forget();
  ASSERT_TRUE(service->play_from(library.alpha, kiv_shared::Frames{600000}));
  expect_step({"PlaybackPositionChanged alpha 480000/480000"}, {"seek 480000"});
  EXPECT_EQ(service->snapshot().context, TransportContext::Playing);
}

TEST_F(ShowTest, ASongHeldAtAPositionWaitsPausedThereAndPlayCarriesOnFromIt) {
  ASSERT_TRUE(service->select_setlist(library.main));
  forget();
  ASSERT_TRUE(service->hold_at(kiv_shared::Frames{96000}));
  expect_step({"PlaybackPaused alpha 96000"}, {"seek 96000"});
  auto snap = service->snapshot();
  EXPECT_EQ(snap.context, TransportContext::Paused);
  EXPECT_EQ(snap.position.value, 96000u);
  // Play resumes there; from a stop it would have started at the top.
  ASSERT_TRUE(service->play());
  expect_step({"PlaybackResumed alpha 96000"}, {"play"});
  EXPECT_EQ(service->snapshot().position.value, 96000u);
}

TEST_F(ShowTest, HoldingIsRefusedWhilePlayingAndWithoutASongAndAPositionPastTheEndLandsOnIt) {
  EXPECT_FALSE(service->hold_at(kiv_shared::Frames{10}));
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  forget();
  EXPECT_FALSE(service->hold_at(kiv_shared::Frames{10}));
  expect_step({}, {});
  ASSERT_TRUE(service->stop());
  forget();
  ASSERT_TRUE(service->hold_at(kiv_shared::Frames{9000000}));
  expect_step({"PlaybackPaused alpha 480000"}, {"seek 480000"});
}

TEST_F(ShowTest, NextOntoAnotherLineOfTheSameSongReopensItWithoutAStop) {
  // A setlist that holds one song twice: moving on stops and reopens it, with no stop event.
  const auto twice = project->create_setlist("twice");
  ASSERT_TRUE(twice);
  ASSERT_TRUE(project->add_to_setlist(*twice, library.alpha));
  ASSERT_TRUE(project->add_to_setlist(*twice, library.alpha));
  name(*twice, "twice");
  ASSERT_TRUE(service->select_setlist(*twice));
  ASSERT_TRUE(service->play());
  forget();
  ASSERT_TRUE(service->next_song());
  expect_step({"SongSelected alpha 1", "PreloadCompleted alpha"}, {"stop", "load alpha"});
}

TEST_F(ShowTest, StopKeepsTheLengthAndRewinds) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  play_on(4800);
  forget();
  ASSERT_TRUE(service->stop());
  expect_step({"PlaybackStopped alpha"}, {"stop"});
  const auto snap = service->snapshot();
  EXPECT_EQ(snap.context, TransportContext::Idle);
  EXPECT_EQ(snap.position.value, 0u);
  EXPECT_EQ(snap.duration.value, 480000u);
  // From idle, stop still tells the engine but announces nothing.
  ASSERT_TRUE(service->stop());
  expect_step({}, {"stop"});
}

TEST_F(ShowTest, RestartWhilePausedGoesBackToTheStartSilently) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  play_on(4800);
  ASSERT_TRUE(service->pause());
  forget();
  ASSERT_TRUE(service->restart());
  expect_step({}, {"stop"});
  EXPECT_EQ(service->context(), TransportContext::Idle);
  ASSERT_TRUE(service->play());
  expect_step({"SongStarted alpha"}, {"play"});
}

}  // namespace
}  // namespace playback_testing
