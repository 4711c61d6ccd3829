// The idle loop between songs and the idle sound it governs, and panic.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "playback/tests/playback_fixture.hpp"

namespace playback_testing {
namespace {

using kiv_core::IdleSound;
using Lines = std::vector<std::string>;

class IdleTest : public PlaybackTest {
 public:
  // What the engine was told about the idle sound since the last call.
  Lines idle_calls() {
    Lines out;
    for (const auto& call : engine->calls())
      if (call.starts_with("set_idle")) out.push_back(call);
    engine->clear_calls();
    return out;
  }
  Lines idle_events() {
    Lines out;
    for (auto& line : drain())
      if (line.starts_with("IdleLoopChanged")) out.push_back(line);
    return out;
  }
  void finish_song() {
    engine->play_out();
    service->tick();
  }
};

TEST_F(IdleTest, OnStageTheLoopComesDownForTheShowIsHeldAtAStopAndComesBackOverAfterTheLastSong) {
  service->set_idle_sound(IdleSound{"idle.wav", 0.8f, true});
  EXPECT_EQ(idle_calls(), (Lines{"set_idle_sound idle.wav 0.8", "set_idle_wanted false"}));
  ASSERT_TRUE(service->select_setlist(library.main));
  drain();

  service->set_idle_loop(IdleLoop::Ready);
  EXPECT_EQ(idle_events(), Lines{"IdleLoopChanged ready"});
  EXPECT_EQ(idle_calls(), Lines{"set_idle_wanted true"});

  // The first song plays: the loop comes down and the show is under way.
  ASSERT_TRUE(service->play());
  EXPECT_EQ(idle_events(), Lines{"IdleLoopChanged down"});
  EXPECT_EQ(idle_calls(), Lines{"set_idle_wanted false"});
  EXPECT_TRUE(service->snapshot().under_way);
  ASSERT_TRUE(service->next_song());
  ASSERT_TRUE(service->play());
  EXPECT_EQ(idle_events(), Lines{});
  EXPECT_EQ(idle_calls(), Lines{});

  // Held in the middle of the show: not wanted while paused, wanted once stopped.
  ASSERT_TRUE(service->pause());
  service->set_idle_loop(IdleLoop::Held);
  EXPECT_EQ(idle_events(), Lines{"IdleLoopChanged held"});
  EXPECT_EQ(idle_calls(), Lines{});
  ASSERT_TRUE(service->stop());
  service->tick();
  EXPECT_EQ(idle_calls(), Lines{"set_idle_wanted true"});
  service->set_idle_loop(IdleLoop::Held);
  EXPECT_EQ(idle_events(), Lines{});

  ASSERT_TRUE(service->play());
  EXPECT_EQ(idle_events(), Lines{"IdleLoopChanged down"});
  EXPECT_EQ(idle_calls(), Lines{"set_idle_wanted false"});

  // A song that is not the last one ends: the loop stays down.
  finish_song();
  EXPECT_EQ(idle_events(), Lines{});
  ASSERT_TRUE(service->play());
  finish_song();
  EXPECT_EQ(idle_events(), Lines{"IdleLoopChanged over"});
  EXPECT_EQ(idle_calls(), Lines{"set_idle_wanted true"});
  const auto snap = service->snapshot();
  EXPECT_EQ(snap.idle, IdleLoop::Over);
  EXPECT_FALSE(snap.under_way);
  ASSERT_FALSE(log->with_message("the idle loop").empty());
  EXPECT_EQ(log->with_message("the idle loop").back().field("idle"), "over");
}

TEST_F(IdleTest, OffStageSongsLeaveTheLoopAndTheShowAlone) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->select_song_at(2));
  ASSERT_TRUE(service->play());
  finish_song();
  EXPECT_EQ(idle_events(), Lines{});
  const auto snap = service->snapshot();
  EXPECT_EQ(snap.idle, IdleLoop::Down);
  EXPECT_FALSE(snap.under_way);
}

TEST_F(IdleTest, ReadyAgainOnceUnderWayIsAnnouncedAndStartsTheShowOver) {
  service->set_idle_sound(IdleSound{"idle.wav", 1.0f, true});
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  ASSERT_TRUE(service->stop());
  service->set_idle_loop(IdleLoop::Ready);
  drain();
  ASSERT_TRUE(service->snapshot().idle_state() == (kiv_core::IdleState{IdleLoop::Ready, false}));
  // Ready over Ready with the show not under way: nothing to say.
  service->set_idle_loop(IdleLoop::Ready);
  EXPECT_EQ(idle_events(), Lines{});
  ASSERT_TRUE(service->play());
  ASSERT_TRUE(service->stop());
  drain();
  service->set_idle_loop(IdleLoop::Ready);
  EXPECT_EQ(idle_events(), Lines{"IdleLoopChanged ready"});
  EXPECT_FALSE(service->snapshot().under_way);
}

TEST_F(IdleTest, TheEngineIsToldOnlyWhatChanged) {
  service->set_idle_loop(IdleLoop::Ready);
  idle_calls();
  struct Case {
    std::optional<std::filesystem::path> file;
    float level;
    Lines told;
  };
  const std::vector<Case> cases{
      {"idle.wav", 0.5f, {"set_idle_sound idle.wav 0.5", "set_idle_wanted true"}},
      {"idle.wav", 0.5f + 5e-8f, {}},  // below a float step: no change
      {"./idle.wav", 0.5f, {"set_idle_sound ./idle.wav 0.5", "set_idle_wanted true"}},
      {"./idle.wav", 0.25f, {"set_idle_sound ./idle.wav 0.25", "set_idle_wanted true"}},
      {std::nullopt, 0.25f, {"set_idle_sound none 0.25", "set_idle_wanted false"}},
      {std::nullopt, 0.25f, {}},
  };
  for (const auto& c : cases) {
    service->set_idle_sound(IdleSound{c.file, c.level, false});
    EXPECT_EQ(idle_calls(), c.told) << (c.file ? c.file->string() : "none") << " " << c.level;
  }
}

TEST_F(IdleTest, AnotherSetlistEndsTheShowAndRepeatsTheLoopsPlace) {
  service->set_idle_sound(IdleSound{"idle.wav", 1.0f, true});
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  ASSERT_TRUE(service->stop());
  service->set_idle_loop(IdleLoop::Held);
  drain();
  // The same setlist again: the show goes on.
  ASSERT_TRUE(service->select_setlist(library.main));
  EXPECT_EQ(idle_events(), Lines{});
  EXPECT_TRUE(service->snapshot().under_way);
  ASSERT_TRUE(service->select_setlist(library.encore));
  EXPECT_EQ(idle_events(), Lines{"IdleLoopChanged held"});
  EXPECT_FALSE(service->snapshot().under_way);
  EXPECT_EQ(service->snapshot().idle, IdleLoop::Held);
  // The empty setlist changes nothing more once the show is over.
  ASSERT_TRUE(service->select_setlist(library.empty));
  EXPECT_EQ(drain(), Lines{"SetlistSelected empty"});
}

TEST_F(IdleTest, PanicStopsEverythingAndTakesTheLoopDown) {
  service->set_idle_sound(IdleSound{"idle.wav", 1.0f, true});
  service->set_idle_loop(IdleLoop::Held);
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  play_on(9600);
  // Put up over a paused song (a playing one takes it down again at once).
  ASSERT_TRUE(service->pause());
  service->set_idle_loop(IdleLoop::Held);
  forget();

  ASSERT_TRUE(service->panic());

  EXPECT_EQ(drain(), (Lines{"IdleLoopChanged down", "PlaybackStopped alpha"}));
  EXPECT_EQ(engine->calls(), (Lines{"halt", "set_idle_wanted false"}));
  const auto snap = service->snapshot();
  EXPECT_EQ(snap.context, TransportContext::Idle);
  EXPECT_EQ(snap.position.value, 0u);
  EXPECT_EQ(snap.idle, IdleLoop::Down);
  EXPECT_TRUE(snap.under_way);
  // The song stays open: playing again opens nothing.
  engine->clear_calls();
  ASSERT_TRUE(service->play());
  EXPECT_EQ(engine->transport_calls(), Lines{"play"});
}

TEST_F(IdleTest, PanicWhilePausedWithTheLoopDownOnlyStops) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  ASSERT_TRUE(service->pause());
  drain();
  ASSERT_TRUE(service->panic());
  EXPECT_EQ(drain(), Lines{"PlaybackStopped alpha"});
  ASSERT_TRUE(service->panic());
  EXPECT_EQ(drain(), Lines{});
}

TEST_F(IdleTest, PanicCutsTheSoundWhileAnotherThreadIsStillOpeningASong) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  drain();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  engine->on_next_load([&] {
    entered.set_value();
    released.wait();
  });
  std::jthread switcher([&] { (void)service->next_song(); });
  entered.get_future().wait();  // the switch holds the transport's transition lock inside the load
  // Reads do not wait for the step either.
  EXPECT_EQ(service->snapshot().song, library.bravo);

  engine->clear_calls();
  ASSERT_TRUE(service->panic());
  EXPECT_EQ(engine->calls(), (Lines{"halt", "set_idle_wanted false"}));
  EXPECT_EQ(service->context(), TransportContext::Idle);

  release.set_value();
  switcher.join();
  EXPECT_EQ(drain(), (Lines{"PlaybackStopped alpha", "SongSelected bravo 1", "PreloadCompleted bravo"}));
}


// A panic while a play or a play from a position is still opening its song: nothing that was in
// flight starts the sound afterwards, and the transport stays idle.
TEST_F(IdleTest, APanicDuringAPlaysLoadKeepsEverythingInFlightFromStarting) {
  struct Case {
    const char* name;
    std::function<kiv_core::TransportResult(PlaybackService&, const Library&)> start;
  };
  const Case cases[] = {
      {"play", [](PlaybackService& s, const Library&) { return s.play(); }},
      {"play from", [](PlaybackService& s, const Library& l) { return s.play_from(l.alpha, Frames{9600}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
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
    std::jthread player([&] { (void)c.start(*service, library); });
    entered.get_future().wait();
    ASSERT_TRUE(service->panic());
    engine->clear_calls();
    release.set_value();
    player.join();
    EXPECT_FALSE(engine->playing());
    for (const auto& call : engine->transport_calls()) EXPECT_NE(call, "play") << "the sound was started";
    EXPECT_EQ(service->context(), TransportContext::Idle);
  }
}

}  // namespace
}  // namespace playback_testing
