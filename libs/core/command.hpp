// The musician's commands, and where a command came from.
//
// A `Command` is everything a musician can trigger from a footswitch, a key or a click; anything
// else is configuration. Every command, whatever its source, runs through `Engine::dispatch`. Each
// command record's `kName` is its variant name (the "type" tag of its JSON form, the `command` field
// of log events and of `CommandRejected`); `kKeys` are the JSON keys of its fields in field order,
// and `fields()` ties the fields in that same order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "shared/ids.hpp"
#include "shared/track.hpp"

namespace kiv_core {

using kiv_shared::DeviceId;
using kiv_shared::SetlistId;
using kiv_shared::SignalId;
using kiv_shared::SongId;
using kiv_shared::TrackRole;

// The first alternative of Command, so a default-constructed Command, and with it a default
// Binding, holds a Play.
struct Play {
  static constexpr std::string_view kName = "Play";
  // The length has to equal the number of values that fields() ties, here none, because key and
  // value belong together by position alone.
  static constexpr std::array<std::string_view, 0> kKeys{};
  // The const form ties const references for reading, the other ties plain ones that a caller can
  // assign through. Without fields both give an empty tuple.
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const Play&) const = default;
};

// An empty record: which alternative the variant holds is the whole message.
struct Pause {
  static constexpr std::string_view kName = "Pause";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const Pause&) const = default;
};

// Has the same empty shape as Pause, yet the two never compare equal inside a Command, since
// variant comparison looks at the alternative first.
struct Stop {
  static constexpr std::string_view kName = "Stop";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const Stop&) const = default;
};

struct Restart {
  static constexpr std::string_view kName = "Restart";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const Restart&) const = default;
};

// Names no song, so the record alone does not tell which one it leads to.
struct PreviousSong {
  static constexpr std::string_view kName = "PreviousSong";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const PreviousSong&) const = default;
};

struct NextSong {
  static constexpr std::string_view kName = "NextSong";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const NextSong&) const = default;
};

struct SelectSong {
  static constexpr std::string_view kName = "SelectSong";
  // The key is a literal of its own, so renaming the member song_id leaves the JSON form as it is,
  // while changing this text changes what is read and written.
  static constexpr std::array<std::string_view, 1> kKeys{"songId"};
  SongId song_id;
  auto fields() const { return std::tie(song_id); }
  auto fields() { return std::tie(song_id); }
  bool operator==(const SelectSong&) const = default;
};

struct SelectSongAt {
  static constexpr std::string_view kName = "SelectSongAt";
  static constexpr std::array<std::string_view, 1> kKeys{"index"};
  // Unsigned, so a negative index cannot be held; the record itself sets no upper limit.
  std::uint64_t index = 0;
  auto fields() const { return std::tie(index); }
  auto fields() { return std::tie(index); }
  bool operator==(const SelectSongAt&) const = default;
};

struct SelectSetlist {
  static constexpr std::string_view kName = "SelectSetlist";
  // Differs from the key of SelectSong, so the two records stay distinct in their fields as well
  // as in their tag.
  static constexpr std::array<std::string_view, 1> kKeys{"setlistId"};
  SetlistId setlist_id;
  auto fields() const { return std::tie(setlist_id); }
  auto fields() { return std::tie(setlist_id); }
  bool operator==(const SelectSetlist&) const = default;
};

// Carries no wanted state, so the record does not say whether on or off will result.
struct ToggleClick {
  static constexpr std::string_view kName = "ToggleClick";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const ToggleClick&) const = default;
};

struct ToggleGuide {
  static constexpr std::string_view kName = "ToggleGuide";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const ToggleGuide&) const = default;
};

struct SetVolume {
  static constexpr std::string_view kName = "SetVolume";
  static constexpr std::array<std::string_view, 1> kKeys{"level"};
  // Held as given, without a range check here. The defaulted comparison compares floats, so a
  // command holding NaN is not equal even to itself.
  float level = 0.0f;
  auto fields() const { return std::tie(level); }
  auto fields() { return std::tie(level); }
  bool operator==(const SetVolume&) const = default;
};

struct SetTrackVolume {
  static constexpr std::string_view kName = "SetTrackVolume";
  // The role comes first here and in fields(): for Backing at 0.5, "role" pairs with Backing and
  // "level" with 0.5. Reordering one side alone would put each value under the other's key.
  static constexpr std::array<std::string_view, 2> kKeys{"role", "level"};
  // Without arguments the record means the backing track at level 0, so a caller has to set both
  // members to mean anything else.
  TrackRole role = TrackRole::Backing;
  float level = 0.0f;
  auto fields() const { return std::tie(role, level); }
  auto fields() { return std::tie(role, level); }
  bool operator==(const SetTrackVolume&) const = default;
};

struct SendDeviceSignal {
  static constexpr std::string_view kName = "SendDeviceSignal";
  static constexpr std::array<std::string_view, 2> kKeys{"deviceId", "signalId"};
  DeviceId device_id;
  SignalId signal_id;
  // The tuple refers into this record and copies nothing, so it must not be kept longer than the
  // record lives.
  auto fields() const { return std::tie(device_id, signal_id); }
  auto fields() { return std::tie(device_id, signal_id); }
  bool operator==(const SendDeviceSignal&) const = default;
};

// Holds the device but no signal, unlike SendDeviceSignal, so which signal comes next cannot be
// read from the record.
struct NextDeviceSignal {
  static constexpr std::string_view kName = "NextDeviceSignal";
  static constexpr std::array<std::string_view, 1> kKeys{"deviceId"};
  DeviceId device_id;
  auto fields() const { return std::tie(device_id); }
  auto fields() { return std::tie(device_id); }
  bool operator==(const NextDeviceSignal&) const = default;
};

// Has nothing to fill in, so its type tag alone is enough to build it.
struct Panic {
  static constexpr std::string_view kName = "Panic";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const Panic&) const = default;
};

struct ReloadAudio {
  static constexpr std::string_view kName = "ReloadAudio";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const ReloadAudio&) const = default;
};

// Entering and leaving are two commands and not one toggle, so each states the mode it asks for,
// and sending one twice asks for the same mode again.
struct EnterShowMode {
  static constexpr std::string_view kName = "EnterShowMode";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const EnterShowMode&) const = default;
};

struct ExitShowMode {
  static constexpr std::string_view kName = "ExitShowMode";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const ExitShowMode&) const = default;
};

using Command =
    std::variant<Play, Pause, Stop, Restart, PreviousSong, NextSong, SelectSong, SelectSongAt, SelectSetlist,
                 ToggleClick, ToggleGuide, SetVolume, SetTrackVolume, SendDeviceSignal, NextDeviceSignal,
                 Panic, ReloadAudio, EnterShowMode, ExitShowMode>;

// Taken from the variant itself, so it follows the list of alternatives without being edited.
inline constexpr std::size_t kCommandCount = std::variant_size_v<Command>;
// Adding or removing an alternative stops the build here until the number is changed too. Swapping
// one record for another passes, as only the count is compared.
static_assert(kCommandCount == 19);

// The variant name of a command ("Play", "SelectSong").
std::string_view command_name(const Command& command);

// Where a command came from. `Midi` carries a text of the MIDI controller service's choosing, which
// is never logged; only the source's name is.
struct CommandSource {
  // A new enumerator also needs its case in name(), which would otherwise answer "Ui" for it.
  enum class Kind : std::uint8_t { Ui, Midi, Plugin, Recovery, Internal };

  Kind kind = Kind::Ui;
  // The factories other than midi() leave it empty; the struct itself does not enforce that.
  std::string text;  // Midi only

  // The factories fill the members by position, kind and then text, so the order of the two
  // declarations matters to them.
  static CommandSource ui() { return {Kind::Ui, {}}; }
  // Takes the text by value and moves it on, so a temporary string is handed over without copying
  // its characters.
  static CommandSource midi(std::string text) { return {Kind::Midi, std::move(text)}; }
  static CommandSource plugin() { return {Kind::Plugin, {}}; }
  static CommandSource recovery() { return {Kind::Recovery, {}}; }
  static CommandSource internal() { return {Kind::Internal, {}}; }

  // "Ui", "Midi", "Plugin", "Recovery", "Internal".
  std::string_view name() const;

  // Compares the text as well as the kind: midi("a") and midi("b") differ although name() gives
  // "Midi" for both.
  bool operator==(const CommandSource&) const = default;
};

}  // namespace kiv_core
