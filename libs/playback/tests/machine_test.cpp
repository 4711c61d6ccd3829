// The transport state machine on its own: every transition answers its events in order, and every
// refusal changes nothing.
#include "playback/machine.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace playback_testing {
namespace {

using kiv_playback::Events;
using kiv_playback::PlaybackStateMachine;
using kiv_playback::SelectionPolicy;
using kiv_playback::Step;
using kiv_shared::Frames;
using kiv_shared::SetlistId;
using kiv_shared::SongId;
using kiv_shared::TransportContext;
namespace ev = kiv_events;

// The ids are generated anew on each run, so the rows below compare against these constants and
// never against literal ids. Separate ids for the three songs let an event or an index that refers
// to the wrong line show up as a mismatch.
const SongId A = SongId::generate();
const SongId B = SongId::generate();
const SongId C = SongId::generate();
// The machine is built with this setlist and the load rows load it again, so those rows cover
// loading the set that is already selected, with another queue.
const SetlistId kSet = SetlistId::generate();

// A machine with the queue [A, B, C] (unless given), line `index` selected, in `state` at 500 of
// a 1000-frame song.
PlaybackStateMachine machine(TransportContext state, std::optional<std::uint64_t> index = 0,
                             std::vector<SongId> queue = {A, B, C},
                             SelectionPolicy policy = SelectionPolicy::AdvanceSelection) {
  // The policy goes in through the constructor. Everything else is written straight into the
  // fields, so a row can start in any state without first running the transitions that lead there.
  PlaybackStateMachine m(policy);
  m.setlist = kSet;
  m.queue = std::move(queue);
  // The index is not checked against the queue. Rows rely on this: 7 on a three-line queue stands
  // for a selection with no current song, and nullopt for no selection at all.
  m.index = index;
  m.state = state;
  // Halfway through the song, so the outcomes can be told apart: 500 means the position was kept,
  // 0 that it was reset, 1000 that it ran to the end, and 700 that play_from set it.
  m.position = Frames{500};
  m.duration = Frames{1000};
  return m;
}

// What a row expects of the machine after its step. Fields that should stay untouched are written
// out too, so an unwanted change to them fails the row.
struct Expect {
  TransportContext state;
  std::optional<std::uint64_t> index;
  std::uint64_t position;
  // Falls to 0 together with the position when a load, a select or an advancing finish moves the
  // selection; stays 1000 when the same song only stops, pauses or resumes.
  std::uint64_t duration;
};

// Uses EXPECT rather than ASSERT, so one run reports every field that differs. The queue and the
// setlist id are not compared here.
void expect_machine(const PlaybackStateMachine& m, const Expect& e) {
  EXPECT_EQ(m.state, e.state);
  EXPECT_EQ(m.index, e.index);
  EXPECT_EQ(m.position.value, e.position);
  EXPECT_EQ(m.duration.value, e.duration);
}

// One row: `step` runs on `before` in place, its answer must equal `events`, and the changed
// machine must match `after`.
struct Case {
  std::string name;
  PlaybackStateMachine before;
  std::function<Step(PlaybackStateMachine&)> step;
  Events events;
  Expect after;
};

TEST(PlaybackStateMachineTest, TransitionsAnswerTheirEventsInOrder) {
  const std::vector<Case> cases{
      {"load an empty setlist",
       machine(TransportContext::Idle),
       [](auto& m) { return m.load_setlist(kSet, {}); },
       {ev::SetlistSelected{kSet}},
       {TransportContext::Idle, std::nullopt, 0, 0}},
      {"load while paused drops the song silently",
       machine(TransportContext::Paused),
       [](auto& m) {
         return m.load_setlist(kSet, {B, A});
       },
       {ev::SetlistSelected{kSet}, ev::SongSelected{B, 0}},
       {TransportContext::Idle, 0, 0, 0}},
      {"select the same song on another line while playing",
       machine(TransportContext::Playing, 0, {A, A}),
       [](auto& m) { return m.select(1); },
       {ev::SongSelected{A, 1}},
       {TransportContext::Idle, 1, 0, 0}},
      {"select another song while finished",
       machine(TransportContext::Finished, 1),
       [](auto& m) { return m.select(0); },
       {ev::PlaybackStopped{B}, ev::SongSelected{A, 0}},
       {TransportContext::Idle, 0, 0, 0}},
      {"select another song while idle",
       machine(TransportContext::Idle, 1),
       [](auto& m) { return m.select(2); },
       {ev::SongSelected{C, 2}},
       {TransportContext::Idle, 2, 0, 0}},
      {"finish the last line",
       machine(TransportContext::Playing, 2),
       [](auto& m) -> Step { return m.finish(); },
       {ev::SongFinished{C}, ev::PlaybackStopped{C}},
       {TransportContext::Finished, 2, 1000, 1000}},
      {"finish a middle line",
       machine(TransportContext::Playing, 1),
       [](auto& m) -> Step { return m.finish(); },
       {ev::SongFinished{B}, ev::PlaybackStopped{B}, ev::SongSelected{C, 2}},
       {TransportContext::Finished, 2, 0, 0}},
      {"finish keeping the selection",
       machine(TransportContext::Playing, 1, {A, B, C}, SelectionPolicy::KeepSelection),
       [](auto& m) -> Step { return m.finish(); },
       {ev::SongFinished{B}, ev::PlaybackStopped{B}},
       {TransportContext::Finished, 1, 1000, 1000}},
      {"finish while paused",
       machine(TransportContext::Paused, 1),
       [](auto& m) -> Step { return m.finish(); },
       {},
       {TransportContext::Paused, 1, 500, 1000}},
      {"finish with no current song",
       machine(TransportContext::Playing, 7),
       [](auto& m) -> Step { return m.finish(); },
       {},
       {TransportContext::Idle, 7, 500, 1000}},
      {"stop while paused",
       machine(TransportContext::Paused, 1),
       [](auto& m) -> Step { return m.stop(); },
       {ev::PlaybackStopped{B}},
       {TransportContext::Idle, 1, 0, 1000}},
      {"stop at a finished song's end",
       machine(TransportContext::Finished, 2),
       [](auto& m) -> Step { return m.stop(); },
       {ev::PlaybackStopped{C}},
       {TransportContext::Idle, 2, 0, 1000}},
      {"stop while idle announces nothing",
       machine(TransportContext::Idle),
       [](auto& m) -> Step { return m.stop(); },
       {},
       {TransportContext::Idle, 0, 0, 1000}},
      {"stop with no current song announces nothing",
       machine(TransportContext::Playing, 7),
       [](auto& m) -> Step { return m.stop(); },
       {},
       {TransportContext::Idle, 7, 0, 1000}},
      {"play while paused resumes",
       machine(TransportContext::Paused),
       [](auto& m) { return m.play(); },
       {ev::PlaybackResumed{A, Frames{500}}},
       {TransportContext::Playing, 0, 500, 1000}},
      {"play while finished starts over",
       machine(TransportContext::Finished),
       [](auto& m) { return m.play(); },
       {ev::SongStarted{A}},
       {TransportContext::Playing, 0, 0, 1000}},
      {"play while playing",
       machine(TransportContext::Playing),
       [](auto& m) { return m.play(); },
       {},
       {TransportContext::Playing, 0, 500, 1000}},
      {"play from while playing",
       machine(TransportContext::Playing),
       [](auto& m) { return m.play_from(Frames{700}); },
       {},
       {TransportContext::Playing, 0, 700, 1000}},
      {"play from while paused",
       machine(TransportContext::Paused),
       [](auto& m) { return m.play_from(Frames{700}); },
       {ev::PlaybackResumed{A, Frames{700}}},
       {TransportContext::Playing, 0, 700, 1000}},
      {"play from while idle",
       machine(TransportContext::Idle),
       [](auto& m) { return m.play_from(Frames{700}); },
       {ev::SongStarted{A}},
       {TransportContext::Playing, 0, 700, 1000}},
      {"resync moves the playing song to another line",
       machine(TransportContext::Playing, 1),
       [](auto& m) {
         return m.resync_setlist({C, A, B});
       },
       {ev::SongSelected{B, 2}},
       {TransportContext::Playing, 2, 500, 1000}},
      {"resync keeps the old line when it still holds the song",
       machine(TransportContext::Playing, 2, {A, B, A}),
       [](auto& m) {
         return m.resync_setlist({B, B, A});
       },
       {},
       {TransportContext::Playing, 2, 500, 1000}},
      {"resync removes the paused song",
       machine(TransportContext::Paused, 2),
       [](auto& m) {
         return m.resync_setlist({A, B});
       },
       {ev::SongSelected{B, 1}},
       {TransportContext::Idle, 1, 0, 0}},
      {"resync empties the queue under a song",
       machine(TransportContext::Paused, 1),
       [](auto& m) { return m.resync_setlist({}); },
       {},
       {TransportContext::Idle, std::nullopt, 0, 0}},
      {"resync of an emptied queue without a song",
       machine(TransportContext::Idle, std::nullopt, {}),
       [](auto& m) { return m.resync_setlist({B}); },
       {ev::SongSelected{B, 0}},
       {TransportContext::Idle, 0, 0, 0}},
      {"resync with no selection left on an empty queue",
       machine(TransportContext::Idle, std::nullopt, {}),
       [](auto& m) { return m.resync_setlist({}); },
       {},
       {TransportContext::Idle, std::nullopt, 500, 1000}},
  };
  // Copied by value because the step changes `before`, and the rows themselves are const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto step = c.step(c.before);
    // Has to be fatal, since the next line dereferences the step. A failure here also ends the
    // test, so later rows do not run.
    ASSERT_TRUE(step) << step.error().text();
    // Compares order and count as well as content; an empty list means the step must announce
    // nothing.
    EXPECT_EQ(*step, c.events);
    expect_machine(c.before, c.after);
  }
}

TEST(PlaybackStateMachineTest, RefusalsAnswerTheirTextAndChangeNothing) {
  // There is no expected state here, because the machine must equal its own copy from before the
  // step.
  struct Refusal {
    std::string name;
    PlaybackStateMachine before;
    std::function<Step(PlaybackStateMachine&)> step;
    std::string text;
  };
  const std::vector<Refusal> cases{
      {"load while playing", machine(TransportContext::Playing),
       [](auto& m) { return m.load_setlist(kSet, {B}); }, "load_setlist is not valid while playing"},
      {"select past the end", machine(TransportContext::Idle, 0, {A, B}), [](auto& m) { return m.select(2); },
       "position 2 is past the end of the setlist (2 songs)"},
      {"resync without the playing song", machine(TransportContext::Playing, 0),
       [](auto& m) {
         return m.resync_setlist({B, C});
       },
       "resync_setlist is not valid while playing"},
      {"play with no selection", machine(TransportContext::Idle, std::nullopt),
       [](auto& m) { return m.play(); }, "no song is selected"},
      {"play from an index past the queue", machine(TransportContext::Idle, 3),
       [](auto& m) { return m.play_from(Frames{1}); }, "no song is selected"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Both copies have to be taken before the step, which works on `c.before` itself.
    const auto before = c.before.view();
    const auto queue = c.before.queue;
    auto step = c.step(c.before);
    ASSERT_FALSE(step);
    // The whole text is compared, so rewording a refusal means changing its row too.
    EXPECT_EQ(step.error().text(), c.text);
    EXPECT_EQ(c.before.view(), before);
    // Catches a refused load or resync that had already swapped in its new queue before it
    // answered.
    EXPECT_EQ(c.before.queue, queue);
  }
}

}  // namespace
}  // namespace playback_testing
