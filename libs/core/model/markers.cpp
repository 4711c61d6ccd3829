/*
 * Keeps a song's markers, pins and cues in position order through one set of templates that the
 * three lists share. An insertion bisects for its place, an id is found by a scan from the front,
 * and a move is a removal followed by an insertion. The bisection is right only on a sorted list,
 * so a list filled by other means has to be sorted before its first insertion or move.
 */
#include "core/model/markers.hpp"

#include <algorithm>
#include <iterator>

#include "shared/unicode.hpp"

namespace kiv_core {
namespace {

// The place of a new entry: before the first entry whose position is greater, so that it goes
// after every entry at its own position. A bisection: the lists are sorted.
template <class T>
typename std::vector<T>::iterator place_for(std::vector<T>& list, Frames position) {
  // In a list at 10, 20, 20, 30 a new 20 gets index 3, just before the 30; a lower bound would
  // give index 1, ahead of its equals.
  return std::upper_bound(list.begin(), list.end(), position,
                          [](Frames p, const T& entry) { return p < entry.position; });
}

template <class T>
void insert_sorted(std::vector<T>& list, T entry) {
  const auto at = place_for(list, entry.position);
  list.insert(at, std::move(entry));
}

template <class T, class Id>
typename std::vector<T>::iterator find_id(std::vector<T>& list, const Id& id) {
  return std::find_if(list.begin(), list.end(), [&](const T& entry) { return entry.id == id; });
}

template <class T, class Id>
std::optional<T> remove_id(std::vector<T>& list, const Id& id) {
  const auto found = find_id(list, id);
  if (found == list.end()) return std::nullopt;
  // Moved out before the erase, which destroys the slot and invalidates iterators from there to
  // the end.
  T removed = std::move(*found);
  list.erase(found);
  return removed;
}

template <class T, class Id>
bool move_entry(std::vector<T>& list, const Id& id, Frames position) {
  // The entry is out of the list while its position changes, so the bisection sees only sorted
  // entries. Moving the 10 of 10, 20, 30 to 20 leaves 20, 30 and inserts at index 1.
  auto removed = remove_id(list, id);
  if (!removed) return false;
  removed->position = position;
  insert_sorted(list, std::move(*removed));
  return true;
}

}  // namespace

std::string_view default_label(MarkerKind kind) {
  switch (kind) {
    case MarkerKind::Intro:
      return "Intro";
    case MarkerKind::Verse:
      return "Verse";
    case MarkerKind::Chorus:
      return "Chorus";
    case MarkerKind::Solo:
      return "Solo";
    case MarkerKind::Bridge:
      return "Bridge";
    case MarkerKind::Ending:
      return "Ending";
    case MarkerKind::Other:
      return "Marker";
  }
  return "Marker";
}

Marker Marker::create(Frames position, MarkerKind kind) {
  return Marker{kiv_shared::MarkerId::generate(), position, kind, std::string(default_label(kind))};
}

kiv_shared::MarkerId Markers::insert_at(Marker marker) {
  // Copied first: the marker is moved from on the next line.
  const auto id = marker.id;
  insert_sorted(entries, std::move(marker));
  return id;
}

bool Markers::edit(const kiv_shared::MarkerId& id, MarkerKind kind, std::string_view label) {
  const auto found = find_id(entries, id);
  if (found == entries.end()) return false;
  const auto trimmed = kiv_shared::trim_whitespace(label);
  found->kind = kind;
  found->label = trimmed.empty() ? std::string(default_label(kind)) : std::string(trimmed);
  return true;
}

bool Markers::move_to(const kiv_shared::MarkerId& id, Frames position) {
  return move_entry(entries, id, position);
}

std::optional<Marker> Markers::remove(const kiv_shared::MarkerId& id) {
  return remove_id(entries, id);
}

namespace {

template <class T>
void sort_by_position(std::vector<T>& list) {
  // Entries at equal positions keep the order they were read in, as insertion keeps the order of
  // arrival.
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.position < b.position; });
}

}  // namespace

void Markers::sort() {
  sort_by_position(entries);
}

void Pins::sort() {
  sort_by_position(entries);
}

void Timeline::sort() {
  sort_by_position(events);
}

kiv_shared::PinId Pins::insert(Pin pin) {
  const auto id = pin.id;
  insert_sorted(entries, std::move(pin));
  return id;
}

bool Pins::set_text(const kiv_shared::PinId& id, std::string text) {
  const auto found = find_id(entries, id);
  if (found == entries.end()) return false;
  found->text = std::move(text);
  return true;
}

std::optional<Pin> Pins::remove(const kiv_shared::PinId& id) {
  return remove_id(entries, id);
}

kiv_shared::TimelineEventId Timeline::insert(TimelineEvent event) {
  const auto id = event.id;
  insert_sorted(events, std::move(event));
  return id;
}

bool Timeline::update_cue(const kiv_shared::TimelineEventId& id, Frames position) {
  return move_entry(events, id, position);
}

std::optional<TimelineEvent> Timeline::remove(const kiv_shared::TimelineEventId& id) {
  return remove_id(events, id);
}

TimelineEvent* Timeline::find(const kiv_shared::TimelineEventId& id) {
  const auto found = find_id(events, id);
  // Points into the vector's own storage, so an insertion, move or removal can leave it dangling.
  return found == events.end() ? nullptr : &*found;
}

}  // namespace kiv_core
