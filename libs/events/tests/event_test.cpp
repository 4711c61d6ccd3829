/*
 * Holds the event types to the shape that the JSON writer relies on. A static_assert compares the
 * number of keys with the number of fields for each alternative of the variant, so a mismatch
 * stops the build. The runtime tests then pin the names and their order, and check on sample
 * events that fields() ties the members in key order and can be assigned through.
 */
#include "events/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using namespace kiv_events;

namespace {

// Walks the whole variant at compile time. fields() is named only inside decltype, so it is not
// called and no event is built; declval of a const reference picks the const form, the one
// write_event uses.
template <std::size_t... I>
constexpr bool keys_match_fields(std::index_sequence<I...>) {
  // For PlaybackPositionChanged this compares three keys with a tuple of three. One alternative
  // that differs makes the whole fold false.
  return ((std::variant_alternative_t<I, Event>::kKeys.size() ==
           std::tuple_size_v<
               decltype(std::declval<const std::variant_alternative_t<I, Event>&>().fields())>)&&...);
}
// Every event names exactly one JSON key per field.
static_assert(keys_match_fields(std::make_index_sequence<kEventCount>{}));

// Builds each alternative by index from no arguments, so every event type must be constructible
// that way. The pack expands in index order, which makes the result the variant's own order.
template <std::size_t... I>
std::vector<std::string> all_names(std::index_sequence<I...>) {
  return {std::string(event_name(Event{std::in_place_index<I>}))...};
}

}  // namespace

TEST(Events, VariantsAreInTheirFixedOrderUnderTheirNames) {
  // An event added, renamed or moved has to be changed here as well. Comparing whole vectors also
  // catches an extra name at the end.
  const std::vector<std::string> expected{"ShowOpened",
                                          "ShowClosed",
                                          "SetlistSelected",
                                          "SongSelected",
                                          "SongStarted",
                                          "SongFinished",
                                          "PlaybackPaused",
                                          "PlaybackResumed",
                                          "PlaybackStopped",
                                          "PlaybackPositionChanged",
                                          "PreloadCompleted",
                                          "PreloadFailed",
                                          "TrackEnabledChanged",
                                          "PracticeLoopChanged",
                                          "PlaybackRateChanged",
                                          "GuitarRemovalChanged",
                                          "MetronomeChanged",
                                          "PracticeLoopWrapped",
                                          "MetronomeBeat",
                                          "OutputChanged",
                                          "AudioDeviceChanged",
                                          "AudioDeviceLost",
                                          "AudioStreamRecovered",
                                          "ControllerConnected",
                                          "ControllerDisconnected",
                                          "MidiLearnStateChanged",
                                          "ControllerMappingChanged",
                                          "DevicesChanged",
                                          "DeviceConnectionChanged",
                                          "DeviceSignalSent",
                                          "DeviceSignalFailed",
                                          "BluetoothScanUpdated",
                                          "TimelineCueReached",
                                          "ShowModeEntered",
                                          "ShowModeExited",
                                          "IdleLoopChanged",
                                          "PanicTriggered",
                                          "PanicArmed",
                                          "CommandRejected",
                                          "ProjectChanged",
                                          "ProjectSaveFailed",
                                          "RecoveryCompleted",
                                          "RecoveryFailed",
                                          "EngineFault",
                                          "TrackFileChanged"};
  EXPECT_EQ(all_names(std::make_index_sequence<kEventCount>{}), expected);
}

TEST(Events, FieldsTieInKeyOrder) {
  auto song = SongId::generate();
  // The two Frames values differ so that swapped members would show: they share one type, and the
  // compiler would accept either order.
  PlaybackPositionChanged moved{song, Frames{10}, Frames{20}};
  EXPECT_EQ(PlaybackPositionChanged::kKeys,
            (std::array<std::string_view, 3>{"songId", "position", "duration"}));
  EXPECT_EQ(std::get<0>(moved.fields()), song);
  EXPECT_EQ(std::get<1>(moved.fields()), Frames{10});
  EXPECT_EQ(std::get<2>(moved.fields()), Frames{20});

  // A reader fills an event through the same tie.
  DeviceSignalFailed failed;
  auto device = DeviceId::generate();
  // On a non-const event fields() gives a tuple of references, so this assignment writes the
  // members themselves, one by one. The values must therefore stand in the order of kKeys.
  failed.fields() =
      std::make_tuple(device, std::optional<SignalId>{}, std::string("that device is no longer saved"));
  EXPECT_EQ(failed.device_id, device);
  EXPECT_FALSE(failed.signal_id.has_value());
  EXPECT_EQ(DeviceSignalFailed::kKeys, (std::array<std::string_view, 3>{"deviceId", "signalId", "reason"}));
}
