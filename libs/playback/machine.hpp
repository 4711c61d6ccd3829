// The transport's own state: the queue of the loaded setlist, the selected line, the play position,
// the length and rate of the loaded song, the click and guide switches and what happens at the end
// of a song. It never calls the audio engine and never publishes: each operation changes the fields
// and answers the events of the step, in order, which the caller publishes after releasing the
// mutex the machine lives in. A refused operation changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.hpp"
#include "core/transport.hpp"
#include "events/event.hpp"
#include "shared/ids.hpp"
#include "shared/measures.hpp"
#include "shared/transport_state.hpp"

namespace kiv_playback {

using kiv_core::TransportError;
using kiv_core::TransportSnapshot;
using kiv_shared::Frames;
using kiv_shared::SetlistId;
using kiv_shared::SongId;
using kiv_shared::TransportContext;

// What the machine does with the selection when a song plays to its end.
enum class SelectionPolicy : std::uint8_t {
  AdvanceSelection,  // on to the next line, when there is one (what the program uses)
  KeepSelection,     // stay on the song that ended
};

using Events = std::vector<kiv_events::Event>;
using Step = std::expected<Events, TransportError>;

// Plain data with its transitions; the service holds it under its machine mutex and also writes
// `state` and `position` directly for pause, stop, restart, seek, the tick and panic.
struct PlaybackStateMachine {
  explicit PlaybackStateMachine(SelectionPolicy selection_policy) : policy(selection_policy) {}

  TransportContext state = TransportContext::Idle;
  std::optional<SetlistId> setlist;
  std::vector<SongId> queue;  // the song of each line, in line order; a song may stand twice
  std::optional<std::uint64_t> index;
  Frames position;
  Frames duration;  // as the last load reported it; 0 when it reported none
  kiv_shared::SampleRate sample_rate = kiv_shared::kDefaultSampleRate;
  bool click_enabled = true;
  bool guide_enabled = true;
  SelectionPolicy policy;

  // The song of the selected line; none without a selection or with an index past the queue.
  std::optional<SongId> current_song() const;
  // The song of the line after the selected one; none without a selection or on the last line.
  std::optional<SongId> next_in_queue() const;

  // Takes the setlist's lines as the queue and selects line 0. Refused while playing.
  Step load_setlist(SetlistId id, std::vector<SongId> songs);
  // Selects a line; the song becomes idle at 0. Refused past the end of the queue.
  Step select(std::uint64_t line);
  // Takes the edited lines of the loaded setlist, keeping the current song where it still stands.
  // Refused while playing when the playing song has no line left.
  Step resync_setlist(std::vector<SongId> songs);
  // The engine played the current song to its end.
  Events finish();
  // Back to idle at 0: announces PlaybackStopped when a selected song was not idle.
  Events stop();
  Step play();
  Step play_from(Frames from);

  // The machine's part of a snapshot; the service fills in the rest.
  TransportSnapshot view() const;
  std::string debug_form() const;
};

}  // namespace kiv_playback
