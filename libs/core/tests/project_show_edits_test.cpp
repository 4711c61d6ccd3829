/*
 * Drives the edits that belong to the show itself: where the mixes go, what the monitors include,
 * the idle media and level, and the panic confirmation. Each accepted edit changes the project in
 * memory, saves the show and publishes ProjectChanged; routing edits then add an OutputChanged for
 * the roles they touch. A refused edit does none of this. Tests drain between steps so that each
 * expectation covers one edit alone.
 */
#include <gtest/gtest.h>

#include "libs/core/tests/project_fixture.hpp"

namespace project_testing {
namespace {

using kiv_core::AudioAsset;
using kiv_core::VideoAsset;
using kiv_core::VideoShape;
using kiv_shared::AudioDeviceId;
using kiv_shared::Mix;
using kiv_shared::OutputTarget;
using kiv_shared::TrackRole;

using ShowEdits = ProjectServiceTest;

// The order is part of the expectation: the project's event first, then the roles as backing,
// click, guide.
const std::vector<std::string> kAllRolesChanged = {"ProjectChanged", "OutputChanged backing",
                                                   "OutputChanged click", "OutputChanged guide"};

TEST_F(ShowEdits, RoutingEditsSaveTheShowThenAnnounceEveryRolesOutput) {
  open();
  const AudioDeviceId umc{"alsa_output.usb-umc204hd"};
  // The channels are given in reverse to show that their order is kept and not sorted.
  ASSERT_TRUE(service.set_mix_output(Mix::Pa, OutputTarget{umc, {1, 0}}));
  EXPECT_EQ(drain_described(), kAllRolesChanged);
  EXPECT_EQ(store->saved_show()->mixes.pa, (OutputTarget{umc, {1, 0}}));

  ASSERT_TRUE(service.use_stage_layout(umc));
  EXPECT_EQ(drain_described(), kAllRolesChanged);
  EXPECT_TRUE(store->saved_show()->mixes.is_default_layout(umc));

  // Clearing one mix leaves the other routed, yet all three roles are still announced.
  ASSERT_TRUE(service.clear_mix_output(Mix::Monitors));
  EXPECT_EQ(drain_described(), kAllRolesChanged);
  EXPECT_FALSE(store->saved_show()->mixes.monitors);
  EXPECT_TRUE(store->saved_show()->mixes.pa);
  EXPECT_EQ(store->calls(), (std::vector<std::string>(3, "save_show")));
}

TEST_F(ShowEdits, MonitorSwitchAnnouncesOnlyItsRole) {
  open();
  // Member pointers tie each role to its own switch, so one loop can check that a role changes its
  // field and names only itself in the event.
  const std::pair<TrackRole, bool kiv_shared::MixSettings::*> cases[] = {
      {TrackRole::Backing, &kiv_shared::MixSettings::monitor_backing},
      {TrackRole::Click, &kiv_shared::MixSettings::monitor_click},
      {TrackRole::Guide, &kiv_shared::MixSettings::monitor_guide},
  };
  for (const auto& [role, field] : cases) {
    // Flipping the current value makes every case a real change, whatever the switch starts as.
    const bool before = snapshot().show.mixes.*field;
    ASSERT_TRUE(service.set_monitor_include(role, !before));
    EXPECT_EQ(snapshot().show.mixes.*field, !before);
    EXPECT_EQ(store->saved_show()->mixes.*field, !before);
    EXPECT_EQ(drain_described(),
              (std::vector<std::string>{"ProjectChanged",
                                        "OutputChanged " + std::string(kiv_shared::track_role_key(role))}));
  }
}

TEST_F(ShowEdits, ARefusedTargetChangesSavesAndPublishesNothing) {
  open();
  const AudioDeviceId umc{"umc"};
  // Gives the mixes a routing worth protecting. The calls and events it causes are cleared next,
  // so the empty checks at the end speak only of the refused targets.
  ASSERT_TRUE(service.use_stage_layout(umc));
  store->clear_calls();
  drain();
  const auto before = snapshot();
  const std::pair<std::vector<std::uint16_t>, std::string> cases[] = {
      {{}, "a mix must use at least one channel"},
      {{3, 3}, "channel 3 is listed twice for the Band monitors"},
  };
  for (const auto& [channels, text] : cases) {
    auto r = service.set_mix_output(Mix::Monitors, OutputTarget{{"other"}, channels});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(store->calls().empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(ShowEdits, AFailedShowSaveIsAnnouncedBeforeTheOutputEvents) {
  open();
  store->fail(Op::SaveShow, save_error("show.json"));
  ASSERT_TRUE(service.set_monitor_include(TrackRole::Click, false));
  // The failure comes between the two: the output is still announced, since the switch has changed
  // in memory even though the disk did not take it.
  EXPECT_EQ(drain_described(),
            (std::vector<std::string>{
                "ProjectChanged",
                "ProjectSaveFailed could not save show.json: No space left on device (os error 28)",
                "OutputChanged click"}));
  EXPECT_FALSE(snapshot().show.mixes.monitor_click);
}

TEST_F(ShowEdits, IdleLevelIsCutTo100) {
  open();
  // Values above 100 are cut, so 150 and 255 both store 100, while 0, 37 and 100 pass unchanged.
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {
      {255, 100}, {150, 100}, {100, 100}, {0, 0}, {37, 37}};
  for (const auto& [given, stored] : cases) {
    ASSERT_TRUE(service.set_idle_sound_level(given));
    // The cast prints a number on failure; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(store->saved_show()->idle_audio_level, stored) << int(given);
  }
}

TEST_F(ShowEdits, IdleMediaSettersAnswerWhatTheyReplacedAndSaveEvenWhenNothingChanges) {
  open();
  // There is no idle video yet, so this replaces nothing with nothing, and still saves and
  // publishes once.
  EXPECT_EQ(*service.set_idle_video(std::nullopt), std::nullopt);
  EXPECT_EQ(store->calls(), std::vector<std::string>{"save_show"});
  EXPECT_EQ(drain_names(), std::vector<std::string>{"ProjectChanged"});

  const auto video = VideoAsset::create(path("assets/idle.mp4"), VideoShape{});
  const auto audio = AudioAsset::create(path("assets/room.wav"));
  // The star unwraps the call's result; what remains is the media that was there before. Setting
  // the first video answers nullopt, and clearing it later answers that video.
  EXPECT_EQ(*service.set_idle_video(video), std::nullopt);
  EXPECT_EQ(*service.set_idle_audio(audio), std::nullopt);
  EXPECT_EQ(store->saved_show()->idle_audio, audio);
  EXPECT_EQ(*service.set_idle_video(std::nullopt), video);
  EXPECT_EQ(*service.set_idle_audio(std::nullopt), audio);
  EXPECT_FALSE(store->saved_show()->idle_audio);
}

TEST_F(ShowEdits, PanicConfirmationIsStoredAndSaved) {
  open();
  // Both values are tried, so at least one call is a real change whichever way the setting starts.
  ASSERT_TRUE(service.set_confirm_panic(true));
  EXPECT_TRUE(store->saved_show()->confirm_panic);
  ASSERT_TRUE(service.set_confirm_panic(false));
  EXPECT_FALSE(store->saved_show()->confirm_panic);
}

}  // namespace
}  // namespace project_testing
