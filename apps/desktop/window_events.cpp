#include "desktop/window_events.hpp"

#include <sys/stat.h>

#include "desktop/recovery.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/threads.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
using kiv_desktop::shell::WindowEventKind;

constexpr std::string_view kDrops = "kiv_desktop::drops";

}  // namespace

std::vector<std::filesystem::path> regular_files_only(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(p);
  }
  return out;
}

void ignore_dropped_files(std::vector<std::filesystem::path> files) {
  log::warn(kDrops, "the dropped files were ignored: adding files to a setlist is not in this build",
            {{"count", files.size()}});
}

WindowEventHandler::WindowEventHandler(SessionRecorder& recorder, std::function<void()> destroy_stage_video,
                                       DropImport import)
    : recorder_(recorder), destroy_stage_video_(std::move(destroy_stage_video)), import_(std::move(import)) {}

void WindowEventHandler::on_window_event(const kiv_desktop::shell::WindowEvent& event) {
  if (event.label != kiv_desktop::shell::main_label) return;
  switch (event.kind) {
    case WindowEventKind::CloseRequested:
      recorder_.clear();
      if (destroy_stage_video_) {
        try {
          destroy_stage_video_();
        } catch (...) {
          // The window is going anyway with the program.
        }
      }
      return;
    case WindowEventKind::Dropped: {
      if (event.paths.empty()) return;
      auto started = start_thread("kiv-import", [paths = event.paths, import = import_](std::stop_token) {
        // Checked again here, off the UI thread: what was a file at the drop may be something else now.
        auto files = regular_files_only(paths);
        log::info(kDrops, "files dropped on the window", {{"count", files.size()}});
        if (!files.empty() && import) import(std::move(files));
      });
      if (!started) {
        log::warn(kDrops, "a thread could not be started, so the dropped files were ignored");
        return;
      }
      started->detach();  // each drop runs to its end on its own; nobody waits for it
      return;
    }
    default:
      return;
  }
}

}  // namespace kiv_desktop
