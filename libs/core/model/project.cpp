/*
 * Answers queries about the library held in memory and keeps its setlist maps and stored orders in
 * step. Setlists, their scopes and the songs sit in separate maps joined by id, so a query must
 * cope with an id that leads nowhere: it skips it, hands on a null or answers none. Results refer
 * into those maps instead of copying, so erasing an element ends the references to it. The two
 * length queries are layered: the one in seconds relies on the one in frames having succeeded.
 */
#include "core/model/project.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "shared/unicode.hpp"

namespace kiv_core {

using kiv_shared::SetlistId;
using kiv_shared::SongId;

std::vector<std::reference_wrapper<const Setlist>> Project::ordered_setlists(
    SetlistScope scope, const std::vector<SetlistId>& order) const {
  // Filled in id order because the scope map is sorted by id, which gives match_ids its order for
  // the tail. With family a, b, c and stored order c, x, a the answer is c, a, b: x is dropped
  // because it is not in the family.
  std::vector<SetlistId> family;
  for (const auto& [id, its_scope] : setlist_scope) {
    if (its_scope == scope) family.push_back(id);
  }
  std::vector<std::reference_wrapper<const Setlist>> result;
  for (const auto& id : match_ids(order, family)) {
    // A scope entry without its setlist (never made by the edits) is left out rather than listed.
    const auto found = setlists.find(id);
    if (found != setlists.end()) result.emplace_back(found->second);
  }
  return result;
}

std::vector<std::reference_wrapper<const SongEntry>> Project::songs_sorted() const {
  struct Keyed {
    std::string name;  // lower-cased once, not at every comparison
    const SongEntry* entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(songs.size());
  for (const auto& [id, entry] : songs)
    keyed.push_back(Keyed{kiv_shared::lowercase(entry.song.name), &entry});
  // The keys were gathered in id order, and only a stable sort preserves that for songs equal in
  // name, artist and folder.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.entry->song.artist != b.entry->song.artist) return a.entry->song.artist < b.entry->song.artist;
    return a.entry->folder.as_str() < b.entry->folder.as_str();
  });
  std::vector<std::reference_wrapper<const SongEntry>> result;
  result.reserve(keyed.size());
  for (const auto& k : keyed) result.emplace_back(*k.entry);
  return result;
}

std::vector<SetlistLine> Project::setlist_lines(const SetlistId& setlist) const {
  std::vector<SetlistLine> lines;
  const auto found = setlists.find(setlist);
  if (found == setlists.end()) return lines;
  lines.reserve(found->second.entries.size());
  // The line pointer leads into the setlist's own vector, so inserting or moving lines afterwards
  // can leave it dangling or on a different line.
  for (const auto& entry : found->second.entries) lines.push_back(SetlistLine{&entry, find_song(entry.song)});
  return lines;
}

const SongEntry* Project::find_song(const SongId& song) const {
  const auto found = songs.find(song);
  return found == songs.end() ? nullptr : &found->second;
}

SongEntry* Project::find_song(const SongId& song) {
  const auto found = songs.find(song);
  return found == songs.end() ? nullptr : &found->second;
}

std::vector<std::pair<SetlistId, SongId>> Project::dangling_lines() const {
  std::vector<std::pair<SetlistId, SongId>> dangling;
  for (const auto& [id, setlist] : setlists) {
    for (const auto& entry : setlist.entries) {
      if (!songs.contains(entry.song)) dangling.emplace_back(id, entry.song);
    }
  }
  return dangling;
}

std::optional<Setlist> Project::delete_setlist(const SetlistId& setlist) {
  std::erase(show.setlist_order, setlist);
  std::erase(show.practice_setlist_order, setlist);
  setlist_scope.erase(setlist);
  const auto found = setlists.find(setlist);
  if (found == setlists.end()) return std::nullopt;
  // Moved out first, because erasing the map element destroys the setlist held in it.
  Setlist removed = std::move(found->second);
  setlists.erase(found);
  return removed;
}

SetlistId Project::insert_setlist(Setlist setlist, SetlistScope scope) {
  // Copied before the setlist is moved from, since the id is still needed for the scope map, the
  // order and the answer.
  const auto id = setlist.id;
  setlists.insert_or_assign(id, std::move(setlist));
  setlist_scope.insert_or_assign(id, scope);
  // Only the order of the given scope is touched. An id stored again under the other scope stays
  // in its former order, where ordered_setlists passes over it because it builds the family from
  // the scope map.
  auto& order = show.order(scope);
  if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
  return id;
}

std::optional<Frames> Project::setlist_frames(const SetlistId& setlist) const {
  const auto found = setlists.find(setlist);
  if (found == setlists.end()) return std::nullopt;
  constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  for (const auto& entry : found->second.entries) {
    const auto* song = find_song(entry.song);
    // One missing or unmeasured song voids the whole sum, so a partial length is never passed off
    // as the full one.
    if (!song || !song->song.duration) return std::nullopt;
    const auto length = song->song.duration->value;
    // Compares with the room left, because total + length could wrap around before it was tested.
    // If the largest count were 100, a total of 90 and a length of 20 would give 20 > 10, and the
    // total would stay at 100.
    total = length > kMost - total ? kMost : total + length;
  }
  return Frames{total};
}

std::optional<double> Project::setlist_seconds(const SetlistId& setlist) const {
  const auto found = setlists.find(setlist);
  if (found == setlists.end() || found->second.entries.empty()) return std::nullopt;
  // This check is also what allows the loops below to dereference find_song and the duration
  // without testing them again.
  if (!setlist_frames(setlist)) return std::nullopt;  // a missing or unmeasured song

  std::optional<kiv_shared::SampleRate> first_rate;
  for (const auto& entry : found->second.entries) {
    if (const auto rate = find_song(entry.song)->song.sample_rate) {
      first_rate = rate;
      break;
    }
  }
  if (!first_rate) return std::nullopt;

  // Frames per rate, each sum held at the largest count; the rates in ascending order, so the
  // quotients are added in an order that does not depend on the order of the lines.
  constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
  std::map<kiv_shared::SampleRate, std::uint64_t> frames_at;
  for (const auto& entry : found->second.entries) {
    const auto& song = find_song(entry.song)->song;
    // A rate not seen before starts at zero. Lines of 480000 frames at 48000, 441000 at 44100 and
    // 441000 with no known rate, in that order, put the last one under 48000, the first known
    // rate.
    auto& total = frames_at[song.sample_rate.value_or(*first_rate)];
    const auto length = song.duration->value;
    total = length > kMost - total ? kMost : total + length;
  }
  double seconds = 0.0;
  for (const auto& [rate, frames] : frames_at)
    seconds += static_cast<double>(frames) / static_cast<double>(rate);
  return seconds;
}

}  // namespace kiv_core
