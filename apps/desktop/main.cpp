// The `teska` program: the GTK/WebKit shell, the built front end compiled in, and the start-up of
// program.hpp. It reads no command-line options.
#include "desktop/program.hpp"
#include "desktop/shell/files.hpp"
#include "desktop/shell/shell.hpp"

int main() {
  kiv_desktop::ProgramParts parts;
  parts.create_shell = kiv_desktop::shell::create_shell;
  parts.files = kiv_desktop::shell::embedded_ui_files();
  return kiv_desktop::run_app(std::move(parts));
}
