// The program's command table: every command whose body this build has. A command of a subsystem
// that is not in this build is not listed, so the shell answers it "Command {name} not found".
#include "desktop/application.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/ipc.hpp"
#include "desktop/outputs.hpp"
#include "desktop/settings.hpp"

namespace kiv_desktop {

CommandTable program_commands() {
  CommandTable table;
  add_engine_commands(table);
  add_application_commands(table);
  add_outputs_commands(table);
  add_settings_commands(table);
  return table;
}

}  // namespace kiv_desktop
