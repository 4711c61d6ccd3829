// The routing changes of the Outputs page: the one-based channels, the stored routing, the
// refusals and the reopening of the song.
#include <gtest/gtest.h>

#include "apps/desktop/tests/desktop_fixture.hpp"

namespace kiv_desktop {
namespace {

using desktop_testing::interface_named;
using kiv_shared::AudioDeviceId;
using kiv_shared::MixSettings;
using kiv_shared::OutputTarget;

// Sends the output-routing commands as JSON text to a headless application and checks the outcome
// in the reply or refusal text, in the stored MixSettings and in the outputs_snapshot view. A test
// opens the library where a change must be stored, sends commands through ok or refused, then
// reads the stored routing back with mixes(). The listed interfaces come from audio->devices,
// which tests replace between commands, so the view and the refusals follow the newest list.
// Channels are one-based in commands and view and zero-based in the stored targets.
class OutputsCommands : public desktop_testing::HeadlessApp {
 public:
  // Returns a copy taken while access holds the project, so a test can compare it and send further
  // commands without keeping the project locked.
  MixSettings mixes() {
    auto access = state().project->lock();
    return access->project.show.mixes;
  }
};

TEST_F(OutputsCommands, SetMixOutputStoresTheChannelsZeroBasedAndAnnouncesTheChange) {
  open_library();
  // Clears away what opening the library announced, so the OutputChanged found below comes from
  // the routing command.
  drain();
  EXPECT_EQ(ok("set_mix_output", R"({"mix":"pa","device":"usb-umc","channels":[3,4]})"), "null");
  EXPECT_EQ(mixes().pa, (OutputTarget{AudioDeviceId{"usb-umc"}, {2, 3}}));
  const auto names = drain_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "OutputChanged"), names.end());
  // The song is reopened with the new routing; with nothing selected that is only logged.
  EXPECT_TRUE(log->contains("the song could not be reopened after a routing change"));

  // A one-based 0 stays 0, so [0, 1] names channel 0 twice.
  EXPECT_EQ(refused("set_mix_output", R"({"mix":"monitors","device":"usb-umc","channels":[0,1]})"),
            "channel 0 is listed twice for the Band monitors");
  // The refused route is not stored even in part: the mix still has no target.
  EXPECT_FALSE(mixes().monitors.has_value());

  // An empty list clears the mix.
  EXPECT_EQ(ok("set_mix_output", R"({"mix":"pa","device":"usb-umc","channels":[]})"), "null");
  // Cleared means no target at all, not a target with an empty channel list; the device named in
  // the command is not kept.
  EXPECT_FALSE(mixes().pa.has_value());
}

TEST_F(OutputsCommands, TheViewShowsTheRoutingOneBasedAgainstTheListedInterfaces) {
  // No library open: no target for either mix, backing out of the monitors, click and guide in.
  audio->devices = std::vector<kiv_core::AudioDeviceInfo>{interface_named("umc", "UMC204HD", 4, true)};
  // The whole text is compared, which also pins the key order and the null fields. A PA without a
  // target still counts as reachable, while the monitors without one are reported as a problem.
  EXPECT_EQ(
      ok("outputs_snapshot"),
      R"({"pa":{"mix":"pa","device":null,"deviceName":null,"connected":false,"channels":[],"reachable":true,)"
      R"("problem":null,"playingOn":null,"playingOnName":null},"monitors":{"mix":"monitors","device":null,)"
      R"("deviceName":null,"connected":false,)"
      R"("channels":[],"reachable":false,"problem":"The band monitors have no output assigned",)"
      R"("playingOn":null,"playingOnName":null},)"
      R"("monitorBacking":false,"monitorClick":true,"monitorGuide":true,"stageLayout":null,"advice":null,)"
      R"("devices":[{"id":"umc","name":"UMC204HD","outputChannels":4,"defaultSampleRate":48000,)"
      R"("isDefault":true}],"problems":["The band monitors have no output assigned"],"songOpen":false})");

  open_library();
  ASSERT_EQ(ok("use_stage_layout", R"({"device":"umc"})"), "null");
  // The device need not be listed to be stored. 65535 is the largest u16: it is stored as 65534
  // and must come back as 65535 in the view.
  ASSERT_EQ(ok("set_mix_output", R"({"mix":"monitors","device":"gone","channels":[65535,1]})"), "null");
  const std::string view = ok("outputs_snapshot");
  EXPECT_NE(
      view.find(
          R"("pa":{"mix":"pa","device":"umc","deviceName":"UMC204HD","connected":true,"channels":[1,2],)"
          R"("reachable":true,"problem":null,"playingOn":null,"playingOnName":null})"),
      std::string::npos)
      << view;
  // An interface that is not listed has no name to show, so the problem text falls back on its id.
  EXPECT_NE(view.find(R"("monitors":{"mix":"monitors","device":"gone","deviceName":null,"connected":false,)"
                      R"("channels":[65535,1],"reachable":false,)"
                      R"("problem":"The band monitors are routed to gone, which is not connected",)"
                      R"("playingOn":null,"playingOnName":null})"),
            std::string::npos)
      << view;
  // Moving the monitors elsewhere broke the layout that use_stage_layout had just set, so no
  // interface is named for it any more.
  EXPECT_NE(view.find(R"("stageLayout":null)"), std::string::npos) << view;

  // Nothing listed: the one problem, both mixes unreachable.
  audio->devices = std::unexpected(kiv_core::AudioDeviceError{kiv_core::AudioDeviceError::Unreachable{"x"}});
  const std::string none = ok("outputs_snapshot");
  EXPECT_NE(none.find(R"("devices":[],"problems":["no audio interface is connected"],"songOpen":false})"),
            std::string::npos)
      << none;
  // The PA keeps its channels although the listing failed; a lost interface list changes what is
  // reachable, not what is stored.
  EXPECT_NE(none.find(R"("channels":[1,2],"reachable":false,)"), std::string::npos) << none;
}

TEST_F(OutputsCommands, ChangesAreRefusedInShowModeAndWithoutALibrary) {
  // Must come before open_library: without a project this is the reason given, whatever the mode.
  EXPECT_EQ(refused("clear_mix_output", R"({"mix":"pa"})"), "no project is open");
  open_library();
  ASSERT_EQ(ok("set_mode", R"({"mode":"show"})"), "null");
  EXPECT_EQ(refused("set_mix_output", R"({"mix":"pa","device":"x","channels":[1,2]})"),
            "route mix is locked because Show Mode is active");
  EXPECT_EQ(refused("clear_mix_output", R"({"mix":"pa"})"),
            "clear mix is locked because Show Mode is active");
  EXPECT_EQ(refused("set_monitor_include", R"({"role":"click","included":false})"),
            "switch monitor source is locked because Show Mode is active");
  // Lists an interface with enough outputs, so that the mode is the one thing left to refuse the
  // layout.
  audio->devices = std::vector<kiv_core::AudioDeviceInfo>{interface_named("umc", "UMC204HD", 4)};
  EXPECT_EQ(refused("use_stage_layout", R"({"device":"umc"})"),
            "route the stage layout is locked because Show Mode is active");
}

TEST_F(OutputsCommands, MonitorSwitches) {
  open_library();
  EXPECT_EQ(ok("set_monitor_include", R"({"role":"click","included":false})"), "null");
  // A role comes in two JSON forms: a plain string such as "click", or an object with a null value
  // for backing.
  EXPECT_EQ(ok("set_monitor_include", R"({"role":{"backing":null},"included":true})"), "null");
  // Both values are the opposite of what the view reports with no library open, where the click is
  // in and the backing is out.
  EXPECT_FALSE(mixes().monitor_click);
  EXPECT_TRUE(mixes().monitor_backing);
  EXPECT_EQ(
      refused("set_monitor_include", R"({"role":"click","included":"no"})"),
      "invalid args `included` for command `set_monitor_include`: invalid type: string \"no\", expected a "
      "boolean");
}

TEST_F(OutputsCommands, TheStageLayoutNeedsAListedInterfaceWithFourOutputs) {
  open_library();
  audio->devices = std::vector<kiv_core::AudioDeviceInfo>{interface_named("laptop", "Laptop", 2, true),
                                                          interface_named("mono", "Mono", 1),
                                                          interface_named("umc", "UMC204HD", 4)};
  EXPECT_EQ(refused("use_stage_layout", R"({"device":"laptop"})"),
            "Laptop shows 2 outputs, and the click needs outputs 3–4");
  // One output must be worded in the singular, "1 output", where the laptop above has "2 outputs".
  EXPECT_EQ(refused("use_stage_layout", R"({"device":"mono"})"),
            "Mono shows 1 output, and the click needs outputs 3–4");
  EXPECT_EQ(refused("use_stage_layout", R"({"device":"umc2"})"), "umc2 is not connected");
  // Checked after the three refusals together: none of them may leave a half-applied layout.
  EXPECT_EQ(mixes(), MixSettings{});

  EXPECT_EQ(ok("use_stage_layout", R"({"device":"umc"})"), "null");
  EXPECT_TRUE(mixes().is_default_layout(AudioDeviceId{"umc"}));

  // The same interface was accepted a moment ago; with the listing failing, the command reports
  // the failure and does not go by the earlier list.
  audio->devices =
      std::unexpected(kiv_core::AudioDeviceError{kiv_core::AudioDeviceError::Unreachable{"gone"}});
  EXPECT_EQ(refused("use_stage_layout", R"({"device":"umc"})"),
            "the audio system could not be reached: gone");
}

TEST_F(OutputsCommands, UnreadableArgumentsChangeNothing) {
  open_library();
  EXPECT_EQ(refused("set_mix_output", R"({"mix":"stage","device":"x","channels":[1]})"),
            "invalid args `mix` for command `set_mix_output`: unknown variant `stage`, expected `pa` or "
            "`monitors`");
  // 70000 is above the u16 maximum of 65535, so it is refused while the arguments are read and is
  // not cut down to 4464.
  EXPECT_EQ(
      refused("set_mix_output", R"({"mix":"pa","device":"x","channels":[70000]})"),
      "invalid args `channels` for command `set_mix_output`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(
      refused("set_mix_output", R"({"mix":"pa","device":"x","channels":[-1]})"),
      "invalid args `channels` for command `set_mix_output`: invalid value: integer `-1`, expected u16");
  EXPECT_EQ(refused("set_mix_output", R"({"mix":"pa","channels":[1]})"),
            "invalid args `device` for command `set_mix_output`: command set_mix_output missing required key "
            "device");
  // The default settings are still in place after the four refusals, so reading the arguments
  // comes before any change.
  EXPECT_EQ(mixes(), MixSettings{});
}

}  // namespace
}  // namespace kiv_desktop
