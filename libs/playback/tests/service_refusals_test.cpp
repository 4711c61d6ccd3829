// Every refusal of the transport answers its text for the context, and changes nothing: no event,
// the same snapshot.
#include <gtest/gtest.h>

#include <functional>

#include "playback/tests/playback_fixture.hpp"

namespace playback_testing {
namespace {

using kiv_core::TransportResult;

struct Refusal {
  std::string name;
  std::function<void(PlaybackTest&)> arrange;
  std::function<TransportResult(PlaybackTest&)> act;
  // The text; "{alpha}" and "{nowhere}" stand for those songs' ids.
  std::string text;
};

void main_setlist(PlaybackTest& t) {
  ASSERT_TRUE(t.service->select_setlist(t.library.main));
}
void playing(PlaybackTest& t) {
  main_setlist(t);
  ASSERT_TRUE(t.service->play());
}
void paused(PlaybackTest& t) {
  playing(t);
  ASSERT_TRUE(t.service->pause());
}
void finished(PlaybackTest& t) {
  playing(t);
  t.engine->play_out();
  t.service->tick();
}
void nothing(PlaybackTest&) {}

const SongId kNowhere = SongId::generate();

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases{
      {"PlayWithNoSetlist", nothing, [](auto& t) { return t.service->play(); }, "no song is selected"},
      {"PauseWithNoSetlist", nothing, [](auto& t) { return t.service->pause(); }, "no song is selected"},
      {"PauseWhileIdle", main_setlist, [](auto& t) { return t.service->pause(); },
       "pause is not valid while idle"},
      {"PauseWhilePaused", paused, [](auto& t) { return t.service->pause(); },
       "pause is not valid while paused"},
      {"PauseWhileFinished", finished, [](auto& t) { return t.service->pause(); },
       "pause is not valid while finished"},
      {"RestartWithNoSetlist", nothing, [](auto& t) { return t.service->restart(); }, "no song is selected"},
      {"NextWithNoSetlist", nothing, [](auto& t) { return t.service->next_song(); }, "no song is selected"},
      {"PreviousWithNoSetlist", nothing, [](auto& t) { return t.service->previous_song(); },
       "no song is selected"},
      {"PreviousOnTheFirstLine", playing, [](auto& t) { return t.service->previous_song(); },
       "position 0 is past the end of the setlist (3 songs)"},
      {"NextOnTheLastLine",
       [](auto& t) {
         main_setlist(t);
         ASSERT_TRUE(t.service->select_song_at(2));
       },
       [](auto& t) { return t.service->next_song(); }, "position 3 is past the end of the setlist (3 songs)"},
      {"SelectALinePastTheEnd", main_setlist, [](auto& t) { return t.service->select_song_at(7); },
       "position 7 is past the end of the setlist (3 songs)"},
      {"SelectALineOfAnEmptySetlist",
       [](auto& t) { ASSERT_TRUE(t.service->select_setlist(t.library.empty)); },
       [](auto& t) { return t.service->select_song_at(0); },
       "position 0 is past the end of the setlist (0 songs)"},
      {"SelectASongNotInTheSetlist", main_setlist, [](auto& t) { return t.service->select_song(kNowhere); },
       "song {nowhere} is not in the current setlist"},
      {"SelectASongWithNoSetlist", nothing, [](auto& t) { return t.service->select_song(t.library.alpha); },
       "song {alpha} is not in the current setlist"},
      {"SelectAnUnknownSetlist", main_setlist,
       [](auto& t) { return t.service->select_setlist(SetlistId::generate()); }, "no setlist is loaded"},
      {"SelectASetlistWhilePlaying", playing,
       [](auto& t) { return t.service->select_setlist(t.library.encore); },
       "load_setlist is not valid while playing"},
      {"SwitchTheBackingOffWhileIdle", nothing,
       [](auto& t) { return t.service->set_track_enabled(TrackRole::Backing, false); },
       "set_track_enabled is not valid while idle"},
      {"SwitchTheBackingOnWhilePlaying", playing,
       [](auto& t) { return t.service->set_track_enabled(TrackRole::Backing, true); },
       "set_track_enabled is not valid while playing"},
      {"PlayFromAnotherSong", main_setlist,
       [](auto& t) { return t.service->play_from(t.library.bravo, kiv_shared::Frames{10}); },
       "song {bravo} is not in the current setlist"},
      {"PlayFromWithNoSetlist", nothing,
       [](auto& t) { return t.service->play_from(t.library.alpha, kiv_shared::Frames{10}); },
       "no song is selected"},
      {"PlayASongWithoutAudio", [](auto& t) { ASSERT_TRUE(t.service->select_setlist(t.library.silent)); },
       [](auto& t) { return t.service->play(); }, "audio: this song has no audio files"},
      {"PlayOnAStoppedEngine",
       [](auto& t) {
         main_setlist(t);
         t.engine->fail("play", engine_stopped());
       },
       [](auto& t) { return t.service->play(); }, "audio: the audio engine has stopped"},
      {"PlayWithNoInterface",
       [](auto& t) {
         t.engine->fail_loads(2, EngineError{EngineError::NoInterface{}});
         main_setlist(t);
       },
       [](auto& t) { return t.service->play(); }, "audio: no audio interface is connected"},
      {"PlayASongTheInterfaceCannotPlay",
       [](auto& t) {
         t.engine->fail_loads(2, EngineError{EngineError::CannotPlay{"it needs 8 outputs"}});
         main_setlist(t);
       },
       [](auto& t) { return t.service->play(); },
       "audio: the audio interface cannot play this song: it needs 8 outputs"},
      {"SeekOnAStoppedEngine",
       [](auto& t) {
         playing(t);
         t.engine->fail("seek", engine_stopped());
       },
       [](auto& t) { return t.service->seek(kiv_shared::Frames{100}); },
       "audio: the audio engine has stopped"},
      {"ReloadAudioWithNoSetlist", nothing, [](auto& t) { return t.service->reload_audio(); },
       "no song is selected"},
      {"RemoveThePlayingSongFromTheSetlist",
       [](auto& t) {
         playing(t);
         ASSERT_TRUE(t.project->remove_song(t.library.alpha));
       },
       [](auto& t) { return t.service->reselect_after_edit(t.library.main); },
       "resync_setlist is not valid while playing"},
      {"EditADeletedSetlist",
       [](auto& t) {
         main_setlist(t);
         ASSERT_TRUE(t.project->delete_setlist(t.library.main));
       },
       [](auto& t) { return t.service->reselect_after_edit(t.library.main); }, "no setlist is loaded"},
  };
  return cases;
}

class RefusalTest : public PlaybackTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, AnswersItsTextAndChangesNothing) {
  const auto& refusal = GetParam();
  refusal.arrange(*this);
  ASSERT_FALSE(HasFatalFailure());
  drain();
  const auto before = service->snapshot();

  const auto result = refusal.act(*this);

  ASSERT_FALSE(result);
  std::string text = refusal.text;
  for (const auto& [placeholder, id] :
       {std::pair{"{alpha}", library.alpha}, std::pair{"{bravo}", library.bravo},
        std::pair{"{nowhere}", kNowhere}}) {
    if (const auto at = text.find(placeholder); at != std::string::npos)
      text.replace(at, std::string(placeholder).size(), id.to_string());
  }
  EXPECT_EQ(result.error().text(), text);
  EXPECT_EQ(drain(), std::vector<std::string>{});
  EXPECT_EQ(service->snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Transport, RefusalTest, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& param_info) {
                           return param_info.param.name;
                         });

TEST_F(PlaybackTest, SelectingASetlistWithNoSourcesAttachedAnswersNoSetlistLoaded) {
  PlaybackService bare(bus, SelectionPolicy::AdvanceSelection);
  const auto result = bare.select_setlist(library.main);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "no setlist is loaded");
}

}  // namespace
}  // namespace playback_testing
