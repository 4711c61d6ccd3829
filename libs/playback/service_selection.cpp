// Choosing what plays next: the four song selections, the setlist selection, and keeping the
// transport in line with edits of the loaded setlist and of its songs. A selection always stands
// once the machine took it; trouble opening the new song is logged and announced, not answered.
#include "playback/service.hpp"
#include "shared/log.hpp"

namespace kiv_playback {

namespace ev = kiv_events;
namespace log = kiv_shared::log;

using Line = std::expected<std::uint64_t, TransportError>;

template <class Target>
TransportResult PlaybackService::switch_song(Target&& target) {
  auto transitions = lock_transitions();
  moved();
  const auto [old_state, old_song] = with_machine([](const PlaybackStateMachine& m) {
    return std::pair{m.state, m.current_song()};
  });
  auto step = with_machine([&](PlaybackStateMachine& m) -> Step {
    const Line line = target(m);
    if (!line) return std::unexpected(line.error());
    return m.select(*line);
  });
  if (!step) return std::unexpected(step.error());
  emit(std::move(*step));
  finish_switch(old_state, old_song, transitions);
  return {};
}

void PlaybackService::finish_switch(TransportContext old_state, const std::optional<SongId>& old_song,
                                    std::unique_lock<std::mutex>& transitions) {
  jumps_.fetch_add(1, std::memory_order_relaxed);
  if (old_state == TransportContext::Playing) {
    if (auto stopped = audio_->stop(); !stopped)
      log::debug(kLogTarget, "the interrupted song could not be stopped",
                 {{"error", stopped.error().text()}});
  }
  loaded_.set(std::nullopt);
  const auto new_song = with_machine([](const PlaybackStateMachine& m) { return m.current_song(); });
  if (!new_song) return;
  if (!old_song || *new_song != *old_song) {
    // A metronome tied to the old song's positions means nothing in another song; a free-running
    // one keeps going.
    const bool anchored = metronome_.with([](const auto& m) { return m && m->anchor.has_value(); });
    if (anchored) {
      if (auto silenced = set_metronome(std::nullopt); !silenced)
        log::debug(kLogTarget, "the song's metronome could not be silenced on a song change",
                   {{"error", silenced.error().text()}});
    }
  }
  if (auto loaded = load_song(*new_song, transitions); !loaded) {
    log::debug(kLogTarget, "the selected song could not be opened", {{"error", loaded.error().text()}});
    publish(ev::PreloadFailed{*new_song, loaded.error().text()});
  }
}

TransportResult PlaybackService::next_song() {
  return switch_song([](const PlaybackStateMachine& m) -> Line {
    if (!m.index) return std::unexpected(TransportError{TransportError::NoSongSelected{}});
    const std::uint64_t next = *m.index + 1;
    if (next >= m.queue.size())
      return std::unexpected(TransportError{TransportError::PositionPastEnd{next, m.queue.size()}});
    return next;
  });
}

TransportResult PlaybackService::previous_song() {
  return switch_song([](const PlaybackStateMachine& m) -> Line {
    if (!m.index) return std::unexpected(TransportError{TransportError::NoSongSelected{}});
    if (*m.index == 0)
      return std::unexpected(TransportError{TransportError::PositionPastEnd{0, m.queue.size()}});
    return *m.index - 1;
  });
}

TransportResult PlaybackService::select_song(SongId song) {
  return switch_song([&](const PlaybackStateMachine& m) -> Line {
    for (std::uint64_t line = 0; line < m.queue.size(); ++line)
      if (m.queue[line] == song) return line;
    return std::unexpected(TransportError{TransportError::SongNotInSetlist{song}});
  });
}

TransportResult PlaybackService::select_song_at(std::uint64_t index) {
  // The machine refuses a line past the end itself.
  return switch_song([&](const PlaybackStateMachine&) -> Line { return index; });
}

TransportResult PlaybackService::select_setlist(SetlistId setlist) {
  if (!setlists_) return std::unexpected(TransportError{TransportError::NoSetlistLoaded{}});
  auto songs = setlists_->setlist_songs(setlist);
  if (!songs) return std::unexpected(TransportError{TransportError::NoSetlistLoaded{}});
  const bool same_setlist = view().setlist == setlist;
  {
    auto transitions = lock_transitions();
    const auto [old_state, old_song] = with_machine([](const PlaybackStateMachine& m) {
      return std::pair{m.state, m.current_song()};
    });
    auto step =
        with_machine([&](PlaybackStateMachine& m) { return m.load_setlist(setlist, std::move(*songs)); });
    if (!step) return std::unexpected(step.error());
    moved();
    emit(std::move(*step));
    finish_switch(old_state, old_song, transitions);
  }
  if (!same_setlist) {
    // Another setlist ends the show as far as the idle loop goes: the next time it is put up it
    // counts as before the show. The loop stays where it is; the event repeats it so the views
    // re-read what putting it up would now do.
    const auto ended = idle_state_.with([](IdleState& s) {
      const bool was = s.under_way;
      s.under_way = false;
      return was ? std::optional<IdleLoop>{s.idle} : std::nullopt;
    });
    if (ended) {
      log_idle(*ended);
      publish(ev::IdleLoopChanged{*ended});
    }
  }
  return {};
}

TransportResult PlaybackService::reselect_after_edit(SetlistId setlist) {
  auto transitions = lock_transitions();
  if (view().setlist != setlist) return {};
  if (!setlists_) return std::unexpected(TransportError{TransportError::NoSetlistLoaded{}});
  auto songs = setlists_->setlist_songs(setlist);
  if (!songs) return std::unexpected(TransportError{TransportError::NoSetlistLoaded{}});
  const auto old_song = with_machine([](const PlaybackStateMachine& m) { return m.current_song(); });
  auto step = with_machine([&](PlaybackStateMachine& m) { return m.resync_setlist(std::move(*songs)); });
  if (!step) return std::unexpected(step.error());
  emit(std::move(*step));
  const auto new_song = with_machine([](const PlaybackStateMachine& m) { return m.current_song(); });
  const bool another = new_song ? (!old_song || *old_song != *new_song) : old_song.has_value();
  if (!another) {
    preload_next();
    return {};
  }
  moved();
  jumps_.fetch_add(1, std::memory_order_relaxed);
  loaded_.set(std::nullopt);
  if (new_song) {
    if (auto loaded = load_song(*new_song, transitions); !loaded) {
      log::debug(kLogTarget, "the song the edit left selected could not be opened",
                 {{"error", loaded.error().text()}});
      publish(ev::PreloadFailed{*new_song, loaded.error().text()});
    }
  }
  return {};
}

TransportResult PlaybackService::song_edited(SongId song) {
  // Being opened: opened again when that ends. Looked at before `loaded_`, which the opening sets
  // before it lets go of the song, so that an edit is never missed between the two.
  if (opening_.with([&](Opening& o) { return o.song == song && (o.edited = true); })) return {};
  if (loaded_.get() == song) return reload_song();
  const bool is_next = with_machine([&](const PlaybackStateMachine& m) {
    return m.index && *m.index + 1 < m.queue.size() && m.queue[*m.index + 1] == song;
  });
  if (is_next) preload_next();
  return {};
}

TransportResult PlaybackService::song_files_read(SongId song) {
  const bool playing_it = loaded_.get() == song && with_machine([&](const PlaybackStateMachine& m) {
                            return m.state == TransportContext::Playing && m.current_song() == song;
                          });
  if (!playing_it) return song_edited(song);
  if (auto request = songs_->song(song)) audio_->follow_cut_short(std::move(request->cut_short));
  return {};
}

}  // namespace kiv_playback
