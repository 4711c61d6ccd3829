/*
 * Serves the page's reading and editing of the MIDI bindings, and keeps the stored mapping current
 * from a thread of its own. The command handlers parse their arguments, call the controller
 * service held in the app state and turn its answer into JSON with the writers here. None of them
 * saves the mapping: a change reaches the saver thread as a bus event, and that thread asks the
 * mapping document to save. The panic option goes through the project first and the service
 * second.
 */
#include "desktop/commands/controllers.hpp"

#include <variant>

#include "core/command_json.hpp"
#include "desktop/runtime/threads.hpp"
#include "desktop/state.hpp"
#include "project/controllers.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {
namespace {

namespace log = kiv_shared::log;
constexpr std::string_view kTarget = "kiv_desktop::controllers";

}  // namespace

// Bindings and captured triggers both go through here, so the page gets one trigger form.
void write_trigger_json(json::Writer& w, const kiv_core::MidiTrigger& trigger) {
  kiv_project::write_trigger(w, trigger);
}

void write_bindings_json(json::Writer& w, const std::vector<kiv_core::Binding>& bindings) {
  w.begin_array();
  for (const auto& b : bindings) {
    w.begin_object();
    w.key("trigger");
    write_trigger_json(w, b.trigger);
    w.key("command");
    kiv_core::write_command(w, b.command);
    w.end_object();
  }
  w.end_array();
}

// The command and the trigger are written only for the states that carry them; a state matched by
// neither branch, such as idle, is its name alone.
void write_learn_state_json(json::Writer& w, const kiv_controllers::LearnState& learn) {
  using kiv_controllers::LearnState;
  w.begin_object();
  w.key("state").string(learn.name());
  if (const auto* listening = std::get_if<LearnState::Listening>(&learn.state)) {
    w.key("command");
    kiv_core::write_command(w, listening->command);
  } else if (const auto* captured = std::get_if<LearnState::Captured>(&learn.state)) {
    w.key("command");
    kiv_core::write_command(w, captured->command);
    w.key("trigger");
    write_trigger_json(w, captured->trigger);
  }
  w.end_object();
}

Read<kiv_core::MidiTrigger> read_trigger_arg(const json::Value& v) {
  return kiv_project::read_trigger(v, kiv_project::TriggerForm::Ipc);
}

// The project is asked first because it can refuse. On an error the service keeps its old value;
// with the steps swapped, the new option would be active after a refusal.
std::expected<void, std::string> set_confirm_panic(AppState& state, bool confirm) {
  if (auto stored = state.project->set_confirm_panic(confirm); !stored)
    return std::unexpected(stored.error().text());
  state.controllers->set_confirm_panic(confirm);
  return {};
}

void save_controller_mapping(AppState& state) {
  if (auto saved = state.controllers_document->save(); !saved)
    log::warn(kTarget, "the controller mapping could not be saved", {{"error", saved.error()}});
}

std::optional<std::jthread> start_controller_mapping_saver(std::shared_ptr<AppState> state,
                                                           kiv_events::Subscription subscription) {
  // The thread's lambda shares ownership of the subscription and of the state, so both outlive
  // this call.
  auto sub = std::make_shared<kiv_events::Subscription>(std::move(subscription));
  auto started = start_thread("kiv-controllers", [state = std::move(state), sub](std::stop_token stop) {
    for (;;) {
      auto next = sub->recv(stop);
      if (next) {
        // Events of another kind are passed over, so a wider subscription costs wake-ups but no
        // extra writes.
        if (std::holds_alternative<kiv_events::ControllerMappingChanged>(next->event))
          save_controller_mapping(*state);
      } else if (std::holds_alternative<kiv_events::Lagged>(next.error())) {
        // Lost events need no replay: a save takes the current bindings, not an event's content,
        // so one write makes up for however many changes were missed.
        save_controller_mapping(*state);
      } else {
        // Any error but a lag ends the loop, and with it the thread.
        return;
      }
    }
  });
  if (!started) {
    log::warn("kiv_desktop", "the controller mapping will not be saved", {{"error", started.error()}});
    return std::nullopt;
  }
  return std::move(*started);
}

void add_controller_commands(CommandTable& table) {
  table.push_back({"controller_mapping", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
                     return answer_json(kiv_core::bindings_to_list(c.state->controllers->bindings()),
                                        write_bindings_json);
                   }});
  // Answers the command the trigger was bound to, or null when nothing was bound to it; an unknown
  // trigger is not an error.
  table.push_back({"controller_unbind", CommandMode::Sync, true, {"trigger"}, [](const CommandContext& c) -> Answer {
         auto trigger = c.args.required("trigger", read_trigger_arg);
         if (!trigger) return std::unexpected(trigger.error());
         auto removed = c.state->controllers->unbind(*trigger);
         if (!removed) return answer_null();
         return kiv_core::command_json(*removed);
       }});
  table.push_back({"controller_learn_state", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
         return answer_json(c.state->controllers->learn_state(), write_learn_state_json);
       }});
  table.push_back({"controller_learn_start", CommandMode::Sync, true, {"command"}, [](const CommandContext& c) -> Answer {
         // Parsed before the service is touched, so a malformed command leaves the learn state as
         // it is.
         auto command = c.args.required("command", read_command_arg);
         if (!command) return std::unexpected(command.error());
         c.state->controllers->start_learn(std::move(*command));
         return answer_null();
       }});
  table.push_back({"controller_learn_cancel", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
         c.state->controllers->cancel_learn();
         return answer_null();
       }});
  table.push_back({"controller_learn_acknowledge", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
         c.state->controllers->acknowledge_learn();
         return answer_null();
       }});
  table.push_back({"controller_confirm_panic", CommandMode::Sync, true, {}, [](const CommandContext& c) -> Answer {
         json::Writer w;
         w.boolean(c.state->controllers->confirm_panic());
         return w.take();
       }});
  table.push_back({"controller_set_confirm_panic",
                   CommandMode::Sync,
                   true,
                   {"confirm"},
                   [](const CommandContext& c) -> Answer {
                     auto confirm = c.args.required("confirm", read_flag);
                     if (!confirm) return std::unexpected(confirm.error());
                     if (auto done = set_confirm_panic(*c.state, *confirm); !done)
                       return std::unexpected(done.error());
                     return answer_null();
                   }});
}

}  // namespace kiv_desktop
