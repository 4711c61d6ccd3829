/*
 * Pins down how a MIDI trigger is described and ordered, and how a list of bindings becomes a map.
 * The description is more than display text, since a repeated trigger is reported by it. The order
 * matters because the list made from a map comes out in it.
 */
#include "core/binding.hpp"

#include <gtest/gtest.h>

using namespace kiv_core;

TEST(MidiTrigger, DescribesWithTheChannelOneBased) {
  EXPECT_EQ(MidiTrigger::note(9, 36).describe(), "Note 36 on channel 10");
  EXPECT_EQ(MidiTrigger::control_change(0, 64).describe(), "CC 64 on channel 1");
  EXPECT_EQ(MidiTrigger::program_change(16, 5).describe(), "Program 5 on channel 17");
  // The channel is widened before one is added: 255 becomes 256 instead of wrapping to 0.
  EXPECT_EQ(MidiTrigger::note(255, 200).describe(), "Note 200 on channel 256");
}

TEST(MidiTrigger, OrdersByKindThenChannelThenNumber) {
  BindingMap map;
  map[MidiTrigger::program_change(0, 1)] = Play{};
  map[MidiTrigger::note(1, 0)] = Play{};
  // Number 200 on channel 0 must still come before number 0 on channel 1.
  map[MidiTrigger::note(0, 200)] = Play{};
  map[MidiTrigger::control_change(0, 0)] = Play{};
  auto list = bindings_to_list(map);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].trigger, MidiTrigger::note(0, 200));
  EXPECT_EQ(list[1].trigger, MidiTrigger::note(1, 0));
  EXPECT_EQ(list[2].trigger, MidiTrigger::control_change(0, 0));
  EXPECT_EQ(list[3].trigger, MidiTrigger::program_change(0, 1));
}

TEST(Bindings, ATriggerMetTwiceStopsTheListWhateverTheCommands) {
  const auto a = MidiTrigger::note(0, 1), b = MidiTrigger::note(9, 36);
  // Read from the front, b repeats at the third entry and a only at the fourth, so b is named.
  auto dup = bindings_from_list({{a, Play{}}, {b, Stop{}}, {b, Stop{}}, {a, Pause{}}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "Note 36 on channel 10");
  auto other_kind = bindings_from_list({{b, Play{}}, {MidiTrigger::control_change(9, 36), Play{}}});
  ASSERT_TRUE(other_kind.has_value());
  EXPECT_EQ(other_kind->size(), 2u);
}
