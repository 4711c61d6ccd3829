// controllers.json: the MIDI controller bindings, one command per switch message, stored in
// trigger order.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/binding.hpp"
#include "core/project_store.hpp"
#include "shared/json.hpp"

namespace kiv_project {

// A trigger: an object tagged by "kind" (anywhere among the keys) with "channel" and the kind's
// number key, or the array [kind, channel, number]. Both forms take channel and number over the whole
// one-byte range. The stored form also takes the kind's number 0 to 2 for its name; the IPC form
// takes only the name.
enum class TriggerForm : std::uint8_t { Ipc, Stored };
std::expected<kiv_core::MidiTrigger, kiv_shared::json::Error> read_trigger(const kiv_shared::json::Value& v,
                                                                          TriggerForm form);
inline std::expected<kiv_core::MidiTrigger, kiv_shared::json::Error> read_stored_trigger(
    const kiv_shared::json::Value& v) {
  return read_trigger(v, TriggerForm::Stored);
}
// Writes {"kind", "channel", number key} as the writer's next value.
void write_trigger(kiv_shared::json::Writer& w, const kiv_core::MidiTrigger& trigger);

// The document's body: the bindings in file order, before duplicates are looked for.
std::expected<std::vector<kiv_core::Binding>, kiv_shared::json::Error> read_controllers_body(
    const kiv_shared::json::Object& members);

// The bindings of root/controllers.json. Nothing there, or no regular file, is the empty map. A
// document that cannot be read, is not valid, is of a newer format or binds one trigger twice is
// a read failure for "controllers.json": no partial map is ever answered. A trigger bound twice
// names the file by its whole path, so that the musician can find it and mend it.
std::expected<kiv_core::BindingMap, kiv_core::StoreError> read_controllers(const std::filesystem::path& root);

// Writes root/controllers.json, also when there are no bindings.
std::expected<void, kiv_core::StoreError> write_controllers(const std::filesystem::path& root,
                                                            const kiv_core::BindingMap& bindings);
std::string write_controllers_document(const kiv_core::BindingMap& bindings);

}  // namespace kiv_project
