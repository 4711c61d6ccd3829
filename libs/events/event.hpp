// The events of the bus: every change of state that anything outside its owner needs to know
// about. Each event is a small record whose `kName` is its variant name (the "type" tag of its JSON
// form) and whose `kKeys` are the JSON keys of its fields, in field order; `fields()` ties the
// fields in that same order, so a writer or reader can walk them generically.
//
// The variant order of `Event` is fixed: the front end and the stored forms rely on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "shared/ids.hpp"
#include "shared/measures.hpp"
#include "shared/track.hpp"
#include "shared/transport_state.hpp"

namespace kiv_events {

using kiv_shared::AudioDeviceId;
using kiv_shared::DeviceId;
using kiv_shared::Frames;
using kiv_shared::IdleLoop;
using kiv_shared::MidiPortId;
using kiv_shared::SetlistId;
using kiv_shared::ShowId;
using kiv_shared::SignalId;
using kiv_shared::SongId;
using kiv_shared::TimelineEventId;
using kiv_shared::TrackRole;

// Being first in `Event`, this is what a default-made `Event` holds, the unused slots of a new bus
// among them. It must therefore stay default-constructible.
struct ShowOpened {
  // A view of a string literal, which lives as long as the program, so the name `event_name` hands
  // out stays valid after the event is gone.
  static constexpr std::string_view kName = "ShowOpened";
  // The count is written by hand and must equal the number of fields tied below. More keys than
  // the count do not compile; fewer compile and leave empty keys at the end.
  static constexpr std::array<std::string_view, 1> kKeys{"showId"};
  ShowId show_id;
  // Gives references into this event, not copies, so the tuple must not outlive it. On a const
  // event they are const references.
  auto fields() const { return std::tie(show_id); }
  // Gives references that can be written through: setting element 0 of the tuple sets `show_id`,
  // so code that knows no member names can fill in an event.
  auto fields() { return std::tie(show_id); }
  // Compares the fields alone; the static name and keys take no part. `Event` compares the variant
  // index first, so events of two types with the same fields are unequal.
  bool operator==(const ShowOpened&) const = default;
};

// Holds the same single id as ShowOpened, so the type alone tells closing from opening: index 1 in
// `Event` against 0.
struct ShowClosed {
  static constexpr std::string_view kName = "ShowClosed";
  static constexpr std::array<std::string_view, 1> kKeys{"showId"};
  ShowId show_id;
  auto fields() const { return std::tie(show_id); }
  auto fields() { return std::tie(show_id); }
  bool operator==(const ShowClosed&) const = default;
};

// Carries the id alone, so a listener that needs more of the setlist has to look it up by that id.
struct SetlistSelected {
  static constexpr std::string_view kName = "SetlistSelected";
  static constexpr std::array<std::string_view, 1> kKeys{"setlistId"};
  SetlistId setlist_id;
  auto fields() const { return std::tie(setlist_id); }
  auto fields() { return std::tie(setlist_id); }
  bool operator==(const SetlistSelected&) const = default;
};

struct SongSelected {
  static constexpr std::string_view kName = "SongSelected";
  // Keys are in camel case and members in snake case, so a key pairs with its field by place, not
  // by spelling: key 0 "songId" with `song_id`, key 1 "index" with `index`.
  static constexpr std::array<std::string_view, 2> kKeys{"songId", "index"};
  SongId song_id;
  // Starts at 0, so an index left unset cannot be told from a real 0.
  std::uint64_t index = 0;
  // A new field needs the same place here, in the overload below and in `kKeys`. The defaulted
  // equality takes it in without a change.
  auto fields() const { return std::tie(song_id, index); }
  auto fields() { return std::tie(song_id, index); }
  bool operator==(const SongSelected&) const = default;
};

// Has no position field; PlaybackResumed is the one that tells where playing goes on.
struct SongStarted {
  static constexpr std::string_view kName = "SongStarted";
  static constexpr std::array<std::string_view, 1> kKeys{"songId"};
  SongId song_id;
  auto fields() const { return std::tie(song_id); }
  auto fields() { return std::tie(song_id); }
  bool operator==(const SongStarted&) const = default;
};

// Same single field as PlaybackStopped, but another kind: a listener that wants both must name
// both, and `event_kinds<SongFinished, PlaybackStopped>()` sets bits 5 and 8.
struct SongFinished {
  static constexpr std::string_view kName = "SongFinished";
  static constexpr std::array<std::string_view, 1> kKeys{"songId"};
  SongId song_id;
  auto fields() const { return std::tie(song_id); }
  auto fields() { return std::tie(song_id); }
  bool operator==(const SongFinished&) const = default;
};

struct PlaybackPaused {
  static constexpr std::string_view kName = "PlaybackPaused";
  static constexpr std::array<std::string_view, 2> kKeys{"songId", "position"};
  SongId song_id;
  // Has no initial value here, so a default-made event takes whatever `Frames` starts with.
  Frames position;
  auto fields() const { return std::tie(song_id, position); }
  auto fields() { return std::tie(song_id, position); }
  bool operator==(const PlaybackPaused&) const = default;
};

// Same fields as PlaybackPaused in the same order, so code that walks `fields()` needs the name or
// the variant index to tell the two apart.
struct PlaybackResumed {
  static constexpr std::string_view kName = "PlaybackResumed";
  static constexpr std::array<std::string_view, 2> kKeys{"songId", "position"};
  SongId song_id;
  Frames position;
  auto fields() const { return std::tie(song_id, position); }
  auto fields() { return std::tie(song_id, position); }
  bool operator==(const PlaybackResumed&) const = default;
};

// Carries no position, so a listener that wants the last one must have kept it from an earlier
// event.
struct PlaybackStopped {
  static constexpr std::string_view kName = "PlaybackStopped";
  static constexpr std::array<std::string_view, 1> kKeys{"songId"};
  SongId song_id;
  auto fields() const { return std::tie(song_id); }
  auto fields() { return std::tie(song_id); }
  bool operator==(const PlaybackStopped&) const = default;
};

// Takes a bus slot like other events, so a run of these can push out something unread: in a buffer
// of 4, the event at position 0 is overwritten by the one at position 4, and a listener still at 0
// is told it lost 1.
struct PlaybackPositionChanged {
  static constexpr std::string_view kName = "PlaybackPositionChanged";
  static constexpr std::array<std::string_view, 3> kKeys{"songId", "position", "duration"};
  SongId song_id;
  Frames position;
  Frames duration;
  // `position` and `duration` have the same type, so swapping them here would still compile and
  // put each value under the other's key.
  auto fields() const { return std::tie(song_id, position, duration); }
  auto fields() { return std::tie(song_id, position, duration); }
  bool operator==(const PlaybackPositionChanged&) const = default;
};

// Success and failure of a preload are two types, not one with a flag, so a listener can ask for
// failures alone: bit 11 without bit 10.
struct PreloadCompleted {
  static constexpr std::string_view kName = "PreloadCompleted";
  static constexpr std::array<std::string_view, 1> kKeys{"songId"};
  SongId song_id;
  auto fields() const { return std::tie(song_id); }
  auto fields() { return std::tie(song_id); }
  bool operator==(const PreloadCompleted&) const = default;
};

struct PreloadFailed {
  static constexpr std::string_view kName = "PreloadFailed";
  static constexpr std::array<std::string_view, 2> kKeys{"songId", "reason"};
  SongId song_id;
  // A receive copies the envelope, this text included, while it holds the channel's lock, so a
  // very long reason holds up publishers and other listeners.
  std::string reason;
  auto fields() const { return std::tie(song_id, reason); }
  auto fields() { return std::tie(song_id, reason); }
  bool operator==(const PreloadFailed&) const = default;
};

struct TrackEnabledChanged {
  static constexpr std::string_view kName = "TrackEnabledChanged";
  static constexpr std::array<std::string_view, 2> kKeys{"role", "enabled"};
  // Backing here and false below are mere starting values. A reader that fills in one field leaves
  // the other at its start.
  TrackRole role = TrackRole::Backing;
  bool enabled = false;
  auto fields() const { return std::tie(role, enabled); }
  auto fields() { return std::tie(role, enabled); }
  bool operator==(const TrackEnabledChanged&) const = default;
};

// Tells that the loop changed, not what it is now, so a listener has to read the present state
// elsewhere.
struct PracticeLoopChanged {
  static constexpr std::string_view kName = "PracticeLoopChanged";
  // A zero-length array is valid and its begin equals its end, so a generic walk does nothing here
  // and needs no special case.
  static constexpr std::array<std::string_view, 0> kKeys{};
  // Gives an empty tuple. It is needed all the same: a visitor that calls `fields()` must compile
  // for each type in the variant.
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  // With nothing to compare, two of these are always equal; on the bus the envelope's sequence
  // number tells them apart.
  bool operator==(const PracticeLoopChanged&) const = default;
};

// Carries no rate. A listener that reads the rate on receipt may find a later value than the one
// this event was sent for, as publishing does not wait for listeners.
struct PlaybackRateChanged {
  static constexpr std::string_view kName = "PlaybackRateChanged";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const PlaybackRateChanged&) const = default;
};

// Carries neither the old nor the new setting, so a listener cannot tell from the event what
// became of it.
struct GuitarRemovalChanged {
  static constexpr std::string_view kName = "GuitarRemovalChanged";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const GuitarRemovalChanged&) const = default;
};

// A kind apart from MetronomeBeat: a listener can ask for bit 16 without bit 18 and is then not
// woken by beats.
struct MetronomeChanged {
  static constexpr std::string_view kName = "MetronomeChanged";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const MetronomeChanged&) const = default;
};

// Unlike PracticeLoopChanged it names the song, so a listener can match it to the song it is
// showing.
struct PracticeLoopWrapped {
  static constexpr std::string_view kName = "PracticeLoopWrapped";
  static constexpr std::array<std::string_view, 1> kKeys{"songId"};
  SongId song_id;
  auto fields() const { return std::tie(song_id); }
  auto fields() { return std::tie(song_id); }
  bool operator==(const PracticeLoopWrapped&) const = default;
};

struct MetronomeBeat {
  static constexpr std::string_view kName = "MetronomeBeat";
  static constexpr std::array<std::string_view, 2> kKeys{"beat", "bpm"};
  std::uint64_t beat = 0;
  // A whole number, so a tempo such as 92.5 cannot be carried as it is. It starts at 0, so check
  // it before dividing to get a beat's length: 60000 / 120 gives 500 milliseconds.
  std::uint32_t bpm = 0;
  auto fields() const { return std::tie(beat, bpm); }
  auto fields() { return std::tie(beat, bpm); }
  bool operator==(const MetronomeBeat&) const = default;
};

// Names the role whose output changed but not the new output, which a listener has to look up.
struct OutputChanged {
  static constexpr std::string_view kName = "OutputChanged";
  static constexpr std::array<std::string_view, 1> kKeys{"role"};
  TrackRole role = TrackRole::Backing;
  auto fields() const { return std::tie(role); }
  auto fields() { return std::tie(role); }
  bool operator==(const OutputChanged&) const = default;
};

struct AudioDeviceChanged {
  static constexpr std::string_view kName = "AudioDeviceChanged";
  static constexpr std::array<std::string_view, 1> kKeys{"device"};
  // Empty when there is no device to name, so test it before reading the id.
  std::optional<AudioDeviceId> device;
  auto fields() const { return std::tie(device); }
  auto fields() { return std::tie(device); }
  bool operator==(const AudioDeviceChanged&) const = default;
};

struct AudioDeviceLost {
  static constexpr std::string_view kName = "AudioDeviceLost";
  static constexpr std::array<std::string_view, 1> kKeys{"device"};
  // Not optional, unlike the field of AudioDeviceChanged under the same key: a loss names its
  // device.
  AudioDeviceId device;
  auto fields() const { return std::tie(device); }
  auto fields() { return std::tie(device); }
  bool operator==(const AudioDeviceLost&) const = default;
};

// Has no device field, so it cannot be matched by id to an earlier AudioDeviceLost.
struct AudioStreamRecovered {
  static constexpr std::string_view kName = "AudioStreamRecovered";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const AudioStreamRecovered&) const = default;
};

struct ControllerConnected {
  static constexpr std::string_view kName = "ControllerConnected";
  static constexpr std::array<std::string_view, 2> kKeys{"port", "name"};
  MidiPortId port;
  // Sent on connecting alone. A listener that wants to show the name when the controller goes must
  // remember it by `port`, since ControllerDisconnected carries just that.
  std::string name;
  auto fields() const { return std::tie(port, name); }
  auto fields() { return std::tie(port, name); }
  bool operator==(const ControllerConnected&) const = default;
};

struct ControllerDisconnected {
  static constexpr std::string_view kName = "ControllerDisconnected";
  static constexpr std::array<std::string_view, 1> kKeys{"port"};
  MidiPortId port;
  auto fields() const { return std::tie(port); }
  auto fields() { return std::tie(port); }
  bool operator==(const ControllerDisconnected&) const = default;
};

// Despite the name no state is carried; a listener has to ask for it.
struct MidiLearnStateChanged {
  static constexpr std::string_view kName = "MidiLearnStateChanged";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const MidiLearnStateChanged&) const = default;
};

struct ControllerMappingChanged {
  static constexpr std::string_view kName = "ControllerMappingChanged";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const ControllerMappingChanged&) const = default;
};

// Names no device, so a listener cannot narrow it to one; DeviceConnectionChanged does give the
// device's id.
struct DevicesChanged {
  static constexpr std::string_view kName = "DevicesChanged";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const DevicesChanged&) const = default;
};

// Tells which device it concerns but not whether that device is now connected, so the id is there
// to look the state up.
struct DeviceConnectionChanged {
  static constexpr std::string_view kName = "DeviceConnectionChanged";
  static constexpr std::array<std::string_view, 1> kKeys{"deviceId"};
  DeviceId device_id;
  auto fields() const { return std::tie(device_id); }
  auto fields() { return std::tie(device_id); }
  bool operator==(const DeviceConnectionChanged&) const = default;
};

struct DeviceSignalSent {
  static constexpr std::string_view kName = "DeviceSignalSent";
  static constexpr std::array<std::string_view, 3> kKeys{"deviceId", "signalId", "acknowledged"};
  DeviceId device_id;
  SignalId signal_id;
  // False does not make this a failure: a failed signal has its own event, DeviceSignalFailed,
  // with a reason.
  bool acknowledged = false;
  auto fields() const { return std::tie(device_id, signal_id, acknowledged); }
  auto fields() { return std::tie(device_id, signal_id, acknowledged); }
  bool operator==(const DeviceSignalSent&) const = default;
};

struct DeviceSignalFailed {
  static constexpr std::string_view kName = "DeviceSignalFailed";
  static constexpr std::array<std::string_view, 3> kKeys{"deviceId", "signalId", "reason"};
  DeviceId device_id;
  // Optional, unlike in DeviceSignalSent, so a failure can be reported with no signal to name.
  // Test it before use; the device is given either way.
  std::optional<SignalId> signal_id;
  std::string reason;
  auto fields() const { return std::tie(device_id, signal_id, reason); }
  auto fields() { return std::tie(device_id, signal_id, reason); }
  bool operator==(const DeviceSignalFailed&) const = default;
};

// The scan's results are not in the event, so a listener fetches them itself after receiving it.
struct BluetoothScanUpdated {
  static constexpr std::string_view kName = "BluetoothScanUpdated";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const BluetoothScanUpdated&) const = default;
};

struct TimelineCueReached {
  static constexpr std::string_view kName = "TimelineCueReached";
  static constexpr std::array<std::string_view, 2> kKeys{"songId", "eventId"};
  SongId song_id;
  // The id of an event on the song's timeline. It has nothing to do with the bus's `Event` or an
  // envelope's sequence number.
  TimelineEventId event_id;
  auto fields() const { return std::tie(song_id, event_id); }
  auto fields() { return std::tie(song_id, event_id); }
  bool operator==(const TimelineCueReached&) const = default;
};

// A subscription starts at the bus's current end, so a listener that joins after this was
// published is not told that show mode is on and has to ask.
struct ShowModeEntered {
  static constexpr std::string_view kName = "ShowModeEntered";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const ShowModeEntered&) const = default;
};

// As empty as ShowModeEntered, so the variant index, 34 against 33, is what tells leaving from
// entering.
struct ShowModeExited {
  static constexpr std::string_view kName = "ShowModeExited";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const ShowModeExited&) const = default;
};

struct IdleLoopChanged {
  static constexpr std::string_view kName = "IdleLoopChanged";
  static constexpr std::array<std::string_view, 1> kKeys{"idle"};
  // The value itself travels with the event, so a listener needs no lookup. Down is just where a
  // default-made event starts.
  IdleLoop idle = IdleLoop::Down;
  auto fields() const { return std::tie(idle); }
  auto fields() { return std::tie(idle); }
  bool operator==(const IdleLoopChanged&) const = default;
};

// Carries no cause or time of its own; the time is in the envelope around it.
struct PanicTriggered {
  static constexpr std::string_view kName = "PanicTriggered";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const PanicTriggered&) const = default;
};

// A kind of its own beside PanicTriggered: a listener that asked for bit 36 alone does not receive
// this one, bit 37.
struct PanicArmed {
  static constexpr std::string_view kName = "PanicArmed";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const PanicArmed&) const = default;
};

struct CommandRejected {
  static constexpr std::string_view kName = "CommandRejected";
  static constexpr std::array<std::string_view, 2> kKeys{"command", "reason"};
  std::string command;
  std::string reason;
  // Both fields are strings, so the compiler would not notice them swapped; keep the order of
  // `kKeys`, command first.
  auto fields() const { return std::tie(command, reason); }
  auto fields() { return std::tie(command, reason); }
  bool operator==(const CommandRejected&) const = default;
};

// Does not say which part of the project changed, so a listener that shows some of it has to read
// that part again.
struct ProjectChanged {
  static constexpr std::string_view kName = "ProjectChanged";
  static constexpr std::array<std::string_view, 0> kKeys{};
  auto fields() const { return std::tie(); }
  auto fields() { return std::tie(); }
  bool operator==(const ProjectChanged&) const = default;
};

// Gives the reason but names no document, so the text is all a listener has to show.
struct ProjectSaveFailed {
  static constexpr std::string_view kName = "ProjectSaveFailed";
  static constexpr std::array<std::string_view, 1> kKeys{"reason"};
  std::string reason;
  auto fields() const { return std::tie(reason); }
  auto fields() { return std::tie(reason); }
  bool operator==(const ProjectSaveFailed&) const = default;
};

struct RecoveryCompleted {
  static constexpr std::string_view kName = "RecoveryCompleted";
  static constexpr std::array<std::string_view, 1> kKeys{"restored"};
  // False still means that recovery completed, just with nothing restored; a recovery that failed
  // is a RecoveryFailed with a reason.
  bool restored = false;
  auto fields() const { return std::tie(restored); }
  auto fields() { return std::tie(restored); }
  bool operator==(const RecoveryCompleted&) const = default;
};

struct RecoveryFailed {
  static constexpr std::string_view kName = "RecoveryFailed";
  static constexpr std::array<std::string_view, 1> kKeys{"reason"};
  std::string reason;
  auto fields() const { return std::tie(reason); }
  auto fields() { return std::tie(reason); }
  bool operator==(const RecoveryFailed&) const = default;
};

// Same shape as RecoveryFailed and ProjectSaveFailed, a lone reason, so the reason's key does not
// tell which kind of trouble it was.
struct EngineFault {
  static constexpr std::string_view kName = "EngineFault";
  static constexpr std::array<std::string_view, 1> kKeys{"reason"};
  std::string reason;
  auto fields() const { return std::tie(reason); }
  auto fields() { return std::tie(reason); }
  bool operator==(const EngineFault&) const = default;
};

// What became of one of the loaded song's files while it was open (kiv_shared::FileChange): the
// change's kind by its key ("rewritten", "unreadable", "unfit", "replaced", "removed"), the file's
// name, the song's rate, where the song goes on with it, how long the file and the song play now
// (null when not known), why the track fell silent, and whether the song was playing.
struct TrackFileChanged {
  static constexpr std::string_view kName = "TrackFileChanged";
  // Ten keys for the ten fields tied below, paired by place across the line break: the sixth,
  // "at", goes with `at`, and the eighth, "songLasts", with `song_lasts`.
  static constexpr std::array<std::string_view, 10> kKeys{"songId",     "role",  "change", "file",  "sampleRate",
                                                          "at",         "lasts", "songLasts", "error", "playing"};
  SongId song_id;
  TrackRole role = TrackRole::Backing;
  // Plain text, not an enum, so the compiler does not catch a misspelt kind; a reader should
  // expect a key it does not know.
  std::string change;
  std::string file;
  // Turns the frame counts below into time: 96000 frames at a rate of 48000 are 2 seconds. It
  // starts at 0, so check it before dividing.
  std::uint32_t sample_rate = 0;
  Frames at;
  // An empty value is not the same as a length of zero frames, so test it before use. It can be
  // empty while `song_lasts` is set, or the other way round.
  std::optional<Frames> lasts;
  std::optional<Frames> song_lasts;
  std::string error;
  bool playing = false;
  auto fields() const {
    // `lasts` and `song_lasts` share a type, as do `change`, `file` and `error`, so a wrong order
    // among them would compile and mislabel the values.
    return std::tie(song_id, role, change, file, sample_rate, at, lasts, song_lasts, error, playing);
  }
  // Must list the fields in the same order as the const overload; otherwise what is written
  // through one would be read back into other fields through this one.
  auto fields() { return std::tie(song_id, role, change, file, sample_rate, at, lasts, song_lasts, error, playing); }
  bool operator==(const TrackFileChanged&) const = default;
};

using Event =
    std::variant<ShowOpened, ShowClosed, SetlistSelected, SongSelected, SongStarted, SongFinished,
                 PlaybackPaused, PlaybackResumed, PlaybackStopped, PlaybackPositionChanged, PreloadCompleted,
                 PreloadFailed, TrackEnabledChanged, PracticeLoopChanged, PlaybackRateChanged,
                 GuitarRemovalChanged, MetronomeChanged, PracticeLoopWrapped, MetronomeBeat, OutputChanged,
                 AudioDeviceChanged, AudioDeviceLost, AudioStreamRecovered, ControllerConnected,
                 ControllerDisconnected, MidiLearnStateChanged, ControllerMappingChanged, DevicesChanged,
                 DeviceConnectionChanged, DeviceSignalSent, DeviceSignalFailed, BluetoothScanUpdated,
                 TimelineCueReached, ShowModeEntered, ShowModeExited, IdleLoopChanged, PanicTriggered,
                 PanicArmed, CommandRejected, ProjectChanged, ProjectSaveFailed, RecoveryCompleted,
                 RecoveryFailed, EngineFault, TrackFileChanged>;

// Sets the width of the bus's `EventKinds`, one bit for each place in the variant, so the last,
// TrackFileChanged, is bit 44.
inline constexpr std::size_t kEventCount = std::variant_size_v<Event>;
// Stops the build when a type is added or removed until the number is changed too. It checks the
// count alone: two types swapped in the list would pass, though their indexes and kind bits would
// change.
static_assert(kEventCount == 45);

// The variant name of an event ("SongStarted").
std::string_view event_name(const Event& event);

}  // namespace kiv_events
