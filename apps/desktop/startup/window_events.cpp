#include "desktop/startup/window_events.hpp"

#include "desktop/library/recovery.hpp"
#include "desktop/runtime/threads.hpp"
#include "desktop/shell/config.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
using kiv_desktop::shell::WindowEventKind;

constexpr std::string_view kDrops = "kiv_desktop::drops";

}  // namespace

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
        if (import) import(paths);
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
