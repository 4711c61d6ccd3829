/*
 * Keeps the queue, the selected line, the state and the play position in step with one another,
 * and answers the events that describe each change. Operations that can be refused test their
 * conditions before they write any field. Loading, selecting and resyncing settle which line is
 * current; `play`, `play_from`, `stop` and `finish` then change the state of the song that
 * `current_song` finds on that line. Nothing here locks, so the caller must hold its own mutex
 * around each call.
 */
#include "playback/machine.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

namespace kiv_playback {

namespace ev = kiv_events;

std::optional<SongId> PlaybackStateMachine::current_song() const {
  if (!index || *index >= queue.size()) return std::nullopt;
  return queue[*index];
}

std::optional<SongId> PlaybackStateMachine::next_in_queue() const {
  if (!index || *index + 1 >= queue.size()) return std::nullopt;
  return queue[*index + 1];
}

Step PlaybackStateMachine::load_setlist(SetlistId id, std::vector<SongId> songs) {
  if (state == TransportContext::Playing)
    return std::unexpected(TransportError{TransportError::InvalidInState{"load_setlist", state}});
  setlist = id;
  queue = std::move(songs);
  // An empty setlist leaves no selection, so a later `play` is refused with NoSongSelected.
  index = queue.empty() ? std::nullopt : std::optional<std::uint64_t>{0};
  state = TransportContext::Idle;
  position = Frames{};
  duration = Frames{};
  Events events{ev::SetlistSelected{id}};
  if (!queue.empty()) events.emplace_back(ev::SongSelected{queue.front(), 0});
  return events;
}

Step PlaybackStateMachine::select(std::uint64_t line) {
  if (line >= queue.size())
    return std::unexpected(TransportError{TransportError::PositionPastEnd{line, queue.size()}});
  Events events;
  const auto current = current_song();
  if (state != TransportContext::Idle && current && *current != queue[line])
    events.emplace_back(ev::PlaybackStopped{*current});
  index = line;
  state = TransportContext::Idle;
  position = Frames{};
  duration = Frames{};
  events.emplace_back(ev::SongSelected{queue[line], line});
  return events;
}

Step PlaybackStateMachine::resync_setlist(std::vector<SongId> songs) {
  const auto old_song = current_song();
  // Looked up before `songs` is moved into the queue, so that the refusal below can still leave
  // the machine as it was.
  const bool still_there = old_song && std::ranges::find(songs, *old_song) != songs.end();
  if (old_song && state == TransportContext::Playing && !still_there)
    return std::unexpected(TransportError{TransportError::InvalidInState{"resync_setlist", state}});

  const auto old_index = index;
  queue = std::move(songs);
  const auto reset = [this] {
    state = TransportContext::Idle;
    position = Frames{};
    duration = Frames{};
  };
  Events events;
  if (queue.empty()) {
    index.reset();
    if (old_song) reset();
    return events;
  }
  const std::uint64_t last = queue.size() - 1;
  if (old_song) {
    if (still_there) {
      std::uint64_t line = 0;
      if (old_index && *old_index < queue.size() && queue[*old_index] == *old_song) {
        line = *old_index;
      } else {
        line = static_cast<std::uint64_t>(std::ranges::find(queue, *old_song) - queue.begin());
      }
      index = line;
      // An unchanged line answers no event, so edits elsewhere in the setlist do not announce a
      // new selection.
      if (line != old_index) events.emplace_back(ev::SongSelected{*old_song, line});
      return events;
    }
    const std::uint64_t line = std::min(old_index.value_or(0), last);
    index = line;
    reset();
    events.emplace_back(ev::SongSelected{queue[line], line});
    return events;
  }
  const std::uint64_t line = old_index ? std::min(*old_index, last) : 0;
  index = line;
  reset();
  events.emplace_back(ev::SongSelected{queue[line], line});
  return events;
}

Events PlaybackStateMachine::finish() {
  Events events;
  // A report that comes after a stop or a pause, or a second one for the same end, changes
  // nothing.
  if (state != TransportContext::Playing) return events;
  const auto song = current_song();
  if (!song) {
    state = TransportContext::Idle;
    return events;
  }
  state = TransportContext::Finished;
  position = duration;
  events.emplace_back(ev::SongFinished{*song});
  events.emplace_back(ev::PlaybackStopped{*song});
  // With three lines, index 1 moves on to 2, but index 2 stays, since 3 is not below 3. The state
  // remains Finished either way, and `play` starts the selected song from 0.
  if (policy == SelectionPolicy::AdvanceSelection && *index + 1 < queue.size()) {
    index = *index + 1;
    position = Frames{};
    duration = Frames{};
    events.emplace_back(ev::SongSelected{queue[*index], *index});
  }
  return events;
}

Events PlaybackStateMachine::stop() {
  // The old state decides whether there is anything to announce. The duration stays, as the
  // selected song has not changed.
  const auto old = std::exchange(state, TransportContext::Idle);
  position = Frames{};
  Events events;
  if (const auto song = current_song(); old != TransportContext::Idle && song)
    events.emplace_back(ev::PlaybackStopped{*song});
  return events;
}

Step PlaybackStateMachine::play() {
  const auto song = current_song();
  if (!song) return std::unexpected(TransportError{TransportError::NoSongSelected{}});
  switch (state) {
    case TransportContext::Playing:
      return Events{};
    case TransportContext::Paused:
      state = TransportContext::Playing;
      return Events{ev::PlaybackResumed{*song, position}};
    case TransportContext::Idle:
    case TransportContext::Finished:
      break;
  }
  position = Frames{};
  state = TransportContext::Playing;
  return Events{ev::SongStarted{*song}};
}

Step PlaybackStateMachine::play_from(Frames from) {
  const auto song = current_song();
  if (!song) return std::unexpected(TransportError{TransportError::NoSongSelected{}});
  // Kept because the state is overwritten before the switch, which picks the event by where the
  // song came from: none if it was already playing, PlaybackResumed from a pause, SongStarted
  // otherwise.
  const auto old = state;
  position = from;
  state = TransportContext::Playing;
  switch (old) {
    case TransportContext::Playing:
      return Events{};
    case TransportContext::Paused:
      return Events{ev::PlaybackResumed{*song, from}};
    case TransportContext::Idle:
    case TransportContext::Finished:
      break;
  }
  return Events{ev::SongStarted{*song}};
}

TransportSnapshot PlaybackStateMachine::view() const {
  TransportSnapshot view;
  view.context = state;
  view.setlist = setlist;
  view.song = current_song();
  view.index = index;
  view.length = queue.size();
  view.position = position;
  view.duration = duration;
  view.sample_rate = sample_rate;
  return view;
}

std::string PlaybackStateMachine::debug_form() const {
  std::ostringstream out;
  out << "PlaybackStateMachine { state: " << kiv_shared::transport_context_text(state)
      << ", setlist: " << (setlist ? setlist->to_string() : "none") << ", queue: [";
  for (std::size_t i = 0; i < queue.size(); ++i) out << (i ? ", " : "") << queue[i].to_string();
  out << "], index: " << (index ? std::to_string(*index) : "none") << ", position: " << position.value
      << ", duration: " << duration.value << ", sample_rate: " << sample_rate
      << ", click_enabled: " << (click_enabled ? "true" : "false")
      << ", guide_enabled: " << (guide_enabled ? "true" : "false")
      << ", policy: " << (policy == SelectionPolicy::AdvanceSelection ? "AdvanceSelection" : "KeepSelection")
      << " }";
  return out.str();
}

}  // namespace kiv_playback
