// The program's commands as the page is checked against them: every name of the dispatcher's
// table with its mode and the argument keys its body reads, written from the table itself so the
// list can never drift from what the program serves. `teska --list-commands` prints it.
#pragma once

#include <string>

#include "desktop/ipc/dispatch.hpp"

namespace kiv_desktop {

// {"commands":[{"name":…,"mode":"sync"|"async","args":[…]},…]}, by name, then a line break. The
// keys of a command come in the order its body reads them.
std::string command_list_json(const CommandTable& table);

}  // namespace kiv_desktop
