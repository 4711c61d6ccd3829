/*
 * Loads and saves the bindings from MIDI triggers to commands in controllers.json, and defines the
 * JSON form of a trigger. Loading runs in two stages: the document is parsed into a plain list,
 * then `bindings_from_list` builds the map and refuses a repeated trigger. A trigger's kind has to
 * be known before the rest of it can be read, because the kind decides the key under which its
 * number is stored.
 */
#include "project/controllers.hpp"

#include <sys/stat.h>

#include <array>

#include "core/command_json.hpp"
#include "project/atomic_write.hpp"
#include "shared/document.hpp"
#include "shared/json_read.hpp"

namespace kiv_project {

namespace json = kiv_shared::json;
using kiv_core::Binding;
using kiv_core::MidiTrigger;
using kiv_core::StoreError;

namespace {

// Position is meaning here: `read_kind` casts the index found to `MidiTrigger::Kind`, so
// "controlChange" at index 1 becomes the kind with value 1. Both arrays must stay in the order of
// that enum.
constexpr std::array<std::string_view, 3> kKinds = {"note", "controlChange", "programChange"};
constexpr std::array<std::string_view, 3> kVariantNames = {"Note", "ControlChange", "ProgramChange"};

// A kind is accepted by name in either form, but as an index only outside `TriggerForm::Ipc`.
std::expected<MidiTrigger::Kind, json::Error> read_kind(const json::Value& v, TriggerForm form) {
  if (form == TriggerForm::Ipc && v.kind() != json::Kind::String)
    return std::unexpected(json::invalid_type(v, "variant identifier"));
  switch (v.kind()) {
    case json::Kind::String:
      for (std::size_t i = 0; i < kKinds.size(); ++i)
        if (kKinds[i] == v.as_string()) return static_cast<MidiTrigger::Kind>(i);
      return std::unexpected(json::unknown_variant(v.as_string(), kKinds));
    case json::Kind::Unsigned:
      // The bound is checked before the cast, so 2 is the highest index taken and 3 is refused
      // instead of becoming a kind that does not exist.
      if (v.as_unsigned() < kKinds.size()) return static_cast<MidiTrigger::Kind>(v.as_unsigned());
      return std::unexpected(json::invalid_value("integer `" + std::to_string(v.as_unsigned()) + "`",
                                                 "variant index 0 <= i < 3"));
    default:
      return std::unexpected(json::invalid_type(v, "variant identifier"));
  }
}

}  // namespace

// Takes a trigger as an array, where the kind must come first, or as an object, where it may stand
// anywhere among the members.
std::expected<MidiTrigger, json::Error> read_trigger(const json::Value& v, TriggerForm form) {
  MidiTrigger t;
  if (v.kind() == json::Kind::Array) {
    const auto& items = v.as_array();
    if (items.empty()) return std::unexpected(json::missing_field("kind"));
    auto kind = read_kind(items[0], form);
    if (!kind) return std::unexpected(kind.error());
    t.kind = *kind;
    // Built only after `t.kind` is set, since the second field's key is looked up from it. The
    // order matters as well: channel, then number.
    const json::Field fields[] = {json::field("channel", t.channel),
                                  json::field(kiv_core::midi_trigger_number_key(t.kind), t.number)};
    // The kind is cut off because it has been read already: ["note", 0, 60] leaves [0, 60] for the
    // two fields.
    const json::Array rest(items.begin() + 1, items.end());
    auto r = json::read_sequence(
        rest, "struct variant MidiTrigger::" + std::string(kVariantNames[static_cast<std::size_t>(t.kind)]),
        fields);
    if (!r) return std::unexpected(r.error());
    return t;
  }
  if (v.kind() != json::Kind::Object)
    return std::unexpected(json::invalid_type(v, "internally tagged enum MidiTrigger"));
  bool have_kind = false;
  json::Object rest;
  // The other members are set aside in this first pass, because the number may come before the
  // kind that names its key. They are read once the loop has ended.
  for (const auto& m : v.as_object()) {
    if (m.key != "kind") {
      rest.push_back(m);
      continue;
    }
    if (have_kind) return std::unexpected(json::duplicate_field("kind"));
    auto kind = read_kind(m.value, form);
    if (!kind) return std::unexpected(kind.error());
    t.kind = *kind;
    have_kind = true;
  }
  if (!have_kind) return std::unexpected(json::missing_field("kind"));
  auto r = json::read_members(rest, {json::field("channel", t.channel),
                                     json::field(kiv_core::midi_trigger_number_key(t.kind), t.number)});
  if (!r) return std::unexpected(r.error());
  return t;
}

// Writes the object form. The number's key comes from the same `midi_trigger_number_key` that
// `read_trigger` uses, so both sides follow a change to it.
void write_trigger(json::Writer& w, const MidiTrigger& trigger) {
  w.begin_object();
  w.key("kind").string(kiv_core::midi_trigger_kind_key(trigger.kind));
  w.key("channel").unsigned_integer(trigger.channel);
  w.key(kiv_core::midi_trigger_number_key(trigger.kind)).unsigned_integer(trigger.number);
  w.end_object();
}

// One unreadable binding fails the whole list. Repeated triggers pass through here and are caught
// in `read_controllers`.
std::expected<std::vector<Binding>, json::Error> read_controllers_body(const json::Object& members) {
  std::vector<Binding> bindings;
  auto read_binding = [](const json::Value& v) -> std::expected<Binding, json::Error> {
    Binding b;
    auto r = json::read_record(v, "Binding",
                               {json::field("trigger", b.trigger, read_stored_trigger),
                                json::field("command", b.command, kiv_core::read_stored_command)});
    if (!r) return std::unexpected(r.error());
    return b;
  };
  auto r = json::read_members(members, {json::field("bindings", bindings, [&](const json::Value& v) {
                                return json::read_list<Binding>(v, read_binding);
                              })});
  if (!r) return std::unexpected(r.error());
  return bindings;
}

std::expected<kiv_core::BindingMap, StoreError> read_controllers(const std::filesystem::path& root) {
  const auto path = root / "controllers.json";
  struct stat st {};
  // No regular file at the path means no bindings yet, which is a success with an empty map. A
  // file that is there but cannot be read is an error, so the caller can tell the two apart.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kiv_core::BindingMap{};
  auto list = kiv_shared::read_document(path, read_controllers_body);
  if (!list) return std::unexpected(StoreError{StoreError::Read{"controllers.json", list.error().message()}});
  // Looked for only once the document, version included, was accepted.
  auto map = kiv_core::bindings_from_list(std::move(*list));
  // The error from `bindings_from_list` opens the sentence, so it has to read as the name of the
  // repeated trigger.
  if (!map)
    return std::unexpected(StoreError{
        StoreError::Read{path.string(), map.error() + " appears more than once in the saved mapping"}});
  return std::move(*map);
}

std::string write_controllers_document(const kiv_core::BindingMap& bindings) {
  return kiv_shared::render_document([&](json::Writer& w) {
    w.key("bindings").begin_array();
    for (const auto& [trigger, command] : bindings) {
      w.begin_object();
      w.key("trigger");
      // Fills in the value of the key just written, as `write_command` does below; nothing else
      // may be written between a key and its value.
      write_trigger(w, trigger);
      w.key("command");
      kiv_core::write_command(w, command);
      w.end_object();
    }
    w.end_array();
  });
}

std::expected<void, StoreError> write_controllers(const std::filesystem::path& root,
                                                  const kiv_core::BindingMap& bindings) {
  // The text is complete before the file is touched, and a failed write reaches the caller as a
  // `Save` error.
  auto written = write_file_atomically(root / "controllers.json", write_controllers_document(bindings));
  if (!written)
    return std::unexpected(StoreError{StoreError::Save{"controllers.json", written.error().message()}});
  return {};
}

}  // namespace kiv_project
