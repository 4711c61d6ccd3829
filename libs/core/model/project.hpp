// The whole library in memory: the show's own settings, every setlist, every song with its folder,
// and the problems found when the library was read.
//
// A `Project` has no lock of its own: it lives inside the project service's project lock, and every
// query runs while that lock is held. The references a query answers point into the project and
// must not outlive the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/model/media.hpp"
#include "core/model/setlist.hpp"
#include "core/model/song.hpp"
#include "shared/ids.hpp"
#include "shared/routing.hpp"

namespace kiv_core {

// Which family a setlist belongs to.
enum class SetlistScope : std::uint8_t {
  Backstage,  // the program's own setlists: in the show's setlist order, offered and playable
  Practice,   // the practice side's setlists: stored apart, read and written back, never offered
};

struct SongEntry {
  RelativePath folder;  // the song's folder, relative to the library's songs folder
  Song song;

  bool operator==(const SongEntry&) const = default;
};

// Something wrong with the library that did not stop it from opening. Shown, never raised.
struct Problem {
  std::string where_;
  std::string message;

  bool operator==(const Problem&) const = default;
};

struct Show {
  kiv_shared::ShowId id;
  std::string name;
  std::string notes;
  std::vector<kiv_shared::SetlistId> setlist_order;           // the Backstage setlists
  std::vector<kiv_shared::SetlistId> practice_setlist_order;  // the Practice setlists
  kiv_shared::MixSettings mixes;
  // A Panic from a controller needs a second press to take effect.
  bool confirm_panic = false;
  std::optional<VideoAsset> idle_video;
  std::optional<AudioAsset> idle_audio;
  // Whole percent 0..100 under the master level; handed to the audio side divided by 100.
  std::uint8_t idle_audio_level = 100;

  // The stored order of one family.
  const std::vector<kiv_shared::SetlistId>& order(SetlistScope scope) const {
    return scope == SetlistScope::Backstage ? setlist_order : practice_setlist_order;
  }
  std::vector<kiv_shared::SetlistId>& order(SetlistScope scope) {
    return scope == SetlistScope::Backstage ? setlist_order : practice_setlist_order;
  }

  bool operator==(const Show&) const = default;
};

// One line of a setlist with the song it plays, when the library has it.
struct SetlistLine {
  const SetlistEntry* entry = nullptr;  // never null
  const SongEntry* song = nullptr;      // null: the song is missing from the library
};

struct Project {
  Show show;
  std::map<kiv_shared::SetlistId, Setlist> setlists;  // both families, in id order
  std::map<kiv_shared::SetlistId, SetlistScope> setlist_scope;
  std::map<kiv_shared::SongId, SongEntry> songs;  // in id order
  std::vector<Problem> problems;                  // the reader's; edits never add to it

  // Applies a stored order to the ids that exist: first every stored id that is present, in stored
  // order (one stored twice stands twice), then every present id not yet listed, in present order.
  template <class Id>
  static std::vector<Id> match_ids(const std::vector<Id>& order, const std::vector<Id>& present);

  // The setlists of one family: those the order names first, in its order, then the family's others
  // in id order. A setlist of the other family never appears, even when the order names it.
  std::vector<std::reference_wrapper<const Setlist>> ordered_setlists(
      SetlistScope scope, const std::vector<kiv_shared::SetlistId>& order) const;
  // The same with the show's own stored order for that family.
  std::vector<std::reference_wrapper<const Setlist>> ordered_setlists(SetlistScope scope) const {
    return ordered_setlists(scope, show.order(scope));
  }

  // Every song in display order: the name after full Unicode lower-casing, then the artist as
  // stored, then the folder, each compared byte by byte; equal keys keep id order.
  std::vector<std::reference_wrapper<const SongEntry>> songs_sorted() const;

  // Each line of the setlist in order with its song; empty for an unknown setlist.
  std::vector<SetlistLine> setlist_lines(const kiv_shared::SetlistId& setlist) const;

  const SongEntry* find_song(const kiv_shared::SongId& song) const;
  SongEntry* find_song(const kiv_shared::SongId& song);

  // (setlist, song) for every line whose song the library does not have: setlists in id order,
  // lines in line order.
  std::vector<std::pair<kiv_shared::SetlistId, kiv_shared::SongId>> dangling_lines() const;

  // Removes the setlist and every reference to it (both stored orders and its scope), and answers
  // it. The orders and the scope map are cleaned even when there was no such setlist.
  std::optional<Setlist> delete_setlist(const kiv_shared::SetlistId& setlist);

  // Stores the setlist with its scope (replacing one stored under that id) and appends its id to
  // that family's stored order unless the order holds it already. For the library reader and the
  // set import; the project service's own new setlists stay out of the stored orders.
  kiv_shared::SetlistId insert_setlist(Setlist setlist, SetlistScope scope);

  // The setlist's playing length: the sum of its lines' song durations (a song counted once per
  // line), held at the largest count rather than overflowing; 0 for no lines. None for an unknown
  // setlist or when a line's song is missing or not yet measured.
  std::optional<Frames> setlist_frames(const kiv_shared::SetlistId& setlist) const;

  // The setlist's playing time in seconds: each line's song counted at its own sample rate (a song
  // whose rate is not known yet at the rate of the first line whose song has one). Lines of one rate
  // are summed in frames first, held like `setlist_frames`, and divided once, so a setlist of one
  // rate gives exactly its frames divided by that rate. None when `setlist_frames` is none, the
  // setlist has no lines, or no line's song has a known rate.
  std::optional<double> setlist_seconds(const kiv_shared::SetlistId& setlist) const;

  bool operator==(const Project&) const = default;
};

template <class Id>
std::vector<Id> Project::match_ids(const std::vector<Id>& order, const std::vector<Id>& present) {
  const std::set<Id> present_set(present.begin(), present.end());
  std::vector<Id> result;
  result.reserve(order.size() + present.size());
  std::set<Id> listed;
  for (const auto& id : order) {
    if (!present_set.contains(id)) continue;
    result.push_back(id);
    listed.insert(id);
  }
  for (const auto& id : present) {
    if (listed.insert(id).second) result.push_back(id);
  }
  return result;
}

}  // namespace kiv_core
