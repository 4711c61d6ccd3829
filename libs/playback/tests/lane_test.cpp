// The transport's commands in one order, over the real playback service and command engine: a
// song opened slowly (held here, as a hung sound server holds it) keeps the commands behind it in
// their order, while Stop and Panic take effect at once and cancel what still waits.
#include "playback/lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/command_json.hpp"
#include "core/engine.hpp"
#include "playback/tests/playback_fixture.hpp"

namespace playback_testing {
namespace {

using kiv_playback::CommandLane;

constexpr auto kBound = std::chrono::seconds(10);

// A sequence of the musician's presses. A step is a command ("NextSong", "SelectSongAt 2"),
// "hold": the next song opened waits until "release", and the sequence goes on only once the lane
// is inside that opening.
struct Sequence {
  std::string name;
  std::vector<std::string> steps;
  // Each command's answer in the order of the presses: "accepted" or the reason, followed by
  // " (at once)" when the presser heard it on its own thread, without waiting for the lane.
  std::vector<std::string> answers;
  // Where the transport ends: its context, its song, and whether the engine plays.
  std::string context;
  std::string song;
  bool sounding = false;
  // The engine was told to play after the first Stop or Panic.
  bool played_after_halt = false;
};

void PrintTo(const Sequence& sequence, std::ostream* out) {
  *out << sequence.name;
}

kiv_core::Command command_of(const std::string& step) {
  const auto space = step.find(' ');
  const std::string text = space == std::string::npos ? R"({"type":")" + step + R"("})"
                                                      : R"({"type":")" + step.substr(0, space) +
                                                            R"(","index":)" + step.substr(space + 1) + "}";
  auto value = kiv_shared::json::parse(text);
  EXPECT_TRUE(value) << step;
  auto command = kiv_core::deserialize_command(*value);
  EXPECT_TRUE(command) << step;
  return *command;
}

class CommandLaneTest : public PlaybackTest, public ::testing::WithParamInterface<Sequence> {
 public:
  void SetUp() override {
    PlaybackTest::SetUp();
    if (HasFatalFailure()) return;
    // The first song of the set is not open yet: a Play opens it.
    engine->fail_loads(1, engine_message("not yet"));
    ASSERT_TRUE(service->select_setlist(library.main));
    transport = std::shared_ptr<PlaybackService>(service.get(), [](PlaybackService*) {});
    commands = std::make_shared<kiv_core::Engine>(bus, transport, std::make_shared<kiv_core::Lockdown>(),
                                                  kiv_core::FeatureRegistry{});
    lane = std::make_unique<CommandLane>(commands);
  }
  void TearDown() override {
    if (lane) lane->close();
  }

  // Waits until the lane has run every step taken before.
  bool settle() {
    auto done = std::make_shared<std::promise<void>>();
    auto settled = done->get_future();
    lane->submit({"the test's turn", [done](std::uint64_t) { done->set_value(); }, {}});
    return settled.wait_for(kBound) == std::future_status::ready;
  }

  std::shared_ptr<PlaybackService> transport;
  std::shared_ptr<kiv_core::Engine> commands;
  std::unique_ptr<CommandLane> lane;
};

TEST_P(CommandLaneTest, CommandsKeepTheirOrderAndStopAndPanicWinAtOnce) {
  const Sequence& sequence = GetParam();
  std::mutex mutex;
  std::vector<std::optional<std::string>> answers;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  bool released_yet = false;
  std::optional<std::future<void>> entering;
  std::optional<std::size_t> calls_at_halt;

  for (const auto& step : sequence.steps) {
    if (step == "hold") {
      // The presses before have run: the hold meets the next press's song.
      ASSERT_TRUE(settle());
      auto entered = std::make_shared<std::promise<void>>();
      entering = entered->get_future();
      engine->on_next_load([entered, released] {
        entered->set_value();
        (void)released.wait_for(kBound);
      });
      continue;
    }
    if (step == "release") {
      release.set_value();
      released_yet = true;
      continue;
    }
    if (!calls_at_halt && (step == "Stop" || step == "Panic")) calls_at_halt = engine->calls().size();
    std::size_t at = 0;
    {
      std::lock_guard lock(mutex);
      at = answers.size();
      answers.emplace_back();
    }
    const auto presser = std::this_thread::get_id();
    lane->dispatch(command_of(step), kiv_core::CommandSource::ui(),
                   [&mutex, &answers, at, presser, step](kiv_core::DispatchResult result) {
                     std::string text = result.accepted() ? "accepted" : result.reason().value_or("");
                     if (std::this_thread::get_id() == presser) text += " (at once)";
                     std::lock_guard lock(mutex);
                     EXPECT_FALSE(answers[at]) << "answered twice: " << step;
                     answers[at] = std::move(text);
                   });
    // The press that meets the hold is under way before the next press comes.
    if (entering) {
      ASSERT_EQ(entering->wait_for(kBound), std::future_status::ready) << step << " opened a song";
      entering.reset();
    }
  }
  if (!released_yet) release.set_value();
  ASSERT_TRUE(settle());

  std::vector<std::string> heard;
  {
    std::lock_guard lock(mutex);
    for (const auto& a : answers) heard.push_back(a.value_or("<no answer>"));
  }
  EXPECT_EQ(heard, sequence.answers);
  const auto now = service->snapshot();
  EXPECT_EQ(kiv_shared::transport_context_text(now.context), sequence.context);
  EXPECT_EQ(now.song ? name_of(now.song->uuid) : "none", sequence.song);
  EXPECT_EQ(engine->playing(), sequence.sounding);
  if (calls_at_halt) {
    const auto calls = engine->calls();
    const bool played = std::find(calls.begin() + static_cast<std::ptrdiff_t>(*calls_at_halt), calls.end(),
                                  "play") != calls.end();
    EXPECT_EQ(played, sequence.played_after_halt) << ::testing::PrintToString(calls);
  }
}

const std::vector<Sequence> kSequences{
    {"NextNextLandsTwoSongsOn", {"NextSong", "NextSong"}, {"accepted", "accepted"}, "idle", "charlie"},
    {"PlayThenPauseEndsPausedHoweverSlowlyTheSongOpens",
     {"hold", "NextSong", "Play", "Pause", "release"},
     {"accepted", "accepted", "accepted"},
     "paused",
     "bravo"},
    {"AStopCancelsWhatWaitsBehindASlowNextAndTheSongNextChoseStaysSelectedStopped",
     {"Play", "hold", "NextSong", "NextSong", "Play", "Stop", "release"},
     {"accepted", "accepted", "NextSong was cancelled by Stop (at once)",
      "Play was cancelled by Stop (at once)", "accepted (at once)"},
     "idle",
     "bravo"},
    {"AStopWhileAPlayStillOpensItsSongWinsThoughNothingPlaysYet",
     {"hold", "Play", "Stop", "release"},
     {"accepted", "accepted (at once)"},
     "idle",
     "alpha"},
    {"APanicWhileAPlayStillOpensItsSongWins",
     {"hold", "Play", "Panic", "release"},
     {"accepted", "accepted (at once)"},
     "idle",
     "alpha"},
    {"APanicCancelsASelectionThatWaits",
     {"hold", "NextSong", "SelectSongAt 2", "Panic", "release"},
     {"accepted", "SelectSongAt was cancelled by Panic (at once)", "accepted (at once)"},
     "idle",
     "bravo"},
    {"APlayPressedAfterTheStopPlays",
     {"hold", "NextSong", "Play", "Stop", "Play", "release"},
     {"accepted", "Play was cancelled by Stop (at once)", "accepted (at once)", "accepted"},
     "playing",
     "bravo",
     true,
     true},
    {"TheSwitchesNeverWaitForASongToOpen",
     {"hold", "NextSong", "ToggleClick", "release"},
     {"accepted", "accepted (at once)"},
     "idle",
     "bravo"},
    {"AStopWithNothingWaitingAndNothingPlayingIsRefusedAsEver",
     {"Stop"},
     {"Stop is not available while idle (at once)"},
     "idle",
     "alpha"},
};

INSTANTIATE_TEST_SUITE_P(Sequences, CommandLaneTest, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& param) { return param.param.name; });

// The turn a step was taken in, as the transport tells the engine: a play taken before a Stop that
// ran first (the lane took it, and the Stop came before it began) starts no sound, and answers as a
// play the Stop overtook; one taken after it plays.
TEST_F(PlaybackTest, APlayTakenBeforeAStopStartsNoSoundWhenItsTurnComesAfterIt) {
  ASSERT_TRUE(service->select_setlist(library.main));
  const auto taken = service->halts();
  ASSERT_TRUE(service->stop());
  forget();
  EXPECT_TRUE(service->play_taken(taken));
  EXPECT_FALSE(engine->playing());
  EXPECT_EQ(service->context(), TransportContext::Idle);
  EXPECT_EQ(engine->transport_calls(), std::vector<std::string>{}) << "nothing is opened or started for it";
  EXPECT_TRUE(service->play_taken(service->halts()));
  EXPECT_TRUE(engine->playing());

  // The same for a play from a marker.
  const auto from = service->halts();
  ASSERT_TRUE(service->stop());
  EXPECT_TRUE(service->play_from(library.alpha, kiv_shared::Frames{4800}, from));
  EXPECT_FALSE(engine->playing());
  EXPECT_EQ(service->context(), TransportContext::Idle);
}

// A song reopened in place while it plays (a routing change, an edit of its files) and a panic that
// comes while it opens: the panic stands, and the reopened song stays silent.
TEST_F(PlaybackTest, APanicWhileAPlayingSongReopensLeavesItSilent) {
  ASSERT_TRUE(service->select_setlist(library.main));
  ASSERT_TRUE(service->play());
  ASSERT_TRUE(engine->playing());
  for (const bool routing : {true, false}) {
    SCOPED_TRACE(routing ? "reload_audio" : "reload_song");
    if (!routing) {
      ASSERT_TRUE(service->play());
      ASSERT_TRUE(engine->playing());
    }
    engine->on_next_load([this] { (void)service->panic(); });
    EXPECT_TRUE(routing ? service->reload_audio() : service->reload_song());
    EXPECT_FALSE(engine->playing());
    EXPECT_EQ(service->context(), TransportContext::Idle);
  }
}

}  // namespace
}  // namespace playback_testing
