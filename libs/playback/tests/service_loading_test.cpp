// Opening songs: what a load brings into the service (rate, length, interface, warnings), the
// silent engine the service starts with, and the two reloads.
#include <gtest/gtest.h>

#include "core/null_audio_engine.hpp"
#include "playback/tests/playback_fixture.hpp"

namespace playback_testing {
namespace {

using Lines = std::vector<std::string>;

// No engine is attached to this service, so it runs on the NullAudioEngine it starts with.
// Playing, seeking and ticking must all work there without a device.
TEST_F(PlaybackTest, OnTheSilentEngineTheTransportRunsWithNoLengthAndNoInterface) {
  PlaybackService silent(bus, SelectionPolicy::AdvanceSelection);
  silent.attach_sources(project, project);
  ASSERT_TRUE(silent.select_setlist(library.main));
  ASSERT_TRUE(silent.play());
  silent.tick();
  ASSERT_TRUE(silent.seek(kiv_shared::Frames{96000}));
  silent.tick();
  // Positions read as place/length. The seek announces 96000 itself and the next tick repeats it,
  // because this engine does not move by itself. A length of 0 does not count as an end: the
  // transport is still playing at 96000.
  EXPECT_EQ(drain(),
            (Lines{"SetlistSelected main", "SongSelected alpha 0", "PreloadCompleted alpha",
                   "SongStarted alpha", "PlaybackPositionChanged alpha 0/0",
                   "PlaybackPositionChanged alpha 96000/0", "PlaybackPositionChanged alpha 96000/0"}));
  const auto snap = silent.snapshot();
  EXPECT_EQ(snap.sample_rate, 48000u);
  EXPECT_EQ(snap.duration.value, 0u);
  EXPECT_EQ(silent.device(), std::nullopt);
  EXPECT_TRUE(
      silent.debug_form().starts_with("PlaybackService { machine: PlaybackStateMachine { state: playing"));
  EXPECT_NE(silent.debug_form().find("audio: NullAudioEngine { playing: true, position: 96000 }"),
            std::string::npos);
}

TEST_F(PlaybackTest, TheInterfaceIsAnnouncedOnlyWhenItChanges) {
  engine->answer("alpha", loaded(480000, 48000, "pa"));
  engine->answer("bravo", loaded(441000, 44100, "pa"));
  auto nowhere = loaded(960000);
  // The answer built by loaded() names an interface unless it is cleared, so the reset makes
  // charlie open on none.
  nowhere.device.reset();
  engine->answer("charlie", nowhere);
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->next_song());
  ASSERT_TRUE(service->next_song());
  // Bravo changes the rate from 48000 to 44100 but stays on "pa", so nothing is announced for it.
  // Going from "pa" to none is a change and is announced.
  EXPECT_EQ(drain(),
            (Lines{"SetlistSelected main", "SongSelected alpha 0", "AudioDeviceChanged pa",
                   "PreloadCompleted alpha", "SongSelected bravo 1", "PreloadCompleted bravo",
                   "SongSelected charlie 2", "AudioDeviceChanged none", "PreloadCompleted charlie"}));
  EXPECT_EQ(service->device(), std::nullopt);
  EXPECT_EQ(log->with_message("song loaded").back().field("rate"), "48000");
}

// A warning does not fail the load. Each one becomes an EngineFault event of its own, in the order
// given, after the interface is announced and before PreloadCompleted.
TEST_F(PlaybackTest, EachLoadWarningIsAnnouncedBeforeTheSongIsReady) {
  auto warned = loaded(480000);
  warned.warnings = {"the band monitors have no output for the click", "the guide is not routed"};
  engine->answer("alpha", warned);
  ASSERT_TRUE(service->select_setlist(library.main));
  EXPECT_EQ(drain(), (Lines{"SetlistSelected main", "SongSelected alpha 0", "AudioDeviceChanged pa",
                            "EngineFault: the band monitors have no output for the click",
                            "EngineFault: the guide is not routed", "PreloadCompleted alpha"}));
}

TEST_F(PlaybackTest, TheLastLinePreparesNothingAfterIt) {
  ASSERT_TRUE(service->select_setlist(library.encore));
  // The encore holds charlie and then alpha, so opening charlie prepares alpha. Moving on still
  // sends a load for alpha, but no preload, as no line follows.
  EXPECT_EQ(engine->transport_calls(), (Lines{"load charlie", "preload alpha"}));
  engine->clear_calls();
  ASSERT_TRUE(service->next_song());
  EXPECT_EQ(engine->transport_calls(), Lines{"load alpha"});
}

// A routing change reopens the song: paused or playing, the transport keeps its place, and a song
// that played plays on from there.
class ReloadAudioTest : public PlaybackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReloadAudioTest, OpensTheSelectedSongAfreshWhereTheTransportWas) {
  const bool playing = GetParam();
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  play_on(4800);
  if (!playing) {
    ASSERT_TRUE(service->pause());
  }
  forget();
  ASSERT_TRUE(service->reload_audio());
  // The seek must come after the load, which opens the song afresh, and before the play, or the
  // start of the song would be heard. When paused, the list ends at the seek.
  Lines calls{"stop", "load alpha", "preload bravo", "seek 4800"};
  if (playing) calls.push_back("play");
  EXPECT_EQ(engine->transport_calls(), calls);
  EXPECT_EQ(service->context(), playing ? TransportContext::Playing : TransportContext::Paused);
  // The service and the engine each report a position, and both must be back at 4800.
  EXPECT_EQ(service->snapshot().position.value, 4800u);
  EXPECT_EQ(engine->position(), 4800u);
  EXPECT_EQ(engine->playing(), playing);
}

// The generator names the two runs by state instead of by index; the names must differ within the
// suite.
INSTANTIATE_TEST_SUITE_P(PausedOrPlaying, ReloadAudioTest, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Playing" : "Paused"; });

TEST_F(PlaybackTest, ReloadAudioWithNothingSelectedStillStopsAndForgetsTheSong) {
  ASSERT_TRUE(service->select_setlist(library.main));
  // The empty setlist leaves no song selected, although alpha was opened before it.
  ASSERT_TRUE(service->select_setlist(library.empty));
  engine->clear_calls();
  const auto result = service->reload_audio();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "no song is selected");
  // The stop is sent even though the call fails, so an error here does not mean that the engine
  // was left untouched.
  EXPECT_EQ(engine->transport_calls(), Lines{"stop"});
}

// With nothing loaded this succeeds and makes no engine call, whereas reload_audio() without a
// selection stops the engine and answers an error.
TEST_F(PlaybackTest, ReloadSongWithNothingLoadedDoesNothing) {
  ASSERT_TRUE(service->reload_song());
  EXPECT_EQ(engine->calls(), Lines{});
}

TEST_F(PlaybackTest, ReloadSongThatCannotResumeAnswersTheEnginesText) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  play_on(4800);
  // The failure is set up only after the first play has succeeded, so it hits the play that
  // resumes the song.
  engine->fail("play", engine_stopped());
  const auto result = service->reload_song();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "audio: the audio engine has stopped");
  // The failed resume does not lose the place: the engine still stands at 4800.
  EXPECT_EQ(engine->position(), 4800u);
}

}  // namespace
}  // namespace playback_testing
