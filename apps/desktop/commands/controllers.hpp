// The controller commands and the mapping saver.
//
// Eight commands let the front end read and edit the MIDI bindings, run MIDI learn and set the
// two-press Panic option. Only `controller_set_confirm_panic` is subject to Show Mode (through the
// project's edit); reading the bindings, unbinding a switch and learning work in Show Mode too.
// The mapping saver writes controllers.json after every change of the bindings, on a thread of its
// own: the MIDI callback and the commands never write the file.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controllers/service.hpp"
#include "core/binding.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "events/bus.hpp"
#include "shared/json.hpp"

namespace kiv_desktop {

class AppState;

// {"kind","channel","note"|"controller"|"program"}
void write_trigger_json(json::Writer& writer, const kiv_core::MidiTrigger& trigger);
// [{"trigger","command"}, ...] in the given order.
void write_bindings_json(json::Writer& writer, const std::vector<kiv_core::Binding>& bindings);
// {"state":"idle"}, {"state":"listening","command"}, {"state":"captured","command","trigger"}
void write_learn_state_json(json::Writer& writer, const kiv_controllers::LearnState& learn);
// A trigger argument: "kind" a name, "channel" and the number 0..255 each.
Read<kiv_core::MidiTrigger> read_trigger_arg(const json::Value& v);

// Stores the option in the show (refused in Show Mode with "change the panic confirmation is locked
// because Show Mode is active", and without a project with "no project is open"), then sets it in
// the controller service and disarms a first press, also when it did not change.
std::expected<void, std::string> set_confirm_panic(AppState& state, bool confirm);

// Writes the current bindings into the open library's controllers.json; nothing without an open
// library. A failed write is logged ("the controller mapping could not be saved"), and the file is
// written again on the catch-up and at the close (AppState::controllers_document).
void save_controller_mapping(AppState& state);

// Starts "kiv-controllers", which saves the mapping after every `ControllerMappingChanged` and
// after falling behind the bus (when it may have missed one). None when the thread could not be
// started (logged). Its subscription is best made for `controller_mapping_saver_events()`, so that
// nothing else wakes it.
inline kiv_events::EventKinds controller_mapping_saver_events() {
  return kiv_events::event_kinds<kiv_events::ControllerMappingChanged>();
}
std::optional<std::jthread> start_controller_mapping_saver(std::shared_ptr<AppState> state,
                                                           kiv_events::Subscription subscription);

// controller_mapping, controller_unbind, controller_learn_state, controller_learn_start,
// controller_learn_cancel, controller_learn_acknowledge, controller_confirm_panic,
// controller_set_confirm_panic.
void add_controller_commands(CommandTable& table);

}  // namespace kiv_desktop
