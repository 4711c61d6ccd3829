// The Outputs page: its view and its four routing changes, over the real project service (with an
// in-memory store), the real device list on the fake device host, and a recording transport.
#include "audio/outputs.hpp"

#include <gtest/gtest.h>

#include "audio/sondo_backend.hpp"
#include "engine_support.hpp"
#include "libs/core/tests/fake_transport.hpp"
#include "libs/core/tests/project_fixture.hpp"

using namespace kiv_audio;
using engine_testing::interface;
using kiv_shared::AudioDeviceId;
using kiv_shared::Mix;
using kiv_shared::OutputTarget;

namespace {

// Sets up a four-output and a two-output interface on the fake host. The tests change routing
// through context() and then check three things: what the project stored, what the view shows and
// how often the song was reloaded.
class Outputs : public project_testing::ProjectServiceTest {
 protected:
  Outputs() : host(sondo::FakeHost::create()), backend(host) {
    // The order matters to the JSON test, which expects the devices listed this way round and the
    // first one as the default.
    host->add_endpoint(interface("usb-umc", "UMC204HD", 4));
    host->add_endpoint(interface("hdmi", "HDMI", 2));
  }

  OutputsContext context() {
    // The two lambdas read the members when they are called, so a test sets preferred or playing
    // before it asks for the view.
    return OutputsContext{service, backend, &transport, [this] { return preferred; }, [this] { return playing; }};
  }
  // Reads the stored, zero-based routing, where the view shows it one-based.
  kiv_shared::MixSettings mixes() { return snapshot().show.mixes; }
  // Counts from the start of the test, so later checks compare running totals.
  std::size_t reloads() {
    const auto calls = transport.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "reload_audio"));
  }

  // Declared before backend, which is constructed from it.
  std::shared_ptr<sondo::FakeHost> host;
  SondoBackend backend;
  teska_testing::FakeTransport transport;
  std::optional<AudioDeviceId> preferred;
  std::vector<kiv_core::OpenOutput> playing;  // what the engine has open
};

const AudioDeviceId kUmc{"usb-umc"};

}  // namespace

TEST(OutputChannels, OneBasedAtTheBoundaryZeroBasedInTheShow) {
  EXPECT_EQ(zero_based_channel(1), 0);
  EXPECT_EQ(zero_based_channel(4), 3);
  // Zero has no channel below it and stays 0, so 0 and 1 both become channel 0.
  EXPECT_EQ(zero_based_channel(0), 0);
  EXPECT_EQ(one_based_channel(0), 1);
  EXPECT_EQ(one_based_channel(65534), 65535);
  // Adding one to 65535 would wrap round to 0 in 16 bits, so the top value stays as it is.
  EXPECT_EQ(one_based_channel(65535), 65535);
}

TEST_F(Outputs, ARoutingChangeIsStoredZeroBasedShownOneBasedAndReopensTheSong) {
  open();
  // Outputs 3 and 4 are stored as channels 2 and 3.
  ASSERT_TRUE(set_mix_output(context(), Mix::Pa, kUmc, {3, 4}));
  EXPECT_EQ(mixes().pa, (OutputTarget{kUmc, {2, 3}}));
  EXPECT_EQ(reloads(), 1u);
  const auto view = outputs_snapshot(context());
  EXPECT_EQ(view.pa.channels, (std::vector<std::uint16_t>{3, 4}));
  EXPECT_EQ(view.pa.device, "usb-umc");
  EXPECT_EQ(view.pa.device_name, "UMC204HD");
  EXPECT_TRUE(view.pa.connected);
  EXPECT_TRUE(view.pa.reachable);
  EXPECT_FALSE(view.pa.problem);

  // Outputs 0 and 1 both become channel 0: refused, nothing stored, nothing reopened.
  auto refused = set_mix_output(context(), Mix::Pa, kUmc, {0, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "channel 0 is listed twice for the PA");
  EXPECT_EQ(mixes().pa, (OutputTarget{kUmc, {2, 3}}));
  EXPECT_EQ(reloads(), 1u);

  // No channels at all clears the mix.
  ASSERT_TRUE(set_mix_output(context(), Mix::Pa, kUmc, {}));
  EXPECT_FALSE(mixes().pa);
  // Clearing a mix is a routing change like the others and reloads the song too, while the refused
  // one above did not.
  EXPECT_EQ(reloads(), 2u);
}

TEST_F(Outputs, MonitorsOnAnInterfaceThatIsNotConnectedAreKeptAndShownUnreachable) {
  open();
  // An id that no connected interface has is accepted and stored, and the view reports the trouble
  // instead.
  ASSERT_TRUE(set_mix_output(context(), Mix::Monitors, AudioDeviceId{"usb-gone"}, {1, 2}));
  const auto view = outputs_snapshot(context());
  EXPECT_EQ(view.monitors.device, "usb-gone");
  EXPECT_FALSE(view.monitors.device_name);
  EXPECT_FALSE(view.monitors.connected);
  EXPECT_FALSE(view.monitors.reachable);
  EXPECT_EQ(view.monitors.problem, "The band monitors are routed to usb-gone, which is not connected");
  // The whole list is compared, so the PA must add no problem of its own.
  EXPECT_EQ(view.problems, std::vector<std::string>{*view.monitors.problem});
  EXPECT_TRUE(view.pa.reachable) << "the PA without a target falls back to an interface's first outputs";

  // With no role in the band monitors nothing is missed.
  ASSERT_TRUE(set_monitor_include(context(), TrackRole::Click, false));
  ASSERT_TRUE(set_monitor_include(context(), TrackRole::Guide, false));
  EXPECT_TRUE(outputs_snapshot(context()).problems.empty());
  // One reload for the routing and one for each of the two switches.
  EXPECT_EQ(reloads(), 3u);
}

// Beside what the routing names, the view says where the loaded song plays each mix now: a stand-in
// for the PA, the band monitors nowhere, or both where they belong.
TEST_F(Outputs, TheViewSaysWhereTheLoadedSongPlaysEachMixNow) {
  open();
  ASSERT_TRUE(set_mix_output(context(), Mix::Pa, kUmc, {1, 2}));
  ASSERT_TRUE(set_mix_output(context(), Mix::Monitors, AudioDeviceId{"hdmi"}, {1, 2}));
  // Playing is what the engine reports as open, while pa and monitors are the device ids the view
  // should give, or none.
  struct Case {
    const char* name;
    std::vector<kiv_core::OpenOutput> playing;
    std::optional<std::string> pa, monitors;
  };
  const std::vector<Case> cases{
      {"no song open", {}, std::nullopt, std::nullopt},
      {"where the routing names",
       {{"PA", kUmc, "UMC204HD", true}, {"Monitors", AudioDeviceId{"hdmi"}, "HDMI", true}},
       "usb-umc",
       "hdmi"},
      {"the PA on a stand-in, the monitors nowhere", {{"PA", AudioDeviceId{"hdmi"}, "HDMI", true}}, "hdmi", std::nullopt},
      {"one interface carrying both", {{"PA and Monitors", kUmc, "UMC204HD", true}}, "usb-umc", "usb-umc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The routing stays the same through all the cases, so a changed answer can come only from
    // what the engine has open.
    playing = c.playing;
    const auto view = outputs_snapshot(context());
    EXPECT_EQ(view.song_open, !c.playing.empty());
    EXPECT_EQ(view.pa.playing_on, c.pa);
    // An output that carries both mixes counts for each of them, so in the last case the PA and
    // the monitors both give usb-umc.
    EXPECT_EQ(view.monitors.playing_on, c.monitors);
  }
}

TEST_F(Outputs, WithoutAnOpenProjectTheDefaultRoutingIsShown) {
  const auto view = outputs_snapshot(context());
  EXPECT_FALSE(view.pa.device);
  // The two mixes differ when nothing is assigned: the PA falls back to an interface's first
  // outputs, the monitors have no fallback.
  EXPECT_TRUE(view.pa.reachable);
  EXPECT_FALSE(view.monitors.reachable);
  EXPECT_EQ(view.monitors.problem, "The band monitors have no output assigned");
  EXPECT_FALSE(view.monitor_backing);
  EXPECT_TRUE(view.monitor_click);
  EXPECT_TRUE(view.monitor_guide);
  EXPECT_FALSE(view.stage_layout);
  EXPECT_FALSE(view.advice) << "the UMC shows four outputs";
  EXPECT_EQ(view.devices.size(), 2u);

  auto refused = set_mix_output(context(), Mix::Pa, kUmc, {1, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no project is open");
  // The refusal comes before the transport is touched, so nothing is reloaded.
  EXPECT_EQ(reloads(), 0u);
}

TEST_F(Outputs, WithoutInterfacesNothingIsReachable) {
  open();
  host->set_available(false);
  const auto view = outputs_snapshot(context());
  EXPECT_TRUE(view.devices.empty());
  // One general problem stands in for those of the separate mixes, so the PA is unreachable and
  // yet has no problem of its own.
  EXPECT_EQ(view.problems, std::vector<std::string>{"no audio interface is connected"});
  EXPECT_FALSE(view.pa.reachable);
  EXPECT_FALSE(view.monitors.reachable);
  EXPECT_FALSE(view.pa.problem);
  // The advice appears when no listed interface has four outputs, which includes an empty list.
  EXPECT_EQ(view.advice, std::string(kFourOutputsAdvice));
}

TEST_F(Outputs, ThePreferredInterfaceDecidesWhatTheViewSays) {
  open();
  ASSERT_TRUE(set_mix_output(context(), Mix::Monitors, kUmc, {3, 4}));
  // The UMC stays connected and has the channels, but audio now plays through the HDMI interface,
  // and that alone makes the monitors unreachable.
  preferred = AudioDeviceId{"hdmi"};
  const auto view = outputs_snapshot(context());
  EXPECT_EQ(view.monitors.problem,
            "The band monitors are routed to usb-umc, but audio is playing through HDMI");
  EXPECT_FALSE(view.monitors.reachable);
}

TEST_F(Outputs, TheStageLayoutNeedsAListedInterfaceWithFourOutputs) {
  open();
  // A single output checks the singular wording of the refusal, "1 output".
  host->add_endpoint(interface("mono", "Mono", 1));
  struct Case {
    std::string device;
    std::string refusal;
  };
  const Case refusals[] = {
      {"hdmi", "HDMI shows 2 outputs, and the click needs outputs 3–4"},
      {"mono", "Mono shows 1 output, and the click needs outputs 3–4"},
      {"usb-away", "usb-away is not connected"},
  };
  for (const Case& c : refusals) {
    auto refused = use_stage_layout(context(), AudioDeviceId{c.device});
    ASSERT_FALSE(refused) << c.device;
    EXPECT_EQ(refused.error(), c.refusal);
  }
  EXPECT_EQ(reloads(), 0u);

  // The guide is switched off first, to show that applying the layout does not turn it back on.
  ASSERT_TRUE(set_monitor_include(context(), TrackRole::Guide, false));
  ASSERT_TRUE(use_stage_layout(context(), kUmc));
  auto view = outputs_snapshot(context());
  EXPECT_EQ(view.stage_layout, "usb-umc");
  EXPECT_EQ(view.pa.channels, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(view.monitors.channels, (std::vector<std::uint16_t>{3, 4}));
  EXPECT_FALSE(view.monitor_guide) << "the guide keeps its switch";
  EXPECT_TRUE(view.problems.empty());

  ASSERT_TRUE(set_monitor_include(context(), TrackRole::Guide, true));
  EXPECT_EQ(outputs_snapshot(context()).stage_layout, "usb-umc") << "the guide is no part of the layout";
  ASSERT_TRUE(set_monitor_include(context(), TrackRole::Click, false));
  // The layout is recognised from the settings as they stand: with the click out of the monitors
  // it no longer counts, though the channels have not moved.
  EXPECT_FALSE(outputs_snapshot(context()).stage_layout);
}

TEST_F(Outputs, AChangeIsKeptWhenTheSongCannotBeReopenedAndRefusedInShowMode) {
  open();
  // The reload is made to fail, and the change must still succeed: the routing is stored, and the
  // failure shows up in the log alone.
  transport.fail("reload_audio", kiv_core::TransportError{kiv_core::TransportError::NoSongSelected{}});
  ASSERT_TRUE(set_mix_output(context(), Mix::Pa, kUmc, {1, 2}));
  EXPECT_EQ(mixes().pa, (OutputTarget{kUmc, {0, 1}}));
  EXPECT_EQ(log->with_message("the song could not be reopened after a routing change").size(), 1u);

  show_mode(true);
  // In Show Mode the change itself is refused, so the PA routing stored above must still be there.
  auto refused = clear_mix_output(context(), Mix::Pa);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "clear mix is locked because Show Mode is active");
  EXPECT_TRUE(mixes().pa);
}

TEST_F(Outputs, TheViewsJsonForm) {
  open();
  ASSERT_TRUE(set_mix_output(context(), Mix::Pa, kUmc, {1, 2}));
  // Just the PA is open, so one mix shows a filled playingOn and the other a null.
  playing = {{"PA", kUmc, "UMC204HD", true}};
  kiv_shared::json::Writer out;
  write_json(out, outputs_snapshot(context()));
  // The text is compared as a whole, so the order of the keys counts, a missing value must be
  // written as null rather than left out, and channels appear one-based.
  EXPECT_EQ(
      out.text(),
      R"({"pa":{"mix":"pa","device":"usb-umc","deviceName":"UMC204HD","connected":true,"channels":[1,2],)"
      R"("reachable":true,"problem":null,"playingOn":"usb-umc","playingOnName":"UMC204HD"},"monitors":)"
      R"({"mix":"monitors","device":null,"deviceName":null,)"
      R"("connected":false,"channels":[],"reachable":false,"problem":"The band monitors have no output )"
      R"(assigned","playingOn":null,"playingOnName":null},"monitorBacking":false,"monitorClick":true,)"
      R"("monitorGuide":true,"stageLayout":null,)"
      R"("advice":null,"devices":[{"id":"usb-umc","name":"UMC204HD","outputChannels":4,)"
      R"("defaultSampleRate":48000,"isDefault":true},{"id":"hdmi","name":"HDMI","outputChannels":2,)"
      R"("defaultSampleRate":48000,"isDefault":false}],"problems":["The band monitors have no output )"
      R"(assigned"],"songOpen":true})");
}
