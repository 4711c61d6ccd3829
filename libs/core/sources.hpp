// The two narrow interfaces through which the playback service reads the show, without ever seeing
// the show model. Each answer is a copy made under the project lock, so the playback service holds
// no reference into the show and the show may change between two calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/audio_engine.hpp"
#include "core/model/markers.hpp"
#include "shared/ids.hpp"

namespace kiv_core {

// Any thread.
class SetlistSource {
 public:
  virtual ~SetlistSource() = default;
  virtual std::string debug_name() const = 0;
  // The song of each line in line order (a song on two lines twice, a missing song all the same);
  // none without a library or such a setlist.
  virtual std::optional<std::vector<kiv_shared::SongId>> setlist_songs(
      const kiv_shared::SetlistId& setlist) = 0;
  // The first of the Backstage setlists in the show's order; none without a library or setlists.
  virtual std::optional<kiv_shared::SetlistId> first_setlist() = 0;
};

// Any thread.
class SongSource {
 public:
  virtual ~SongSource() = default;
  virtual std::string debug_name() const = 0;
  // What the audio engine needs to load the song: the show's routing, each role's file path, no
  // separated parts, the song's level. None without a library or such a song.
  virtual std::optional<LoadRequest> song(const kiv_shared::SongId& song) = 0;
  // The song's cues in position order; empty without a library or such a song.
  virtual std::vector<TimelineEvent> timeline(const kiv_shared::SongId& song) = 0;
};

}  // namespace kiv_core
