/*
 * Carries the session in both directions between the running program and a `SessionSnapshot`. On
 * the way out, the recorder's thread runs `cycle`, which has `capture_session` gather the
 * transport, project, engine and playback state, and writes the result when `same_session` finds a
 * change. On the way back, `restore_session_at_start` reads the stored snapshot and
 * `restore_session` replays it through the transport, playback and engine. `cycle` and `clear`
 * share `cleared_` and `last_written_` under `mutex_`; once `clear` has run, no cycle writes
 * again.
 */
#include "desktop/library/recovery.hpp"

#include <variant>

#include "core/command.hpp"
#include "desktop/library/anchor.hpp"
#include "desktop/runtime/threads.hpp"
#include "desktop/state.hpp"
#include "events/event.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
using kiv_project::SessionSnapshot;
using kiv_shared::TransportContext;

constexpr std::string_view kTarget = "kiv_desktop::recovery";

}  // namespace

// Setlist, song, position and context come from one transport snapshot, so they agree with each
// other. The project is locked only to look up the show and the song's folder; a song the project
// does not hold leaves the folder unset.
SessionSnapshot capture_session(AppState& state, const kiv_project::WindowState& window) {
  const auto transport = state.engine->transport()->snapshot();
  SessionSnapshot s;
  s.at = kiv_shared::timestamp_now();
  if (auto root = state.library()) s.project_root = root->string();
  s.setlist = transport.setlist;
  s.song = transport.song;
  {
    auto access = state.project->lock();
    if (const auto* open = access.get()) {
      s.show = open->project.show.id;
      if (transport.song) {
        const auto found = open->project.songs.find(*transport.song);
        if (found != open->project.songs.end()) s.song_folder = found->second.folder;
      }
    }
  }
  s.position = transport.position;
  s.context = transport.context;
  s.show_mode = state.engine->show_mode();
  if (auto device = state.playback->device()) s.audio_device = device->value;
  s.controller = std::nullopt;
  s.window = window;
  return s;
}

bool same_session(const std::optional<SessionSnapshot>& last, const SessionSnapshot& now) {
  if (!last) return false;
  // With the time made equal, `==` compares the rest. A moving play head therefore counts as a
  // change at each cycle, while an untouched, stopped session does not.
  SessionSnapshot a = *last;
  a.at = now.at;
  return a == now;
}

bool restore_session(AppState& state, const SessionSnapshot& snapshot) {
  if (!snapshot.song && !snapshot.show) return false;

  if (snapshot.setlist) {
    // Checked before anything is applied: a refused set leaves the selection, the play head and
    // Show Mode as they were.
    if (!owns_setlist(state, *snapshot.setlist)) {
      log::info(kTarget, "the session was on a set this application does not own",
                {{"setlist", snapshot.setlist->to_string()}});
      return false;
    }
  }

  auto& transport = *state.engine->transport();
  bool restored = false;
  if (snapshot.setlist) {
    if (auto selected = transport.select_setlist(*snapshot.setlist)) {
      restored = true;
    } else {
      log::debug(kTarget, "the setlist in the snapshot is gone", {{"error", selected.error().text()}});
    }
  }
  // Tried even when the setlist could not be selected; either one succeeding is enough for
  // `restored`.
  if (snapshot.song) {
    if (auto selected = transport.select_song(*snapshot.song)) {
      restored = true;
    } else {
      log::debug(kTarget, "the song in the snapshot is gone", {{"error", selected.error().text()}});
    }
  }
  if (snapshot.context == TransportContext::Playing || snapshot.context == TransportContext::Paused) {
    // Paused there, not stopped: Play from a stop starts at the top and would lose the place the
    // musician was brought back to. Playback itself never restarts by itself.
    if (auto held = state.playback->hold_at(snapshot.position); !held)
      log::debug(kTarget, "the snapshot's position could not be reached", {{"error", held.error().text()}});
  }
  if (snapshot.show_mode) {
    // A refusal is only logged and does not alter the answer, which depends on the selections
    // alone.
    const auto outcome = state.engine->dispatch(kiv_core::EnterShowMode{}, kiv_core::CommandSource::recovery());
    if (auto accepted = kiv_core::to_command_result(outcome); !accepted)
      log::warn(kTarget, "Show Mode could not be restored", {{"error", accepted.error().text()}});
  }
  if (!restored) return false;
  log::info(kTarget, "session restored",
            {{"song", snapshot.song ? snapshot.song->to_string() : std::string("none")},
             {"position", snapshot.position.value}});
  return true;
}

bool restore_session_at_start(AppState& state) {
  const auto root = state.library();
  if (!root) return false;
  auto read = kiv_project::read_session(*root);
  const auto& bus = state.engine->events();
  if (!read) {
    log::warn(kTarget, "the session snapshot could not be read", {{"error", read.error().message()}});
    bus.publish(kiv_events::RecoveryFailed{read.error().message()});
    return false;
  }
  // `read` tells whether reading worked, `*read` whether there was a snapshot. Without one no
  // event is published; one that selects nothing still publishes `RecoveryCompleted` with false.
  if (!*read) return false;
  const bool restored = restore_session(state, **read);
  bus.publish(kiv_events::RecoveryCompleted{restored});
  return restored;
}

SessionRecorder::SessionRecorder(std::shared_ptr<AppState> state, std::function<kiv_project::WindowState()> placement)
    : state_(std::move(state)), placement_(std::move(placement)) {}

SessionRecorder::~SessionRecorder() {
  // The thread's function uses `this`, so it must end while the members still exist.
  stop();
}

bool SessionRecorder::cycle() {
  const auto root = state_->library();
  if (!root) return false;
  {
    std::lock_guard lock(mutex_);
    if (cleared_) return false;
  }
  // Outside the lock: the placement may wait for the UI thread, which may be clearing.
  const auto window = placement_ ? placement_() : kiv_project::WindowState{};
  std::lock_guard lock(mutex_);
  // Asked again because `clear` may have run while the placement was fetched; without this the
  // removed file would be written anew.
  if (cleared_) return false;
  auto now = capture_session(*state_, window);
  if (same_session(last_written_, now)) return false;
  if (auto written = kiv_project::write_session(*root, now); !written) {
    log::warn(kTarget, "the session snapshot could not be written", {{"error", written.error().message()}});
    return false;
  }
  // Set only after a successful write, so a failed one is tried again at the next cycle even if
  // nothing has changed since.
  last_written_ = std::move(now);
  return true;
}

void SessionRecorder::clear() {
  {
    std::lock_guard lock(mutex_);
    // Set before the removal and kept even if that fails or no library is open. The thread goes on
    // ticking until `stop`, but its cycles answer false.
    cleared_ = true;
    if (const auto root = state_->library()) {
      if (auto removed = kiv_project::clear_session(*root); !removed)
        log::warn(kTarget, "the session snapshot could not be cleared", {{"error", removed.error().message()}});
    }
  }
  log::debug(kTarget, "clean shutdown; nothing left to recover");
}

bool SessionRecorder::start(std::chrono::milliseconds period) {
  auto started = start_thread("kiv-recovery", [this, period](std::stop_token stop) {
    while (pause_for(stop, period)) {
      // An exception leaving a thread's function would end the program; caught here, it costs one
      // cycle.
      try {
        cycle();
      } catch (const std::exception& e) {
        log::warn(kTarget, "the session snapshot could not be written", {{"error", e.what()}});
      }
    }
  });
  if (!started) {
    log::warn(kTarget, "the snapshot ticker could not be started; a crash will not be recoverable");
    return false;
  }
  thread_ = std::move(*started);
  return true;
}

void SessionRecorder::stop() {
  // Not joinable when never started or already stopped, so calling this again, as the destructor
  // does, is harmless. The join waits out a cycle under way, its placement call included.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace kiv_desktop
