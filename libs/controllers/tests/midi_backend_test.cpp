/*
 * Checks what a listing of MIDI ports answers: the names shown for ports, the wording of each
 * error and the order in which systems are tried. Tests that expect the ALSA sequencer to be
 * missing skip themselves on a machine that has one. Those that make ports open JACK clients of
 * their own and look for them in the listing, so they need a running JACK server. Listings come
 * back as a value or an error, so a test asserts which of the two it got before it reads it.
 */
#include "controllers/midi_backend.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "controllers/tests/jack_ports.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/scoped_env.hpp"

namespace kiv_controllers {
namespace {

// Looks for the kernel sequencer's device node. Where it exists, the errors expected of a machine
// without ALSA need not come, so the tests that rely on them skip.
bool alsa_sequencer_present() {
  return std::filesystem::exists("/dev/snd/seq");
}

TEST(MidiError, Texts) {
  EXPECT_EQ((MidiError{MidiError::SystemUnreachable{"no server"}}.text()),
            "the MIDI system could not be reached: no server");
  EXPECT_EQ((MidiError{MidiError::NoSystem{"the ALSA sequencer is not available and JACK is not running"}}.text()),
            "No MIDI system: the ALSA sequencer is not available and JACK is not running");
  // The bound is kept as a duration and printed in the unit that fits: two seconds as "2 s", while
  // 300 ms elsewhere in these tests reads "300 ms".
  EXPECT_EQ((MidiError{MidiError::NoAnswer{std::chrono::seconds(2)}}.text()),
            "the MIDI system did not answer within 2 s");
  EXPECT_EQ((MidiError{MidiError::ControllerGone{"FS-6"}}.text()),
            "the controller FS-6 is no longer connected");
  EXPECT_EQ((MidiError{MidiError::OpenFailed{"FS-6", "busy"}}.text()), "could not open FS-6: busy");
}

TEST(MidiPortDisplayName, AlsaAddressIsLeftOutJackNamesStayWhole) {
  struct Case {
    MidiApi api;
    std::string reported;
    std::string shown;
  };
  // Only a space, digits, a colon and digits at the very end count as an ALSA address, so
  // "FS-6:FS-6 MIDI 1 20:0" loses " 20:0" but keeps the 1 before it. ALSA may number a device
  // differently when it is plugged in again. The same ending on a JACK name is part of the name
  // and stays.
  const Case cases[] = {
      {MidiApi::Alsa, "Midi Through:Midi Through Port-0 14:0", "Midi Through:Midi Through Port-0"},
      {MidiApi::Alsa, "FS-6:FS-6 MIDI 1 20:0", "FS-6:FS-6 MIDI 1"},
      {MidiApi::Alsa, "Pedal 2", "Pedal 2"},      // no address: kept
      {MidiApi::Alsa, "Pedal 2:x", "Pedal 2:x"},  // not an address
      {MidiApi::Alsa, "Pedal 20:", "Pedal 20:"},  // half an address
      {MidiApi::Alsa, " 20:0", " 20:0"},          // nothing left: kept whole
      {MidiApi::Jack, "a2j:FS-6 20:0", "a2j:FS-6 20:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(midi_port_display_name(c.api, c.reported), c.shown) << c.reported;
  }
}

TEST(PlatformMidiBackend, NameAndDebugForm) {
  PlatformMidiBackend backend;
  EXPECT_EQ(backend.name(), "rtmidi");
  EXPECT_EQ(backend.debug_form(), "PlatformMidiBackend");
}

TEST(PlatformMidiBackend, WithoutKernelSoundTheAlsaListingSaysSoInTheMusiciansWords) {
  if (alsa_sequencer_present()) GTEST_SKIP() << "this machine has an ALSA sequencer";
  PlatformMidiBackend backend({MidiApi::Alsa});
  auto ports = backend.ports();
  ASSERT_FALSE(ports.has_value());
  ASSERT_TRUE(std::holds_alternative<MidiError::NoSystem>(ports.error().kind));
  EXPECT_EQ(ports.error().text(), "No MIDI system: the ALSA sequencer is not available");
  // find_port passes the listing's error on.
  auto found = backend.find_port("anything");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), ports.error());
}

TEST(PlatformMidiBackend, WithNeitherSystemTheReasonNamesBothAndTheirOwnWordsGoToTheLogNotTheTerminal) {
  if (alsa_sequencer_present()) GTEST_SKIP() << "this machine has an ALSA sequencer";
  teska_testing::ScopedCaptureLog log;
  testing::internal::CaptureStderr();
  // The lambda keeps the changed variable to this one listing. The process id in the server's name
  // makes it unlikely that any running server matches, so JACK is missing even while the test
  // server runs. The result is built before the variable's guard is destroyed.
  auto ports = [] {
    teska_testing::ScopedEnv nobody("JACK_DEFAULT_SERVER",
                                    ("teska-nobody-" + std::to_string(::getpid())).c_str());
    return PlatformMidiBackend().ports();
  }();
  // Taken before the first assertion that can leave the test, so that stderr is given back even
  // when the listing is not what was expected.
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error().text(), "No MIDI system: the ALSA sequencer is not available and JACK is not running");
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(log->contains("the ALSA sequencer is not there"));
  EXPECT_TRUE(log->contains("no JACK server listens"));
}

TEST(PlatformMidiBackend, NoSystemConfiguredIsUnreachable) {
  // An empty list is not the same as no argument: the default backend has systems to try, this one
  // has none, and the answer is worded as unreachable, not as "No MIDI system".
  PlatformMidiBackend backend(std::vector<MidiApi>{});
  auto ports = backend.ports();
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error().text(), "the MIDI system could not be reached: no MIDI system is configured");
}

// --- against the JACK dummy server -------------------------------------------------------------

std::vector<std::string> names_of(const std::vector<MidiPortInfo>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.name);
  return out;
}

TEST(PlatformMidiBackendOnJack, ListsOtherClientsPortsAndForgetsThemWhenTheyGo) {
  PlatformMidiBackend backend({MidiApi::Jack});
  // The server may already carry ports of other clients, so the test compares against this listing
  // and not against a fixed count.
  auto before = backend.ports();
  ASSERT_TRUE(before.has_value()) << before.error().text();

  // Held by pointer so that this one can be unplugged midway while the other stays. Each
  // constructor returns with its port registered, so the next listing can be taken at once.
  auto pedal = std::make_unique<controller_testing::Footswitch>("teska-pedal", "switches");
  auto keys = std::make_unique<controller_testing::Footswitch>("teska-keys", "out");

  auto during = backend.ports();
  ASSERT_TRUE(during.has_value()) << during.error().text();
  const auto names = names_of(*during);
  EXPECT_NE(std::find(names.begin(), names.end(), "teska-pedal:switches"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "teska-keys:out"), names.end());
  EXPECT_EQ(during->size(), before->size() + 2);
  for (const auto& p : *during) EXPECT_EQ(p.id, p.name);  // JACK's full port name is unique

  // Two layers: the outer one says whether the ports could be listed, the inner one whether the
  // port was among them. A port that is not there is therefore an empty answer, not an error.
  auto found = backend.find_port("teska-pedal:switches");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((**found).name, "teska-pedal:switches");
  // One letter short of a real port: the name has to match whole, not as a prefix.
  auto missing = backend.find_port("teska-pedal:switche");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // The destructor closes the JACK client before it returns, so the following listing needs no
  // wait.
  pedal.reset();
  auto after = backend.ports();
  ASSERT_TRUE(after.has_value());
  const auto left = names_of(*after);
  EXPECT_EQ(std::find(left.begin(), left.end(), "teska-pedal:switches"), left.end());
  EXPECT_NE(std::find(left.begin(), left.end(), "teska-keys:out"), left.end());
}

TEST(PlatformMidiBackendOnJack, TheDefaultOrderFallsThroughToJackWhenAlsaCannotBeReached) {
  // With a sequencer present, ALSA could answer the listing itself and the JACK port would not
  // have to appear.
  if (alsa_sequencer_present()) GTEST_SKIP() << "this machine has an ALSA sequencer";
  controller_testing::Footswitch pedal("teska-fallthrough", "fs");
  PlatformMidiBackend backend;
  auto ports = backend.ports();
  ASSERT_TRUE(ports.has_value()) << ports.error().text();
  const auto names = names_of(*ports);
  EXPECT_NE(std::find(names.begin(), names.end(), "teska-fallthrough:fs"), names.end());
}

}  // namespace
}  // namespace kiv_controllers
