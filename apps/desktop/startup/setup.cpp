#include "desktop/startup/setup.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <variant>

#include "core/model/project.hpp"
#include "core/project_store.hpp"
#include "desktop/commands/songs.hpp"
#include "desktop/library/anchor.hpp"
#include "desktop/library/recovery.hpp"
#include "desktop/library/track_checks.hpp"
#include "desktop/runtime/logging.hpp"
#include "desktop/runtime/threads.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/state.hpp"
#include "events/event.hpp"
#include "project/atomic_write.hpp"
#include "project/bluetooth_cache.hpp"
#include "project/controllers.hpp"
#include "project/devices.hpp"
#include "project/store.hpp"
#include "project/work_area.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace fs = std::filesystem;
namespace log = kiv_shared::log;
using kiv_core::StoreError;

bool usable(const char* value) {
  return value != nullptr && *value != '\0' && fs::path(value).is_absolute();
}

std::string save_error(const fs::path& path, const std::error_code& ec) {
  return StoreError{StoreError::Save{path.string(), ec.message()}}.text();
}

}  // namespace

std::expected<fs::path, std::string> app_data_folder() {
  const std::string id(kiv_desktop::shell::app_identifier);
  if (const char* data = std::getenv("XDG_DATA_HOME"); usable(data)) return fs::path(data) / id;
  if (const char* home = std::getenv("HOME"); usable(home)) return fs::path(home) / ".local" / "share" / id;
  return std::unexpected(std::string("this system has nowhere to keep a library: neither XDG_DATA_HOME nor HOME "
                                     "names a folder"));
}

fs::path library_folder(const fs::path& app_data) {
  return app_data / "Library";
}

fs::path run_logs_folder(const fs::path& app_data) {
  return app_data / "run-logs";
}

std::expected<bool, std::string> library_exists(const kiv_project::ProjectPaths& paths) {
  std::error_code ec;
  const auto status = fs::status(paths.show_file(), ec);
  if (ec) {
    // Absent, or a path through something that is not a folder: there is no library to lose.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    return std::unexpected(StoreError{StoreError::Read{paths.show_file().string(), ec.message()}}.text());
  }
  return fs::is_regular_file(status);
}

std::expected<void, std::string> create_library(const kiv_project::ProjectPaths& paths) {
  log::info("kiv_desktop::library", "creating the library", {{"root", paths.root().string()}});
  for (const fs::path& folder :
       {paths.setlists(), paths.practice(), paths.songs(), paths.assets(), paths.logs(), paths.cache()}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(save_error(folder, ec));
    if (!fs::is_directory(folder, ec)) return std::unexpected(save_error(folder, std::make_error_code(std::errc::not_a_directory)));
  }
  kiv_core::Show show;
  show.id = kiv_shared::ShowId::generate();
  show.name = "Library";
  show.mixes = kiv_shared::MixSettings{};
  show.mixes.monitor_backing = false;
  show.mixes.monitor_click = true;
  show.mixes.monitor_guide = true;
  show.confirm_panic = false;
  show.idle_audio_level = 100;
  kiv_project::FolderProjectStore store(paths);
  if (auto saved = store.save_show(show); !saved) return std::unexpected(saved.error().text());
  return {};
}

void push_show_idle_sound(AppState& state) {
  const auto root = state.library();
  std::optional<fs::path> file;
  float level = 1.0f;
  {
    // With no show open the engine is told so too: no file, the full level.
    auto access = state.project->lock();
    if (const auto* open = access.get()) {
      const auto& show = open->project.show;
      if (show.idle_audio && root) file = kiv_project::ProjectPaths(*root).resolve(show.idle_audio->path);
      level = static_cast<float>(show.idle_audio_level) / 100.0f;
    }
  }
  state.engine->set_idle_sound(std::move(file), level);
}

std::optional<std::jthread> start_idle_sound_refresher(std::shared_ptr<AppState> state,
                                                       kiv_events::Subscription subscription) {
  auto sub = std::make_shared<kiv_events::Subscription>(std::move(subscription));
  auto started = start_thread("kiv-idle-sound", [state = std::move(state), sub](std::stop_token stop) {
    for (;;) {
      auto next = sub->recv(stop);
      if (next) {
        if (std::holds_alternative<kiv_events::ProjectChanged>(next->event)) push_show_idle_sound(*state);
      } else if (std::holds_alternative<kiv_events::Lagged>(next.error())) {
        push_show_idle_sound(*state);
      } else {
        return;
      }
    }
  });
  if (!started) {
    log::warn("kiv_desktop", "the idle sound will not follow changes of the show", {{"error", started.error()}});
    return std::nullopt;
  }
  return std::move(*started);
}

void start_track_checks(AppState& state) {
  if (state.checks()) return;
  // The thread is joined first thing when the state ends, so it never meets a state half gone.
  // A song the transport plays follows what was found in place; any other is opened again.
  auto checks = std::make_shared<TrackChecks>(state.project, [raw = &state](const kiv_shared::SongId& song) {
    if (auto followed = raw->playback->song_files_read(song); !followed)
      log::warn("kiv_desktop::library", "the song could not follow what reading its files found",
                {{"error", followed.error().text()}});
  });
  state.project->on_unknown_files(
      [weak = std::weak_ptr<TrackChecks>(checks)](const kiv_shared::SongId& song) {
        if (auto held = weak.lock()) held->song(song);
      });
  state.set_checks(std::move(checks));
}

std::expected<void, std::string> open_library(AppState& state, const kiv_project::ProjectPaths& paths) {
  // What a crash or a power cut left half made in an earlier run is of no use to anyone, and
  // nothing else would ever remove it. No other program writes here: this run holds the lock.
  // First what exports and imports recorded (the work folders of killed ones, an archive left
  // under its temporary name beside the musician's file, song folders that never became songs,
  // files that no document on disk came to name), before the library is read; then the documents'
  // temporary files.
  if (const auto left = kiv_project::clear_work_area(paths); left != kiv_project::LeftBehind{})
    log::info("kiv_desktop::library", "what an earlier run's exports and imports left was removed",
              {{"work_folders", left.work_folders},
               {"archives", left.outside_files},
               {"song_folders", left.song_folders},
               {"files", left.files}});
  if (const auto removed = kiv_project::remove_leftover_temp_files(paths.root(), std::chrono::system_clock::now()))
    log::info("kiv_desktop::library", "temporary files left by an earlier run were removed", {{"count", removed}});

  // The controller bindings and the saved devices are read first, so that a damaged file stops the
  // opening before anything is installed.
  // A file read but not understood is marked, so that its saver keeps it aside before writing
  // over it.
  auto bindings = kiv_project::read_controllers(paths.root());
  if (!bindings) {
    state.controllers_file_guard.mark_unreadable();
    return std::unexpected(bindings.error().text());
  }
  auto devices = kiv_project::read_devices_keeping_unread(paths.root());
  if (!devices) {
    state.devices_file_guard.mark_unreadable();
    return std::unexpected(devices.error().text());
  }
  bool cache_unreadable = false;
  auto cache = kiv_project::read_bluetooth_cache(paths, &cache_unreadable);
  if (cache_unreadable) state.bluetooth_cache_guard.mark_unreadable();

  // Reading no track file: a library whose tracks were never read through opens as fast as one
  // whose were, and its tracks are read in the background once it is open (below).
  if (auto opened = state.project->open_project(std::make_shared<kiv_project::FolderProjectStore>(paths));
      !opened)
    return std::unexpected(opened.error().text());
  if (auto logged = open_log_file(state.log, paths.logs()); !logged) {
    log::warn("kiv_desktop", "this run's log could not be written in the library; it goes beside it",
              {{"error", logged.error()}});
    if (auto beside = open_log_file(state.log, run_logs_folder(paths.root().parent_path())); !beside)
      log::warn("kiv_desktop", "this run's log could not be written to a file", {{"error", beside.error()}});
  }
  // Recorded before the bindings are installed, so that the mapping saver writes controllers.json
  // back in its written form right after the opening.
  state.set_library(paths.root());
  state.controllers->replace_bindings(std::move(*bindings));

  // The project lock and the controller lock one after the other, never one inside the other.
  bool confirm_panic = false;
  {
    auto access = state.project->lock();
    if (const auto* open = access.get()) confirm_panic = open->project.show.confirm_panic;
  }
  state.controllers->set_confirm_panic(confirm_panic);

  // The devices, their known peripherals and measured leads; then every device whose peripheral
  // the cache remembers is connected.
  state.unread_signals.set(std::move(devices->unread));
  std::unordered_map<kiv_shared::DeviceId, kiv_bluetooth::PeripheralId> known;
  for (auto& [device, peripheral] : cache.peripherals) known.emplace(device, kiv_bluetooth::PeripheralId{std::move(peripheral)});
  state.devices->load(std::move(devices->devices), std::move(known));
  state.devices->restore_leads(cache.leads);
  state.devices->connect_known();

  push_show_idle_sound(state);
  // What no check knows as it is now is read off this thread (when the reading of files runs), what
  // was found kept in the songs' documents: an old library is read once, not at every start.
  if (auto checks = state.checks()) checks->library();

  if (restore_session_at_start(state)) return {};
  if (const auto first = first_setlist(state)) {
    log::info("kiv_desktop::ipc", "selecting the library's first setlist", {{"setlist", first->to_string()}});
    if (auto selected = state.engine->transport()->select_setlist(*first); !selected)
      return std::unexpected(selected.error().text());
  }
  return {};
}

std::expected<kiv_project::ProjectPaths, std::string> open_library_at_start(
    AppState& state, const std::expected<fs::path, std::string>& app_data,
    const std::expected<void, std::string>& claimed) {
  auto attempt = [&]() -> std::expected<kiv_project::ProjectPaths, std::string> {
    if (!app_data) return std::unexpected(app_data.error());
    if (!claimed) return std::unexpected(claimed.error());
    kiv_project::ProjectPaths paths(library_folder(*app_data));
    auto exists = library_exists(paths);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      if (auto created = create_library(paths); !created) return std::unexpected(created.error());
    }
    if (auto opened = open_library(state, paths); !opened) return std::unexpected(opened.error());
    if (auto seeded = seed(state); !seeded) return std::unexpected(seeded.error());
    return paths;
  };
  // Nothing the opening throws (a document too large for memory, a failing allocation) may end
  // the process: the opening fails with its message.
  auto result = [&]() -> std::expected<kiv_project::ProjectPaths, std::string> {
    try {
      return attempt();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("an unknown failure"));
    }
  }();
  if (result) return result;

  log::warn("kiv_desktop", "the library could not be opened", {{"error", result.error()}});
  state.set_library_failure(result.error());
  // The library's own logs folder is out of reach: the reason goes to a file beside the library,
  // or, with nowhere to keep one, the log says that it stays in memory.
  if (!state.log.file()) {
    auto logged = app_data ? open_log_file(state.log, run_logs_folder(*app_data))
                           : std::expected<fs::path, std::string>(std::unexpected(app_data.error()));
    if (!logged) log::warn("kiv_desktop", "this run's log could not be written to a file", {{"error", logged.error()}});
  }
  return result;
}

std::optional<PlacementPlan> plan_window_placement(const kiv_project::WindowState& stored,
                                                   const std::vector<kiv_desktop::shell::Display>& displays) {
  if (stored.width == 0 || stored.height == 0) return std::nullopt;
  PlacementPlan plan;
  plan.size = {static_cast<int>(std::min<std::uint32_t>(stored.width, 1u << 20)),
               static_cast<int>(std::min<std::uint32_t>(stored.height, 1u << 20))};
  const long long left = stored.x, top = stored.y;
  const long long right = left + plan.size.width, bottom = top + plan.size.height;
  for (const auto& d : displays) {
    const long long dl = d.position.x, dt = d.position.y;
    const long long dr = dl + d.size.width, db = dt + d.size.height;
    if (left < dr && dl < right && top < db && dt < bottom) {
      plan.position = kiv_desktop::shell::Point{stored.x, stored.y};
      break;
    }
  }
  plan.maximized = stored.maximized;
  plan.fullscreen = stored.fullscreen;
  return plan;
}

kiv_project::WindowState window_state_of(const kiv_desktop::shell::Placement& p) {
  kiv_project::WindowState w;
  w.x = p.position.x;
  w.y = p.position.y;
  w.width = p.size.width > 0 ? static_cast<std::uint32_t>(p.size.width) : 1280u;
  w.height = p.size.height > 0 ? static_cast<std::uint32_t>(p.size.height) : 800u;
  w.maximized = p.maximized;
  w.fullscreen = p.fullscreen;
  return w;
}

}  // namespace kiv_desktop
