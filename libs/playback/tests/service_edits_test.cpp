// Bad input and edits under a running transport: unknown songs and setlists, a song whose files
// cannot be opened, a setlist emptied while playing, a song edited while loaded. Each gives its
// answer and leaves the transport usable.
#include <gtest/gtest.h>

#include "playback/tests/playback_fixture.hpp"

namespace playback_testing {
namespace {

using Lines = std::vector<std::string>;

// Edits go straight into the project, and the transport keeps working from the lines it already
// has until reselect_after_edit or song_edited tells it otherwise. The tests change the project in
// that gap, then compare the events drained, the calls the scripted engine wrote down and the
// service's snapshot.
class EditsTest : public PlaybackTest {
 public:
  void SetUp() override {
    PlaybackTest::SetUp();
    // Only alpha and bravo are scripted; charlie opens by the engine's default answer, with no
    // known length.
    engine->answer("alpha", loaded(480000));
    engine->answer("bravo", loaded(441000, 44100));
  }
  // The line ids of the main setlist, in order.
  std::vector<SetlistEntryId> main_lines() {
    // The ids are copied out while access holds the project, so callers get a list that later
    // edits cannot disturb.
    auto access = project->lock();
    std::vector<SetlistEntryId> ids;
    for (const auto& entry : access->project.setlists.at(library.main).entries) ids.push_back(entry.id);
    return ids;
  }
  // Takes a line out of the project without telling the transport. The ids are read afresh on each
  // call, so after a removal the same index names the line that moved up. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void remove_line(std::size_t at) {
    ASSERT_TRUE(project->remove_setlist_entry(library.main, main_lines().at(at)));
  }
};

TEST_F(EditsTest, ASongWhoseFilesCannotBeOpenedStaysSelectedAndIsTriedAgainAtPlay) {
  const auto missing = EngineError{EngineError::CannotPlay{"bravo.wav is missing"}};
  // This answer stands until it is replaced, so every later load of bravo fails too.
  engine->answer("bravo", std::unexpected(missing));
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  forget();

  // The move itself succeeds although the load fails; the failure is told only as an event.
  ASSERT_TRUE(service->next_song());
  EXPECT_EQ(
      drain(),
      (Lines{"PlaybackStopped alpha", "SongSelected bravo 1",
             "PreloadFailed bravo: audio: the audio interface cannot play this song: bravo.wav is missing"}));
  // The engine writes a load down before it looks up the answer, so the failed attempt is listed
  // as well.
  EXPECT_EQ(engine->transport_calls(), (Lines{"stop", "load bravo"}));
  EXPECT_EQ(service->snapshot().index, 1u);
  EXPECT_TRUE(log->contains("the selected song could not be opened"));

  engine->clear_calls();
  const auto played = service->play();
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().text(), "audio: the audio interface cannot play this song: bravo.wav is missing");
  // The load is tried once more and fails, so no "play" reaches the engine.
  EXPECT_EQ(engine->transport_calls(), Lines{"load bravo"});
  EXPECT_EQ(service->context(), TransportContext::Idle);

  // Not stuck: the musician moves on, and the file put back plays.
  ASSERT_TRUE(service->next_song());
  // Coming back to bravo succeeds while its load still fails; only the answer scripted next lets
  // play open it.
  ASSERT_TRUE(service->previous_song());
  engine->answer("bravo", loaded(441000, 44100));
  ASSERT_TRUE(service->play());
  EXPECT_EQ(service->context(), TransportContext::Playing);
}

TEST_F(EditsTest, ASongMissingFromTheLibraryIsNotInTheSetlistForTheTransport) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(project->remove_song(library.bravo));  // the transport has not been told yet
  drain();
  ASSERT_TRUE(service->next_song());
  EXPECT_EQ(drain(), (Lines{"SongSelected bravo 1", "PreloadFailed bravo: song " + library.bravo.to_string() +
                                                        " is not in the current setlist"}));
  // The hand-over of the edited lines then puts charlie on that line.
  ASSERT_TRUE(service->reselect_after_edit(library.main));
  EXPECT_EQ(drain(), (Lines{"SongSelected charlie 1", "PreloadCompleted charlie"}));
}

TEST_F(EditsTest, ASetlistEmptiedWhilePlayingIsRefusedUntilTheSongStops) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  play_on(4800);
  // Index 0 each time, because the remaining lines move up: alpha, bravo and charlie go in turn.
  for (int i = 0; i < 3; ++i) remove_line(0);
  forget();

  const auto refused = service->reselect_after_edit(library.main);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "resync_setlist is not valid while playing");
  EXPECT_EQ(drain(), Lines{});
  EXPECT_EQ(engine->transport_calls(), Lines{});
  play_on(4800);
  // The refusal disturbed nothing: 4800 frames before it and 4800 after make 9600, and the
  // transport still counts its three old lines.
  EXPECT_EQ(drain(), Lines{"PlaybackPositionChanged alpha 9600/480000"});
  EXPECT_EQ(service->snapshot().length, 3u);

  ASSERT_TRUE(service->stop());
  ASSERT_TRUE(service->reselect_after_edit(library.main));
  drain();
  const auto snap = service->snapshot();
  EXPECT_EQ(snap.length, 0u);
  EXPECT_EQ(snap.index, std::nullopt);
  EXPECT_EQ(snap.song, std::nullopt);
  const auto played = service->play();
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().text(), "no song is selected");
  // Another setlist still loads.
  ASSERT_TRUE(service->select_setlist(library.encore));
  EXPECT_EQ(service->snapshot().song, library.charlie);
}

// Here the edit is accepted during playback, because the playing song is still in the setlist.
// Bravo goes from index 1 to 0 with no load, stop or seek, so the sound is not interrupted.
TEST_F(EditsTest, ALineRemovedBeforeThePlayingSongOnlyMovesTheSelection) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->next_song());
  ASSERT_TRUE(service->play());
  remove_line(0);
  forget();
  ASSERT_TRUE(service->reselect_after_edit(library.main));
  EXPECT_EQ(drain(), Lines{"SongSelected bravo 0"});
  // The line after it is prepared again; the song plays on.
  EXPECT_EQ(engine->transport_calls(), Lines{"preload charlie"});
  EXPECT_EQ(service->context(), TransportContext::Playing);
}

// Unlike a playing song, a paused one may be replaced. Charlie moves up into index 1 and is
// loaded, which leaves the transport idle instead of paused; as the last line, it has no follower
// to preload.
TEST_F(EditsTest, ThePausedSongRemovedFromTheSetlistGivesWayToTheLineInItsPlace) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->next_song());
  ASSERT_TRUE(service->play());
  ASSERT_TRUE(service->pause());
  remove_line(1);
  forget();
  ASSERT_TRUE(service->reselect_after_edit(library.main));
  EXPECT_EQ(drain(), (Lines{"SongSelected charlie 1", "PreloadCompleted charlie"}));
  EXPECT_EQ(engine->transport_calls(), Lines{"load charlie"});
  EXPECT_EQ(service->context(), TransportContext::Idle);
}

TEST_F(EditsTest, EditingASetlistThatIsNotLoadedChangesNothing) {
  ASSERT_TRUE(service->select_setlist(library.encore));
  remove_line(0);
  forget();
  const auto before = service->snapshot();
  ASSERT_TRUE(service->reselect_after_edit(library.main));
  EXPECT_EQ(drain(), Lines{});
  // The full call list is checked here, so even a setter call would fail the test.
  EXPECT_EQ(engine->calls(), Lines{});
  EXPECT_EQ(service->snapshot(), before);
}

TEST_F(EditsTest, ASongEditedWhileLoadedIsReopenedWhereItWas) {
  struct Case {
    std::string name;
    std::function<void(EditsTest&)> arrange;
    Lines calls;
    TransportContext context;
  };
  // A load puts the engine at frame 0, not playing, so the seek to 24000 has to follow it and
  // "play" comes last. The paused case ends at the seek, and the stopped one has no position to
  // restore.
  const std::vector<Case> cases{
      {"playing",
       [](auto& t) {
         ASSERT_TRUE(t.service->play());
         t.play_on(24000);
       },
       {"load alpha", "preload bravo", "seek 24000", "play"},
       TransportContext::Playing},
      {"paused",
       [](auto& t) {
         ASSERT_TRUE(t.service->play());
         t.play_on(24000);
         ASSERT_TRUE(t.service->pause());
       },
       {"load alpha", "preload bravo", "seek 24000"},
       TransportContext::Paused},
      {"stopped", [](auto&) {}, {"load alpha", "preload bravo"}, TransportContext::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once for this test, so each case tears that down and
    // starts with a fresh project and engine.
    TearDown();
    SetUp();
    ASSERT_TRUE(service->select_setlist(library.main));
    c.arrange(*this);
    {
      auto access = project->lock();
      access->project.find_song(library.alpha)
          ->song.set_audio(TrackRole::Guide, rel("assets/alpha-guide.wav"));
    }
    engine->clear_calls();
    ASSERT_TRUE(service->song_edited(library.alpha));
    EXPECT_EQ(engine->transport_calls(), c.calls);
    // Preloads are kept in a separate list, so the last load is the reopened alpha, now with its
    // guide track.
    EXPECT_EQ(engine->loads().back().tracks.count(TrackRole::Guide), 1u);
    EXPECT_EQ(service->context(), c.context);
  }
}

// A song edited while the engine opens it (its files read through again, found shorter, say) was
// opened as it was before: once the opening ends it is opened again, as it is now.
TEST_F(EditsTest, ASongEditedWhileItIsOpenedIsOpenedAgainAsItIsNow) {
  ASSERT_TRUE(service->select_setlist(library.main));
  engine->clear_calls();
  // The hook runs after the request was built but before the engine records it. Had song_edited
  // loaded at once, its request would be listed first and the old one last, failing the checks
  // below. The engine drops the hook before running it, so the second load does not repeat the
  // edit.
  engine->on_next_load([this] {
    {
      auto access = project->lock();
      access->project.find_song(library.bravo)
          ->song.set_audio(TrackRole::Guide, rel("assets/bravo-guide.wav"));
    }
    ASSERT_TRUE(service->song_edited(library.bravo));
  });
  ASSERT_TRUE(service->select_song(library.bravo));
  const auto loads = engine->loads();
  ASSERT_GE(loads.size(), 2u);
  EXPECT_EQ(loads[loads.size() - 2].tracks.count(TrackRole::Guide), 0u) << "opened as it was";
  EXPECT_EQ(loads.back().tracks.count(TrackRole::Guide), 1u) << "then as it is";
  EXPECT_EQ(service->snapshot().song, library.bravo);
}

TEST_F(EditsTest, ASongEditedOnTheNextLineIsPreparedAgainAndOthersAreLeftAlone) {
  ASSERT_TRUE(service->select_setlist(library.main));
  engine->clear_calls();
  // Bravo is the line after the selected alpha, so only its preload is out of date. Charlie, two
  // lines on, and an id no song has both succeed without an engine call.
  ASSERT_TRUE(service->song_edited(library.bravo));
  EXPECT_EQ(engine->transport_calls(), Lines{"preload bravo"});
  engine->clear_calls();
  ASSERT_TRUE(service->song_edited(library.charlie));
  ASSERT_TRUE(service->song_edited(SongId::generate()));
  EXPECT_EQ(engine->calls(), Lines{});
}

// Reopening needs the song's line, which went with the song, so song_edited fails before it
// touches the playing engine. After the stop, the hand-over selects bravo, which moved up into
// alpha's place.
TEST_F(EditsTest, ALoadedSongRemovedFromTheLibraryCannotBeReopenedButPlaysOn) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  ASSERT_TRUE(project->remove_song(library.alpha));
  const auto reopened = service->song_edited(library.alpha);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().text(), "song " + library.alpha.to_string() + " is not in the current setlist");
  EXPECT_EQ(service->context(), TransportContext::Playing);
  // The musician can still stop and move on.
  ASSERT_TRUE(service->stop());
  ASSERT_TRUE(service->reselect_after_edit(library.main));
  EXPECT_EQ(service->snapshot().song, library.bravo);
}

}  // namespace
}  // namespace playback_testing
