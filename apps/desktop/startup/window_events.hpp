// What the program does with the windows' events: the close request of the main window is the
// clean exit (the crash-recovery snapshot goes, the stage-video window goes with the main one);
// files dropped on the main window are imported on a thread of their own, "kiv-import", never on
// the UI thread. Everything else, and every event of the stage-video window, is ignored.
//
// Before the main window closes, what could not be saved is written once more; when some of it
// still cannot be, the window stays and the musician is asked ("Changes to Saturday could not be
// saved: the disk is full. Close anyway?"): closing anyway closes it, anything else keeps it open
// with the changes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/unsaved.hpp"
#include "desktop/shell/shell.hpp"

namespace kiv_desktop {

class SessionRecorder;

// Imports dropped files; runs on the drop's own thread. The program's is `on_files_dropped`.
using DropImport = std::function<void(std::vector<std::filesystem::path> files)>;

// What the close of the main window asks of the program while changes are unsaved.
struct CloseGuard {
  // Writes once more what could not be saved; answers what is still unsaved.
  std::function<std::vector<kiv_core::UnsavedDocument>()> save_now;
  // Asks the musician `question`, and calls `answer` once, on the UI thread, with whether they
  // chose to close anyway.
  std::function<void(std::string question, std::function<void(bool)> answer)> ask;
  // Closes the main window as its close button does.
  std::function<void()> close;
};

class WindowEventHandler {
 public:
  // `destroy_stage_video` removes the stage-video window at once when it is open. Without a
  // `guard`, every close goes ahead.
  WindowEventHandler(SessionRecorder& recorder, std::function<void()> destroy_stage_video, DropImport import,
                     CloseGuard guard = {});
  ~WindowEventHandler();
  WindowEventHandler(const WindowEventHandler&) = delete;
  WindowEventHandler& operator=(const WindowEventHandler&) = delete;

  // On the UI thread, before a window closes: whether it may (see above). A close asked again
  // while the question is open waits for its answer.
  bool may_close(std::string_view label);
  // On the UI thread, for every window event.
  void on_window_event(const kiv_desktop::shell::WindowEvent& event);

 private:
  void answered(bool close_anyway);

  SessionRecorder& recorder_;
  std::function<void()> destroy_stage_video_;
  DropImport import_;
  CloseGuard guard_;
  bool asking_ = false;
  bool closing_anyway_ = false;
  // Gone with the handler: an answer that comes after (the dialog went with the windows) is dropped.
  std::shared_ptr<WindowEventHandler*> self_;
};

}  // namespace kiv_desktop
