// The setup hook's library half: where the library lives, creating a new one, opening it (with the
// crash recovery) and anchoring the transport; the show's idle sound handed to the engine; and the
// placement the main window gets back after an unclean exit.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/shell/shell.hpp"
#include "events/bus.hpp"
#include "project/project_paths.hpp"
#include "project/session.hpp"

namespace kiv_desktop {

class AppState;

// The application data folder: $XDG_DATA_HOME/app.teska.desktop, or
// $HOME/.local/share/app.teska.desktop when that variable is unset, empty or relative. Fails with
// "this system has nowhere to keep a library: " and the reason when neither is usable.
std::expected<std::filesystem::path, std::string> app_data_folder();

// The library folder in the application data folder: "Library".
std::filesystem::path library_folder(const std::filesystem::path& app_data);

// Beside the library, in the application data folder: "run-logs", where a run whose library could
// not be opened (or whose library's logs folder could not take its file) writes its log, so that
// the reason is never kept only in memory. Pruned like the library's logs folder.
std::filesystem::path run_logs_folder(const std::filesystem::path& app_data);

// "TESKA is already running on this library": what a start says, and then ends, when another
// program holds the library's lock and could not be reached to come forward.
inline constexpr std::string_view kAlreadyRunningOnLibrary = "TESKA is already running on this library";

// Whether the library at `paths` exists (its show.json is a file), must be created (nothing is
// there), or cannot be examined: any error other than "not there" answers the read error's text, so
// an existing library that cannot be looked at is never replaced by a blank one.
std::expected<bool, std::string> library_exists(const kiv_project::ProjectPaths& paths);

// A new library: the folders setlists, practice, songs, assets, logs and cache (with missing
// parents), then show.json with a new show named "Library". Logs "creating the library". Answers
// the first failure's text ("could not save {path}: {reason}").
std::expected<void, std::string> create_library(const kiv_project::ProjectPaths& paths);

// The reading of track files through (library/track_checks.hpp), once for the program's run, before
// the library opens: told of every song opened whose files are not known as they are now. Without
// it (tests of other parts) songs keep what their headers told.
void start_track_checks(AppState& state);

// Opens an existing library: the temporary files an earlier run left are removed (with a count
// logged), the controller bindings and saved devices are read (a damaged file stops the opening),
// the project opened (no track file is read), this run's log file opened in its logs folder (beside
// the library when that fails, with a warning), the folder stored in the state, the bindings
// installed in the controller service with the show's two-press Panic option, the saved devices
// installed with the Bluetooth cache's peripherals and leads (and those with a known peripheral
// connected), the show's idle sound handed to the engine, every track not known as its file is
// queued to be read in the background (once `start_track_checks` ran), then the last session
// restored, or else the library's first setlist selected. Answers the first failure's text. Only
// the holder of the library's lock may call it.
std::expected<void, std::string> open_library(AppState& state, const kiv_project::ProjectPaths& paths);

// The whole opening at start-up: find or create the library in `app_data`, open it and `seed` the
// transport. `claimed` says whether this run holds the library's lock, or why it could not take
// it; a library that is not held is not opened. On any failure (an exception included) logs the
// warning "the library could not be opened" (field `error`), keeps the reason in the state for the
// page, opens this run's log file in `run_logs_folder` and answers the reason; the program then
// runs with no library.
std::expected<kiv_project::ProjectPaths, std::string> open_library_at_start(
    AppState& state, const std::expected<std::filesystem::path, std::string>& app_data,
    const std::expected<void, std::string>& claimed = {});

// Hands the open show's idle audio and its level to the engine (nothing without a library).
void push_show_idle_sound(AppState& state);

// Starts "kiv-idle-sound", which hands the show's idle sound to the engine again after every
// `ProjectChanged` (and after falling behind the bus, when it may have missed one). None when the
// thread could not be started (logged). Its subscription is best made for
// `idle_sound_refresher_events()`, so that nothing else wakes it.
inline kiv_events::EventKinds idle_sound_refresher_events() {
  return kiv_events::event_kinds<kiv_events::ProjectChanged>();
}
std::optional<std::jthread> start_idle_sound_refresher(std::shared_ptr<AppState> state,
                                                       kiv_events::Subscription subscription);

// What to do to the main window from a stored placement: nothing when the stored size is empty;
// the size always; the position only when the stored frame overlaps one of `displays`, so a window
// last seen on a display that is gone comes back where the desktop puts it.
struct PlacementPlan {
  kiv_desktop::shell::Size size;
  std::optional<kiv_desktop::shell::Point> position;
  bool maximized = false;
  bool fullscreen = false;
};
std::optional<PlacementPlan> plan_window_placement(const kiv_project::WindowState& stored,
                                                   const std::vector<kiv_desktop::shell::Display>& displays);

// The main window's placement as the snapshot keeps it.
kiv_project::WindowState window_state_of(const kiv_desktop::shell::Placement& placement);

}  // namespace kiv_desktop
