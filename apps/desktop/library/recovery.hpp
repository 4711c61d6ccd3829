// The crash-recovery snapshot. While a library is open, "kiv-recovery" records once a second what
// the musician is doing (setlist, song, position, transport state, Show Mode, the audio device and
// the main window's placement) in the library's cache/session.json, writing only when something
// besides the time changed. A clean exit removes the file; a file found at the next start means the
// run before did not end cleanly, and the library opening restores the selection, the play head
// (never playing) and Show Mode from it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "project/session.hpp"

namespace kiv_desktop {

class AppState;

inline constexpr std::chrono::milliseconds kSnapshotPeriod{1000};

// What the running session looks like now, with the main window's placement as given.
kiv_project::SessionSnapshot capture_session(AppState& state, const kiv_project::WindowState& window);

// Equal in everything but the time of capture; false when there is no last snapshot.
bool same_session(const std::optional<kiv_project::SessionSnapshot>& last, const kiv_project::SessionSnapshot& now);

// Applies a snapshot: the setlist (only one of the library's own), the song, the play head when it
// was playing or paused, Show Mode. Never starts playback. Answers true when a setlist or a song was
// selected.
bool restore_session(AppState& state, const kiv_project::SessionSnapshot& snapshot);

// Reads the open library's snapshot and applies it, publishing `RecoveryCompleted` (or
// `RecoveryFailed` for a file that cannot be read). No file: nothing happens and false is answered.
bool restore_session_at_start(AppState& state);

// Writes the snapshot while the program runs, and removes it at the clean exit. Writing and
// removing hold one lock, and once removed nothing is written again, so a clean exit can never be
// recorded as a crash by a write that was already under way.
class SessionRecorder {
 public:
  // `placement` answers the main window's placement (with the fallbacks already applied); it is
  // called without the recorder's lock held, so it may wait for the UI thread.
  SessionRecorder(std::shared_ptr<AppState> state, std::function<kiv_project::WindowState()> placement);
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;
  ~SessionRecorder();

  // One cycle: nothing without a library or after `clear`; else capture, and write when the
  // session changed since the last successful write. Answers whether a file was written.
  bool cycle();

  // The clean exit: removes the snapshot of the open library (a missing file counts as removed)
  // and stops every later write. Logs "clean shutdown; nothing left to recover".
  void clear();

  // Starts "kiv-recovery": a cycle every `period`, the first one `period` after the start. Logs
  // "the snapshot ticker could not be started; a crash will not be recoverable" and answers false
  // when the thread cannot be created.
  bool start(std::chrono::milliseconds period = kSnapshotPeriod);
  // Stops the thread and waits for it (the end of the program, tests).
  void stop();

 private:
  std::shared_ptr<AppState> state_;
  std::function<kiv_project::WindowState()> placement_;
  std::mutex mutex_;  // one writer or remover at a time
  bool cleared_ = false;
  std::optional<kiv_project::SessionSnapshot> last_written_;
  std::jthread thread_;
};

}  // namespace kiv_desktop
