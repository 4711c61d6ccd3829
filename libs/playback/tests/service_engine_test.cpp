// The command engine driving the playback service, as the program wires them.
#include <gtest/gtest.h>

#include "core/engine.hpp"
#include "playback/tests/playback_fixture.hpp"

namespace playback_testing {
namespace {

namespace cmd = kiv_core;
using Lines = std::vector<std::string>;

// Commands are dispatched from the UI source to a command engine, which passes them to a playback
// service built here over the scripted audio engine. The outcome is read back at three levels: the
// dispatch result, the service's snapshot and the engine's own playing state.
TEST_F(PlaybackTest, TheCommandEngineRunsAShowThroughTheTransport) {
  auto transport = std::make_shared<PlaybackService>(bus, SelectionPolicy::AdvanceSelection);
  transport->attach_sources(project, project);
  transport->set_audio_engine(engine);
  auto lockdown = std::make_shared<kiv_core::Lockdown>();
  kiv_core::Engine commands(bus, transport, lockdown, kiv_core::FeatureRegistry{});
  const auto ui = kiv_core::CommandSource::ui();

  EXPECT_TRUE(commands.dispatch(cmd::SelectSetlist{library.main}, ui).accepted());
  EXPECT_TRUE(commands.dispatch(cmd::Play{}, ui).accepted());
  EXPECT_TRUE(commands.dispatch(cmd::ToggleClick{}, ui).accepted());
  // Out of range on purpose: the command is accepted, and the snapshot below shows the level held
  // to 1.0.
  EXPECT_TRUE(commands.dispatch(cmd::SetVolume{1.7f}, ui).accepted());
  EXPECT_TRUE(commands.dispatch(cmd::NextSong{}, ui).accepted());
  EXPECT_TRUE(commands.dispatch(cmd::Play{}, ui).accepted());
  // A transport refusal comes back as the dispatch's reason.
  const auto refused = commands.dispatch(cmd::SelectSongAt{9}, ui);
  EXPECT_EQ(refused.reason(), "position 9 is past the end of the setlist (3 songs)");

  auto snap = transport->snapshot();
  // The refused selection changed nothing: bravo, reached by NextSong, is still playing.
  EXPECT_EQ(snap.context, TransportContext::Playing);
  EXPECT_EQ(snap.song, library.bravo);
  EXPECT_EQ(snap.volume, 1.0f);
  EXPECT_FALSE(transport->track_enabled(TrackRole::Click));

  EXPECT_TRUE(commands.dispatch(cmd::Panic{}, ui).accepted());
  EXPECT_EQ(transport->context(), TransportContext::Idle);
  // Asked of the audio engine itself, since an idle transport alone would not prove that the sound
  // stopped.
  EXPECT_FALSE(engine->playing());
}

}  // namespace
}  // namespace playback_testing
