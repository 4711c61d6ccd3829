// The settings commands: what the page reads and changes of settings.json.
#include "desktop/commands/settings.hpp"

#include "desktop/ipc/args.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/settings.hpp"
#include "desktop/state.hpp"

namespace kiv_desktop {

namespace {

// Serves the page's reading and changing of the settings, all in one answer shape. Each command
// reads its arguments first and stops at the first that fails, so a bad argument reaches no
// setter. Reading takes a snapshot, while a change goes through the shared settings object, and
// what either returns is written out by the same writer.
Answer respond_settings(const Settings& settings) {
  return answer_json(settings, write_settings);
}

}  // namespace

void add_settings_commands(CommandTable& table) {
  table.push_back({"app_settings", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
                     return respond_settings(c.state->settings->snapshot());
                   }});
  table.push_back({"app_set_theme", CommandMode::Sync, true, {"theme"}, [](const CommandContext& c) -> Answer {
                     auto theme = c.args.required("theme", read_theme);
                     if (!theme) return std::unexpected(theme.error());
                     return respond_settings(c.state->settings->set_theme(*theme));
                   }});
  table.push_back({"app_set_keybinding", CommandMode::Sync, true, {"action", "binding"}, [](const CommandContext& c) -> Answer {
                     auto action = c.args.required("action", read_text);
                     if (!action) return std::unexpected(action.error());
                     // Read as optional, unlike the action: what was read, a text or none, goes on
                     // to `set_keybinding`, which is the one to tell the two apart. An error here
                     // still ends the command.
                     auto binding = c.args.optional("binding", read_text);
                     if (!binding) return std::unexpected(binding.error());
                     return respond_settings(
                         c.state->settings->set_keybinding(std::move(*action), std::move(*binding)));
                   }});
  table.push_back({"app_reset_keybindings", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
                     return respond_settings(c.state->settings->reset_keybindings());
                   }});
}

}  // namespace kiv_desktop
