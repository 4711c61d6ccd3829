// The three lists of a song that mark points of it by position: section markers, pins (short notes
// at one instant) and timeline cues (a stored signal sent to a Bluetooth device).
//
// Each list stays sorted by position at all times, so the views and the playback service walk it
// front to back without sorting. Entries at equal positions keep the order in which they arrived:
// an entry added or moved to a position already taken goes after every entry already there.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/ids.hpp"
#include "shared/measures.hpp"

namespace kiv_core {

using kiv_shared::Frames;

enum class MarkerKind : std::uint8_t { Intro, Verse, Chorus, Solo, Bridge, Ending, Other };
// The stored and JSON form of each kind, in the enumeration's order.
inline constexpr std::array<std::string_view, 7> kMarkerKindNames{"intro",  "verse",  "chorus", "solo",
                                                                  "bridge", "ending", "other"};

// "Intro", "Verse", "Chorus", "Solo", "Bridge", "Ending", and "Marker" for Other.
std::string_view default_label(MarkerKind kind);

struct Marker {
  kiv_shared::MarkerId id;
  Frames position;
  MarkerKind kind = MarkerKind::Other;
  std::string label;  // never empty once made through the operations below

  // A new id, the position, the kind and the kind's default label.
  static Marker create(Frames position, MarkerKind kind);

  bool operator==(const Marker&) const = default;
};

struct Markers {
  std::vector<Marker> entries;

  // Inserts at its place by position, after every marker at the same position.
  kiv_shared::MarkerId insert_at(Marker marker);
  // Sets the kind, and the label trimmed of white space, or the kind's default label when nothing
  // is left. The position, and so the order, stays. False when no marker has that id.
  bool edit(const kiv_shared::MarkerId& id, MarkerKind kind, std::string_view label);
  // Takes the marker out and puts it back at its new position, after every other marker there
  // (so moving a marker to its own position puts it last among its equals).
  bool move_to(const kiv_shared::MarkerId& id, Frames position);
  // Removes the marker; none when no marker has that id.
  std::optional<Marker> remove(const kiv_shared::MarkerId& id);
  // A stable sort by position, for a list read from a document written by hand or by an older
  // version.
  void sort();

  bool operator==(const Markers&) const = default;
};

struct Pin {
  kiv_shared::PinId id;
  Frames position;
  std::string text;

  bool operator==(const Pin&) const = default;
};

struct Pins {
  std::vector<Pin> entries;

  // Inserts at its place by position, after every pin at the same position.
  kiv_shared::PinId insert(Pin pin);
  // Replaces the pin's text; false when no pin has that id.
  bool set_text(const kiv_shared::PinId& id, std::string text);
  std::optional<Pin> remove(const kiv_shared::PinId& id);
  // A stable sort by position, for a list read from a document written by hand or by an older
  // version.
  void sort();

  bool operator==(const Pins&) const = default;
};

// At this position, send this stored signal to this saved Bluetooth device.
struct DeviceSignalCue {
  kiv_shared::DeviceId device_id;
  kiv_shared::SignalId signal_id;

  bool operator==(const DeviceSignalCue&) const = default;
};

// The kind of a cue. Device signals are the one kind there is.
using TimelineEventKind = DeviceSignalCue;

struct TimelineEvent {
  kiv_shared::TimelineEventId id;
  Frames position;
  TimelineEventKind kind;

  bool operator==(const TimelineEvent&) const = default;
};

struct Timeline {
  std::vector<TimelineEvent> events;

  // Inserts at its place by position, after every cue at the same position.
  kiv_shared::TimelineEventId insert(TimelineEvent event);
  // Moves the cue to a new position by the ordering rule; its device and signal stay. False when no
  // cue has that id.
  bool update_cue(const kiv_shared::TimelineEventId& id, Frames position);
  std::optional<TimelineEvent> remove(const kiv_shared::TimelineEventId& id);
  // The cue with that id, for changes that keep its position (its device and signal); null when
  // there is none.
  TimelineEvent* find(const kiv_shared::TimelineEventId& id);
  // A stable sort by position, for a list read from a document written by hand or by an older
  // version: the cue follower walks the cues front to back and would pass over one out of order.
  void sort();

  // Hands the cues of device `from` over to device `to`: each cue whose signal is a key of
  // `signals` gets `to` and the mapped signal. Cues of other signals or devices stay. Answers how
  // many moved; an empty map moves nothing.
  template <class SignalMap>
  std::size_t move_device_cues(const kiv_shared::DeviceId& from, const kiv_shared::DeviceId& to,
                               const SignalMap& signals) {
    std::size_t moved = 0;
    if (signals.empty()) return 0;
    for (auto& event : events) {
      if (event.kind.device_id != from) continue;
      const auto found = signals.find(event.kind.signal_id);
      if (found == signals.end()) continue;
      event.kind.device_id = to;
      event.kind.signal_id = found->second;
      ++moved;
    }
    return moved;
  }

  bool operator==(const Timeline&) const = default;
};

}  // namespace kiv_core
