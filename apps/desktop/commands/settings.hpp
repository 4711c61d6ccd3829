// The settings commands: app_settings, app_set_theme, app_set_keybinding, app_reset_keybindings.
#pragma once

#include "desktop/ipc/dispatch.hpp"

namespace kiv_desktop {

void add_settings_commands(CommandTable& table);

}  // namespace kiv_desktop
