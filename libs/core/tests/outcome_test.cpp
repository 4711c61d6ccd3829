/*
 * Pins the command variant's order, names and keys, and the texts and conversions of refusals,
 * errors and dispatch results. Index sequences walk the variant's alternatives, once at run time
 * for the names and once at compile time for the key counts. The result tests then follow
 * accepted, refused and failed dispatches into the two forms that callers receive.
 */
#include "core/outcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/command.hpp"

using namespace kiv_core;
using kiv_shared::TransportContext;

namespace {

// Default-constructs the alternative at each index and asks for its name, so every command must be
// default constructible. The braced list keeps the names in index order.
template <std::size_t... I>
std::vector<std::string> all_names(std::index_sequence<I...>) {
  return {std::string(command_name(Command{std::in_place_index<I>}))...};
}

// Compares the number of kKeys with the size of the tuple that fields() returns, for each
// alternative. declval only names the type, so no command is built. Sizes alone are compared:
// swapped or misspelt keys would still pass.
template <std::size_t... I>
constexpr bool keys_match_fields(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, Command>::kKeys.size() ==
           std::tuple_size_v<
               decltype(std::declval<const std::variant_alternative_t<I, Command>&>().fields())>)&&...);
}
// A command that gains a field without a key stops the build here, before a test can run.
static_assert(keys_match_fields(std::make_index_sequence<kCommandCount>{}));

}  // namespace

TEST(Commands, VariantsAreInTheirFixedOrderUnderTheirNames) {
  // The whole list is compared, so inserting, removing or moving a command fails even when each
  // name is still right.
  const std::vector<std::string> expected{
      "Play",        "Pause",       "Stop",           "Restart",          "PreviousSong",
      "NextSong",    "SelectSong",  "SelectSongAt",   "SelectSetlist",    "ToggleClick",
      "ToggleGuide", "SetVolume",   "SetTrackVolume", "SendDeviceSignal", "NextDeviceSignal",
      "Panic",       "ReloadAudio", "EnterShowMode",  "ExitShowMode"};
  EXPECT_EQ(all_names(std::make_index_sequence<kCommandCount>{}), expected);
  // Spelling and order of keys are checked for these two commands, which the count check above
  // cannot do.
  EXPECT_EQ(SetTrackVolume::kKeys, (std::array<std::string_view, 2>{"role", "level"}));
  EXPECT_EQ(SendDeviceSignal::kKeys, (std::array<std::string_view, 2>{"deviceId", "signalId"}));
}

TEST(Commands, SourcesAreNamedWithoutTheirText) {
  const std::vector<std::pair<CommandSource, std::string>> cases{
      {CommandSource::ui(), "Ui"},
      {CommandSource::midi("port 3, note 60"), "Midi"},
      {CommandSource::plugin(), "Plugin"},
      {CommandSource::recovery(), "Recovery"},
      {CommandSource::internal(), "Internal"},
  };
  for (const auto& [source, name] : cases) EXPECT_EQ(source.name(), name);
}

TEST(Outcomes, RefusalsAndErrorsReadAsTheMusicianSeesThem) {
  // The id is parsed from capitals, while the error text below expects small letters, so the case
  // of the input does not survive into the message.
  const auto song = *kiv_shared::SongId::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  const std::vector<std::pair<CommandRefusal, std::string>> refusals{
      {{CommandRefusal::NotAvailableWhile{"Pause", TransportContext::Paused}},
       "Pause is not available while paused"},
      {{CommandRefusal::NotAvailableWhile{"Stop", TransportContext::Idle}},
       "Stop is not available while idle"},
      {{CommandRefusal::ShowModeLocked{"remove song"}}, "remove song is locked because Show Mode is active"},
      {{CommandRefusal::NothingSelected{}}, "nothing is selected"},
      {{CommandRefusal::Cancelled{"NextSong", "Stop"}}, "NextSong was cancelled by Stop"},
      {{CommandRefusal::Other{"as it is"}}, "as it is"},
  };
  for (const auto& [refusal, text] : refusals) EXPECT_EQ(refusal.text(), text);

  // PositionPastEnd takes the position first and the setlist's length second: {7, 5} reads as
  // position 7 in a setlist of 5 songs.
  const std::vector<std::pair<TransportError, std::string>> errors{
      {{TransportError::NoSongSelected{}}, "no song is selected"},
      {{TransportError::NoSetlistLoaded{}}, "no setlist is loaded"},
      {{TransportError::SongNotInSetlist{song}},
       "song 0f8fad5b-d9cb-469f-a165-70867728950e is not in the current setlist"},
      {{TransportError::PositionPastEnd{7, 5}}, "position 7 is past the end of the setlist (5 songs)"},
      {{TransportError::InvalidInState{"set_track_enabled", TransportContext::Idle}},
       "set_track_enabled is not valid while idle"},
      {{TransportError::InvalidInState{"load_setlist", TransportContext::Playing}},
       "load_setlist is not valid while playing"},
      {{TransportError::Audio{"no audio interface is connected"}}, "audio: no audio interface is connected"},
      {{TransportError::NotInBuild{"SendDeviceSignal"}}, "SendDeviceSignal is not available in this build"},
  };
  for (const auto& [error, text] : errors) EXPECT_EQ(error.text(), text);
}

TEST(Outcomes, DispatchResultsMapToTheIpcOutcomeAndToARefusal) {
  const CommandRefusal refusal{CommandRefusal::NotAvailableWhile{"Pause", TransportContext::Idle}};
  const TransportError error{TransportError::NoSongSelected{}};
  const DispatchResult accepted{DispatchResult::Accepted{}};
  const DispatchResult refused{DispatchResult::Refused{refusal}};
  const DispatchResult failed{DispatchResult::Failed{error}};

  // Only an accepted command has no text. A refusal and a failure both become false with their own
  // message, so this form no longer tells them apart by type.
  EXPECT_EQ(CommandOutcome::from(accepted), (CommandOutcome{true, std::nullopt}));
  EXPECT_EQ(CommandOutcome::from(refused), (CommandOutcome{false, "Pause is not available while idle"}));
  EXPECT_EQ(CommandOutcome::from(failed), (CommandOutcome{false, "no song is selected"}));

  EXPECT_TRUE(to_command_result(accepted).has_value());
  // A refusal passes through unchanged and can still be examined by its variant.
  EXPECT_EQ(to_command_result(refused).error(), refusal);
  // A transport error has no matching refusal, so its text is wrapped in Other: NoSongSelected
  // arrives as Other with "no song is selected".
  EXPECT_EQ(to_command_result(failed).error(),
            (CommandRefusal{CommandRefusal::Other{"no song is selected"}}));
}
