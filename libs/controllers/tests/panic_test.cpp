/*
 * Checks the Panic messages and their delivery: first the fixed table of bytes, then a sink with
 * no system to use, then real sends to JACK input ports that record what arrives. Delivery happens
 * on JACK's own thread, so the tests wait for a message count before they compare. A captured log
 * shows that these successful panics write nothing.
 */
#include <gtest/gtest.h>

#include "controllers/midi_panic.hpp"
#include "controllers/tests/jack_ports.hpp"
#include "tests/support/capture_log.hpp"

namespace kiv_controllers {
namespace {

using namespace std::chrono_literals;
using controller_testing::Bytes;
using controller_testing::Synth;

// Turns the fixed-size messages into byte vectors, the form in which a Synth records them, so that
// whole sequences compare in order.
std::vector<Bytes> expected_messages() {
  std::vector<Bytes> out;
  for (const auto& m : midi_panic_messages()) out.emplace_back(m.begin(), m.end());
  return out;
}

TEST(MidiPanicMessages, AllSoundOffThenAllNotesOffOnEachChannelInTurn) {
  const auto m = midi_panic_messages();
  // Two messages for each of 16 channels: channel c has index 2c and 2c + 1, so index 30 is
  // channel 15, status 0xBF.
  ASSERT_EQ(m.size(), 32u);
  EXPECT_EQ(m[0], (MidiShortMessage{0xB0, 0x78, 0x00}));
  EXPECT_EQ(m[1], (MidiShortMessage{0xB0, 0x7B, 0x00}));
  EXPECT_EQ(m[2], (MidiShortMessage{0xB1, 0x78, 0x00}));
  EXPECT_EQ(m[30], (MidiShortMessage{0xBF, 0x78, 0x00}));
  EXPECT_EQ(m[31], (MidiShortMessage{0xBF, 0x7B, 0x00}));
}

TEST(PlatformPanicSink, WithoutAMidiSystemThereIsNothingToSilenceAndNothingToSay) {
  teska_testing::ScopedCaptureLog log;
  PlatformPanicSink sink(std::vector<MidiApi>{});
  EXPECT_EQ(sink.debug_form(), "PlatformPanicSink");
  EXPECT_TRUE(sink.send_panic().has_value());
  EXPECT_TRUE(log->events().empty());
}

TEST(PlatformPanicSinkOnJack, WithNoOutputPortThePanicSucceedsWithoutALogLine) {
  teska_testing::ScopedCaptureLog log;
  EXPECT_TRUE(PlatformPanicSink({MidiApi::Jack}).send_panic().has_value());
  EXPECT_TRUE(log->events().empty());
}

TEST(PlatformPanicSinkOnJack, EverySynthReceivesExactlyTheNinetySixBytesAsThirtyTwoMessages) {
  teska_testing::ScopedCaptureLog log;
  Synth first("teska-synth", "in"), second("teska-sampler", "midi in");
  PlatformPanicSink sink({MidiApi::Jack});
  ASSERT_TRUE(sink.send_panic().has_value());
  for (const Synth* synth : {&first, &second}) {
    // Waiting for 32 only sets a lower limit; the comparison after it also fails on extra, split
    // or reordered messages.
    ASSERT_TRUE(synth->wait_for(32, 10s)) << synth->id() << " got " << synth->received().size();
    EXPECT_EQ(synth->received(), expected_messages()) << synth->id();
  }
  // A second panic opens every port again.
  ASSERT_TRUE(sink.send_panic().has_value());
  // The recorder is never emptied, so the second panic brings the count to 64.
  ASSERT_TRUE(first.wait_for(64, 10s));
  EXPECT_TRUE(log->events().empty());
}

}  // namespace
}  // namespace kiv_controllers
