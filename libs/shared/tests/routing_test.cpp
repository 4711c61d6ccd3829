/*
 * Checks how output targets are given to the two mixes of a MixSettings and how its default layout
 * is recognised. set_output either stores the whole target or returns an error and changes
 * nothing. default_layout puts both mixes on one device and sets the backing and click switches,
 * and is_default_layout compares against that result. The guide switch takes no part in either.
 */
#include "shared/routing.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using kiv_shared::AudioDeviceId;
using kiv_shared::Mix;
using kiv_shared::MixError;
using kiv_shared::MixSettings;
using kiv_shared::OutputTarget;

// Two devices, so that a test can tell a wrong device from wrong channels.
const AudioDeviceId kUmc{"alsa_output.usb-umc204hd"};
const AudioDeviceId kOther{"alsa_output.pci-onboard"};

TEST(MixSettings, SetOutputRefusesBadChannelListsWithTheirTextsAndKeepsTheOldTarget) {
  struct Case {
    Mix mix;
    std::vector<std::uint16_t> channels;
    std::string text;
  };
  // Channels are named by their stored numbers, which start at 0. In 5, 3, 3, 5 the second 3 is
  // met at index 2, before the second 5 at index 3.
  const Case cases[] = {
      {Mix::Pa, {}, "a mix must use at least one channel"},
      {Mix::Pa, {1, 2, 1}, "channel 1 is listed twice for the PA"},
      {Mix::Monitors, {0, 0}, "channel 0 is listed twice for the Band monitors"},
      // The first repeat met walking from the front is named, not the smallest.
      {Mix::Monitors, {5, 3, 3, 5}, "channel 3 is listed twice for the Band monitors"},
  };
  for (const auto& c : cases) {
    MixSettings s;
    // Starts from a filled layout on kUmc and then tries a target on kOther, so even a change of
    // the device alone would show against the copy.
    s.default_layout(kUmc);
    const MixSettings before = s;
    auto r = s.set_output(c.mix, OutputTarget{kOther, c.channels});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(s, before) << c.text;
  }
}

TEST(MixSettings, SetOutputStoresChannelsInTheGivenOrderAndLeavesSwitchesAlone) {
  MixSettings s;
  // Both switches are set against their defaults, so a call that reset them would be noticed.
  s.monitor_backing = true;
  s.monitor_click = false;
  // The list must not be sorted: is_default_layout also tells swapped channels apart.
  ASSERT_TRUE(s.set_output(Mix::Pa, OutputTarget{kUmc, {2, 1}}));
  ASSERT_TRUE(s.set_output(Mix::Monitors, OutputTarget{kOther, {0, 7}}));
  EXPECT_EQ(s.pa, (OutputTarget{kUmc, {2, 1}}));
  EXPECT_EQ(s.monitors, (OutputTarget{kOther, {0, 7}}));
  EXPECT_TRUE(s.monitor_backing);
  EXPECT_FALSE(s.monitor_click);
  EXPECT_EQ(s.pa->highest_channel(), 2);
  // An OutputTarget can hold an empty list, as set_output is what refuses it, so the highest
  // channel has to be optional.
  EXPECT_EQ((OutputTarget{kUmc, {}}).highest_channel(), std::nullopt);
}

TEST(MixSettings, DuplicateChannelErrorCarriesTheStoredChannelAndMix) {
  MixSettings s;
  auto r = s.set_output(Mix::Monitors, OutputTarget{kUmc, {3, 3}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (MixError{MixError::DuplicateChannel{3, Mix::Monitors}}));
}

TEST(MixSettings, ClearOutputRemovesOnlyThatMix) {
  MixSettings s;
  s.default_layout(kUmc);
  s.monitor_guide = false;
  s.clear_output(Mix::Monitors);
  EXPECT_FALSE(s.monitors);
  EXPECT_EQ(s.pa, (OutputTarget{kUmc, {0, 1}}));
  EXPECT_FALSE(s.monitor_backing);
  EXPECT_TRUE(s.monitor_click);
  EXPECT_FALSE(s.monitor_guide);
}

TEST(MixSettings, DefaultLayoutKeepsTheGuideSwitchAndIsRecognisedOnlyForItsDevice) {
  MixSettings s;
  // All three switches start against their defaults: default_layout must put backing and click
  // back and leave the guide off.
  s.monitor_guide = false;
  s.monitor_backing = true;
  s.monitor_click = false;
  s.default_layout(kUmc);
  EXPECT_EQ(s.pa, (OutputTarget{kUmc, {0, 1}}));
  EXPECT_EQ(s.monitors, (OutputTarget{kUmc, {2, 3}}));
  EXPECT_FALSE(s.monitor_backing);
  EXPECT_TRUE(s.monitor_click);
  EXPECT_FALSE(s.monitor_guide);
  EXPECT_TRUE(s.is_default_layout(kUmc));
  EXPECT_FALSE(s.is_default_layout(kOther));
}

TEST(MixSettings, IsDefaultLayoutIsFalseForEveryNearMiss) {
  struct Case {
    const char* what;
    // Makes one change to a fresh default layout. The rows that reach into pa or monitors rely on
    // default_layout having filled both.
    void (*spoil)(MixSettings&);
  };
  const Case cases[] = {
      {"pa channels swapped",
       [](MixSettings& s) {
         s.pa->channels = {1, 0};
       }},
      {"monitor channels swapped",
       [](MixSettings& s) {
         s.monitors->channels = {3, 2};
       }},
      {"pa absent", [](MixSettings& s) { s.pa.reset(); }},
      {"monitors absent", [](MixSettings& s) { s.monitors.reset(); }},
      {"monitors on another device", [](MixSettings& s) { s.monitors->device = kOther; }},
      {"backing in the monitors", [](MixSettings& s) { s.monitor_backing = true; }},
      {"click out of the monitors", [](MixSettings& s) { s.monitor_click = false; }},
      {"pa on three channels",
       [](MixSettings& s) {
         s.pa->channels = {0, 1, 2};
       }},
  };
  for (const auto& c : cases) {
    MixSettings s;
    s.default_layout(kUmc);
    c.spoil(s);
    EXPECT_FALSE(s.is_default_layout(kUmc)) << c.what;
  }
  MixSettings guide_off;
  guide_off.default_layout(kUmc);
  guide_off.monitor_guide = false;
  EXPECT_TRUE(guide_off.is_default_layout(kUmc));
}

TEST(MixSettings, DebugFormNamesTheFieldsInOrder) {
  MixSettings s;
  // Only the PA is set, so the text shows both a Some and a None. The switches printed are the
  // defaults of a new MixSettings.
  ASSERT_TRUE(s.set_output(Mix::Pa, OutputTarget{kUmc, {0, 1}}));
  std::ostringstream out;
  out << s;
  EXPECT_EQ(
      out.str(),
      "MixSettings { pa: Some(OutputTarget { device: \"alsa_output.usb-umc204hd\", channels: [0, 1] }), "
      "monitors: None, monitor_backing: false, monitor_click: true, monitor_guide: true }");
}

}  // namespace
