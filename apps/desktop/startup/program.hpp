// The program from its entry to the end of its event loop: the fixed configuration, logging, the
// "starting" line, single instance, the shared state, the IPC dispatcher, the media address, the
// shell with its main window, the setup hook (the event bridge, the stage-video opener, the
// idle-sound refresher, the controller mapping saver, the device saver, the cue player, the
// transport ticker, the library with the crash recovery, the main window's placement, the
// snapshot thread, the catch-up of unsaved changes), then the event loop until the last window has
// gone or the process is asked to end (SIGTERM, SIGINT, SIGHUP). At its end what could not be
// saved is written once more, and each document still left unsaved is named in the log.
//
// The shell is handed in, so that the program's tests can run the whole start-up on a shell of
// their own; the `teska` executable hands in the GTK/WebKit one and the built front end.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "desktop/shell/display_hold.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/state.hpp"
#include "project/library_lock.hpp"
#include "project/session.hpp"

namespace kiv_desktop {

class Dispatcher;
class EventBridge;
class MediaServer;
class ShellStageWindows;
class SessionRecorder;
class WindowEventHandler;

struct ProgramParts {
  std::function<std::expected<std::unique_ptr<shell::Shell>, shell::ShellError>(shell::ShellOptions)> create_shell;
  std::span<const shell::EmbeddedFile> files;  // the pages
  std::function<AppParts()> app_parts;         // none: the platform's own
  // Reaches the display while the shared state is built, and holds it until the shell has opened
  // it (desktop/shell/display_hold.hpp); none: the shell opens it alone.
  std::function<std::unique_ptr<shell::DisplayHold>()> hold_display;
  // How long the start waits for the display to answer before it gives up.
  std::chrono::milliseconds display_bound = std::chrono::seconds(30);
  // Where the single-instance lock lives; none: `shell::instance_dir()`.
  std::optional<std::filesystem::path> instance_dir;
  std::chrono::milliseconds snapshot_period = std::chrono::milliseconds(1000);
  // How long the program's end may take once its event loop has ended (or its start has given
  // up); none: as long as it takes. When it passes, the process ends there (runtime/closing.hpp).
  std::optional<std::chrono::milliseconds> closing_bound;
};

// What the configuration thread builds: who the program is and what it shows.
struct AppContext {
  std::string product;
  std::string version;
  std::string identifier;
  shell::WindowOptions main_window;
  std::span<const shell::EmbeddedFile> files;
};

// Builds the configuration on a thread with an 8 MiB stack and waits for it. None when that
// thread could not be created.
std::optional<AppContext> build_app_context(std::span<const shell::EmbeddedFile> files);

class Program {
 public:
  explicit Program(ProgramParts parts);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // Stops the program's own threads in order, then lets the shell and the state go.
  ~Program();

  // Start-up up to the event loop. Answers the exit code when the program must end now: 0 for a
  // second start that handed over to the running one, 1 (after writing "TESKA could not start: "
  // and the reason to the standard error stream) when it cannot run, 1 after writing "TESKA is
  // already running on this library" when another program holds the library and could not be
  // reached, 101 when the configuration could not be built. No step that throws ends the process:
  // it ends that step, with its message in the log.
  std::optional<int> start();
  // The event loop, until the last window has gone. Answers 0.
  int run();

  // For tests: the parts of the running program.
  AppState& state() { return *state_; }
  shell::Shell& shell() { return *shell_; }
  EventBridge* bridge() { return bridge_.get(); }
  MediaServer* media() { return media_.get(); }
  SessionRecorder* recorder() { return recorder_.get(); }
  const std::optional<std::filesystem::path>& library() const { return library_; }

 private:
  void on_invoke(shell::Call call, shell::Reply reply);
  void on_window_event(const shell::WindowEvent& event);
  void setup();
  void restore_window_placement(const std::filesystem::path& root);
  kiv_project::WindowState main_window_placement();
  void stop_threads();
  // Once, at the end: writes once more what could not be saved and logs what is left.
  void settle_unsaved();

  ProgramParts parts_;
  std::optional<AppContext> context_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<shell::Shell> shell_;
  std::unique_ptr<EventBridge> bridge_;
  std::optional<std::jthread> idle_sound_;
  std::optional<std::jthread> mapping_saver_;
  std::optional<std::jthread> device_saver_;
  std::optional<std::jthread> cue_player_;
  std::optional<std::jthread> file_changes_;
  std::optional<std::jthread> stage_opener_;
  std::unique_ptr<MediaServer> media_;
  std::shared_ptr<ShellStageWindows> stage_;
  std::optional<std::jthread> ticker_;
  std::optional<std::jthread> feature_watch_;
  std::optional<std::jthread> catch_up_;
  bool unsaved_settled_ = false;
  std::unique_ptr<SessionRecorder> recorder_;
  std::unique_ptr<WindowEventHandler> window_events_;
  std::optional<std::filesystem::path> library_;
  // The library's lock, held for the whole run; or why it could not be taken.
  std::optional<kiv_project::LibraryLock> library_lock_;
  std::expected<void, std::string> library_claim_;
  std::mutex placement_mutex_;
  std::optional<kiv_project::WindowState> last_placement_;
};

// The whole program: start, run, end. Answers the process's exit code. With a closing bound the end
// takes at most that long, and a run that left a call behind in a MIDI system or the sound server
// (one that never came back) ends with `end_now` once everything else is closed, rather than run
// the libraries' exit handlers under it.
int run_app(ProgramParts parts);

}  // namespace kiv_desktop
