// The `teska` program: the GTK/WebKit shell, the built front end compiled in, and the start-up of
// program.hpp. Its one command-line option, `--list-commands`, prints the commands the program
// serves (with their argument keys) as JSON and ends, touching no display, library or setting:
// the page's own list of the commands it calls is checked against it.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "desktop/ipc/command_list.hpp"
#include "desktop/shell/display_hold.hpp"
#include "desktop/shell/files.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/startup/program.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--list-commands") {
    const std::string list = kiv_desktop::command_list_json(kiv_desktop::program_commands());
    return std::fwrite(list.data(), 1, list.size(), stdout) == list.size() && std::fflush(stdout) == 0 ? 0
                                                                                                       : 1;
  }
  kiv_desktop::ProgramParts parts;
  parts.create_shell = kiv_desktop::shell::create_shell;
  parts.files = kiv_desktop::shell::embedded_ui_files();
  parts.hold_display = [] { return kiv_desktop::shell::hold_x_display(); };
  // Closing ends the process within a few seconds, whatever a platform thread is waiting for.
  parts.closing_bound = std::chrono::seconds(5);
  return kiv_desktop::run_app(std::move(parts));
}
