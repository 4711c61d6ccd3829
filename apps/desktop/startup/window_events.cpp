/*
 * Decides whether the main window may close and acts on that window's events. A close with unsaved
 * changes is refused at first and a question is put; the answer comes back through a callback,
 * which either drops the matter or closes the window again, this time without a check. The flags
 * that carry this between calls have no lock, so the calls and the answer must stay on the UI
 * thread.
 */
#include "desktop/startup/window_events.hpp"

#include "desktop/library/recovery.hpp"
#include "desktop/runtime/threads.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/unsaved.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
using kiv_desktop::shell::WindowEventKind;

constexpr std::string_view kDrops = "kiv_desktop::drops";
constexpr std::string_view kUnsavedTarget = "kiv_desktop::unsaved";

}  // namespace

WindowEventHandler::WindowEventHandler(SessionRecorder& recorder, std::function<void()> destroy_stage_video,
                                       DropImport import, CloseGuard guard)
    : recorder_(recorder),
      destroy_stage_video_(std::move(destroy_stage_video)),
      import_(std::move(import)),
      guard_(std::move(guard)),
      self_(std::make_shared<WindowEventHandler*>(this)) {}

// An answer that still gets hold of the shared slot during teardown finds null there and does
// nothing.
WindowEventHandler::~WindowEventHandler() {
  *self_ = nullptr;
}

bool WindowEventHandler::may_close(std::string_view label) {
  if (label != kiv_desktop::shell::main_label || closing_anyway_ || !guard_.save_now || !guard_.ask)
    return true;
  // Tested before saving, so a second close request neither writes again nor opens a second
  // question.
  if (asking_) return false;
  const auto left = guard_.save_now();
  if (left.empty()) return true;
  log::warn(kUnsavedTarget, "the window was asked to close while changes could not be saved",
            {{"documents", left.size()}});
  // Set before asking: if the answer came from inside the call, setting it afterwards would leave
  // it true and block every later close.
  asking_ = true;
  guard_.ask(close_question(left), [self = std::weak_ptr<WindowEventHandler*>(self_)](bool close_anyway) {
    const auto alive = self.lock();
    if (alive && *alive) (*alive)->answered(close_anyway);
  });
  return false;
}

void WindowEventHandler::answered(bool close_anyway) {
  asking_ = false;
  if (!close_anyway) {
    log::info(kUnsavedTarget, "the close was called off; the unsaved changes are kept");
    return;
  }
  // The program's end writes once more and logs each document left unsaved.
  log::warn(kUnsavedTarget, "the musician chose to close with changes that could not be saved");
  // Must precede the close, which passes through may_close again and would otherwise ask once
  // more.
  closing_anyway_ = true;
  if (guard_.close) guard_.close();
}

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
      // The thread owns copies of the paths and the import function, since it may outlive both the
      // event and this handler.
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
