/*
 * Pins the texts of the shared enums and the default mix routing. Most tables go from value to
 * text and, through the parser, back to the value, so a text changed on one side only fails here.
 * Parsers must also refuse near misses, such as another case or a display text.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "shared/mix.hpp"
#include "shared/track.hpp"
#include "shared/transport_state.hpp"

using namespace kiv_shared;

// Also ties the order of kTrackRoles to the table: track_role_key uses the role's number as an
// index, so reordering the roles or their keys alone would give wrong texts.
TEST(Vocabulary, TrackRolesHaveTheirStoredFormAndTheirShownName) {
  const std::vector<std::tuple<TrackRole, std::string, std::string>> cases{
      {TrackRole::Backing, "backing", "Backing"},
      {TrackRole::Click, "click", "Click"},
      {TrackRole::Guide, "guide", "Guide"},
  };
  // Makes a new role fail until it has a row, and keeps the index below within kTrackRoles.
  ASSERT_EQ(cases.size(), kTrackRoles.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [role, key, name] = cases[i];
    EXPECT_EQ(kTrackRoles[i], role);
    EXPECT_EQ(track_role_key(role), key);
    EXPECT_EQ(track_role_name(role), name);
    EXPECT_EQ(parse_track_role(key), role);
  }
  for (std::string_view bad : {"Backing", "drums", "", "click "})
    EXPECT_FALSE(parse_track_role(bad).has_value()) << bad;
}

TEST(Vocabulary, TransportContextsReadAndWriteTheirText) {
  const std::vector<std::pair<TransportContext, std::string>> cases{
      {TransportContext::Idle, "idle"},
      {TransportContext::Playing, "playing"},
      {TransportContext::Paused, "paused"},
      {TransportContext::Finished, "finished"},
  };
  for (const auto& [context, text] : cases) {
    EXPECT_EQ(transport_context_text(context), text);
    EXPECT_EQ(parse_transport_context(text), context);
  }
  EXPECT_FALSE(parse_transport_context("Idle").has_value());
}

// Only Ready has a log text that differs from its key, and the parser must not accept that text.
TEST(Vocabulary, IdleLoopHasAJsonFormAndALogText) {
  const std::vector<std::tuple<IdleLoop, std::string, std::string>> cases{
      {IdleLoop::Down, "down", "down"},
      {IdleLoop::Ready, "ready", "ready for show"},
      {IdleLoop::Held, "held", "held"},
      {IdleLoop::Over, "over", "over"},
  };
  for (const auto& [idle, key, text] : cases) {
    EXPECT_EQ(idle_loop_key(idle), key);
    EXPECT_EQ(idle_loop_text(idle), text);
    EXPECT_EQ(parse_idle_loop(key), idle);
  }
  EXPECT_FALSE(parse_idle_loop("ready for show").has_value());
}

TEST(Vocabulary, MixesAndStemsHaveTheirTexts) {
  EXPECT_EQ(mix_key(Mix::Pa), "pa");
  EXPECT_EQ(mix_key(Mix::Monitors), "monitors");
  EXPECT_EQ(mix_name(Mix::Pa), "PA");
  EXPECT_EQ(mix_name(Mix::Monitors), "Band monitors");
  EXPECT_EQ(parse_mix("monitors"), Mix::Monitors);
  EXPECT_FALSE(parse_mix("PA").has_value());

  std::string names;
  // Joining the names checks their order in kStems as well; each adds a space, hence the one at
  // the end.
  for (auto stem : kStems) names += std::string(stem_name(stem)) + " ";
  EXPECT_EQ(names, "Drums Bass Other Vocals Guitar Piano ");
}

// A default-constructed MixSettings has neither output set.
TEST(Vocabulary, DefaultRoutingSendsClickAndGuideToTheMonitorsOnly) {
  MixSettings mix;
  EXPECT_FALSE(mix.pa.has_value());
  EXPECT_FALSE(mix.monitors.has_value());
  EXPECT_FALSE(mix.monitor_backing);
  EXPECT_TRUE(mix.monitor_click);
  EXPECT_TRUE(mix.monitor_guide);
}
