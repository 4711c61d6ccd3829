// The device lists and the program's version, through the dispatcher.
#include <gtest/gtest.h>

#include "apps/desktop/tests/desktop_fixture.hpp"

namespace kiv_desktop {
namespace {

using desktop_testing::interface_named;

class ApplicationCommands : public desktop_testing::HeadlessApp {};

TEST_F(ApplicationCommands, AudioDevicesInTheBackendsOrderOrEmptyWhenTheyCannotBeListed) {
  audio->devices =
      std::vector<kiv_core::AudioDeviceInfo>{interface_named("alsa_output.usb-UMC204HD", "UMC204HD", 4),
                                             interface_named("pa \"main\"", "PA", 2, true)};
  // The quotes inside the second id must come back escaped, so the answer stays valid JSON. The
  // first interface is given no default flag and shows `isDefault` as false.
  EXPECT_EQ(
      ok("audio_devices"),
      R"([{"id":"alsa_output.usb-UMC204HD","name":"UMC204HD","outputChannels":4,"defaultSampleRate":48000,)"
      R"("isDefault":false},{"id":"pa \"main\"","name":"PA","outputChannels":2,"defaultSampleRate":48000,)"
      R"("isDefault":true}])");
  audio->devices =
      std::unexpected(kiv_core::AudioDeviceError{kiv_core::AudioDeviceError::Unreachable{"down"}});
  // A failed listing is still a successful call: the page gets an empty list and no error.
  EXPECT_EQ(ok("audio_devices"), "[]");
}

TEST_F(ApplicationCommands, MidiPortsInTheSystemsOrderOrEmptyWhenTheyCannotBeListed) {
  midi->listed = std::vector<kiv_controllers::MidiPortInfo>{{"a2j:FS-6", "FS-6"}, {"keys:out", "Keys"}};
  EXPECT_EQ(ok("midi_ports"), R"([{"id":"a2j:FS-6","name":"FS-6"},{"id":"keys:out","name":"Keys"}])");
  midi->listed =
      std::unexpected(kiv_controllers::MidiError{kiv_controllers::MidiError::SystemUnreachable{"x"}});
  // As with the audio devices, an unreachable MIDI system answers an empty list.
  EXPECT_EQ(ok("midi_ports"), "[]");
}

TEST_F(ApplicationCommands, AppInfoAnswersTheVersionAndTheShellsVersion) {
  EXPECT_EQ(ok("app_info"), R"({"version":"1.1.0","shellVersion":"2.50.6"})");
  // The version set here shows up in the very next answer, while the program's own version stays
  // as it was.
  dispatcher().set_shell_version("2.52.1");
  EXPECT_EQ(ok("app_info"), R"({"version":"1.1.0","shellVersion":"2.52.1"})");
}

TEST_F(ApplicationCommands, LibraryFailureAnswersWhyTheLibraryDidNotOpenOrNull) {
  EXPECT_EQ(ok("library_failure"), "null");
  // The reason holds quotes of its own, which must be escaped again in the JSON string of the
  // answer.
  state().set_library_failure("could not read show.json: \"x\" is not valid project data");
  EXPECT_EQ(ok("library_failure"), R"("could not read show.json: \"x\" is not valid project data")");
}

TEST(AppInfo, TheBuildsOwnVersionsAreTheConfiguredOneAndTheWebViewsBuiltAgainst) {
  const AppInfo info = build_app_info();
  EXPECT_EQ(info.version, "1.1.0");
  // The WebKitGTK version this program is built against: "major.minor.micro".
  ASSERT_FALSE(info.shell_version.empty());
  // Two dots mean three parts, as in "2.52.1". The value itself depends on the build, so just its
  // form is checked.
  EXPECT_EQ(std::count(info.shell_version.begin(), info.shell_version.end(), '.'), 2) << info.shell_version;
}

}  // namespace
}  // namespace kiv_desktop
