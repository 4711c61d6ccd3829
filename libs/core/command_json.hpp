// The JSON form of a `Command`: an object tagged by "type" (the variant's name) followed by the
// variant's keys in field order, {"type":"SetTrackVolume","role":"click","level":0.5}.
//
// One reader serves the IPC arguments and the stored controller bindings, with the rule of each:
//   - Ipc: the tag must be a string, and a role written as a one-key object must hold null.
//   - Stored: the tag may also be the variant's number (0 to 18), and a role object may hold null
//     or an empty object, as older files wrote them.
// Both take the tag anywhere among the keys, ignore unknown keys, and take an array
// ["SetTrackVolume", "click", 0.5] in place of the object. A level is any number, rounded to single
// precision and saturated at the largest finite value, so that whatever was read can be written
// back as a number.
//
// The refusals carry no position: the IPC wraps them in its "invalid args" text, a document places
// them at its closing brace.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/command.hpp"
#include "shared/json.hpp"

namespace kiv_core {

enum class CommandForm : std::uint8_t { Ipc, Stored };

std::expected<Command, kiv_shared::json::Error> read_command(const kiv_shared::json::Value& value,
                                                             CommandForm form);

// The IPC reader (the strict rule).
inline std::expected<Command, kiv_shared::json::Error> deserialize_command(
    const kiv_shared::json::Value& value) {
  return read_command(value, CommandForm::Ipc);
}
// The controller bindings' reader (the stored rule).
inline std::expected<Command, kiv_shared::json::Error> read_stored_command(
    const kiv_shared::json::Value& value) {
  return read_command(value, CommandForm::Stored);
}

// Writes the command object as the writer's next value, laid out by the writer's style (pretty in
// a document, after its key; compact in an IPC answer). The level is always a number.
void write_command(kiv_shared::json::Writer& writer, const Command& command);
// The compact text alone.
std::string command_json(const Command& command);

}  // namespace kiv_core
