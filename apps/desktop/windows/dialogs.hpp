// The file dialogs the commands show: pick one file, pick several, choose where to save. A command
// that shows one runs on a worker of the task runtime and waits there for the musician's answer;
// the dialog itself lives on the UI thread.
//
// The program shows the shell's own dialogs. Under test, TESKA_TEST_DIALOGS names a script file
// that answers them instead (see `scripted_file_dialogs`), so that a test can drive the real
// program through a dialog it cannot click; the program then logs a warning, as it does for the
// automation switch.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/shell/shell.hpp"

namespace kiv_desktop {

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;

  // --- Worker threads only: each blocks until the musician answers. Never the UI thread. ---

  // The chosen files; empty when the dialog was cancelled or closed.
  virtual std::vector<std::filesystem::path> open(const shell::OpenFileDialog& dialog) = 0;
  // The chosen path; none when the dialog was cancelled or closed.
  virtual std::optional<std::filesystem::path> save(const shell::SaveFileDialog& dialog) = 0;

  // --- Any thread ---

  // Answers every dialog still waiting, and every later one, as cancelled: the program is ending.
  virtual void close() = 0;
};

// The shell's own dialogs, shown on its UI thread. The shell must outlive every call, or `close`
// must have been called first.
std::shared_ptr<FileDialogs> shell_file_dialogs(shell::Shell& shell);

// Dialogs answered from `script`: a JSON array whose first element answers the next dialog and is
// then taken off (the file is rewritten). An element is null (cancelled), a path, or an array of
// paths. A missing, empty or unreadable script cancels. Every dialog asked is appended to
// "<script>.log" as one line of JSON: {"kind": "open"|"save", "title", "multiple", "name",
// "filters": [{"name", "patterns"}]}, so a test can check what the musician would have seen.
std::shared_ptr<FileDialogs> scripted_file_dialogs(std::filesystem::path script);

// The scripted dialogs when TESKA_TEST_DIALOGS names a file (with a warning in the log), else the
// shell's own.
std::shared_ptr<FileDialogs> program_file_dialogs(shell::Shell& shell);

}  // namespace kiv_desktop
