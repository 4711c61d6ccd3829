// What the program does with the windows' events: the close request of the main window is the
// clean exit (the crash-recovery snapshot goes, the stage-video window goes with the main one);
// files dropped on the main window are imported on a thread of their own, "kiv-import", never on
// the UI thread. Everything else, and every event of the stage-video window, is ignored.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "desktop/shell/shell.hpp"

namespace kiv_desktop {

class SessionRecorder;

// Imports dropped files; runs on the drop's own thread. The program's is `on_files_dropped`.
using DropImport = std::function<void(std::vector<std::filesystem::path> files)>;

class WindowEventHandler {
 public:
  // `destroy_stage_video` removes the stage-video window at once when it is open.
  WindowEventHandler(SessionRecorder& recorder, std::function<void()> destroy_stage_video, DropImport import);

  // On the UI thread, for every window event; never vetoes a close.
  void on_window_event(const kiv_desktop::shell::WindowEvent& event);

 private:
  SessionRecorder& recorder_;
  std::function<void()> destroy_stage_video_;
  DropImport import_;
};

}  // namespace kiv_desktop
