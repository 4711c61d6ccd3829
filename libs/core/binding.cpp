/*
 * Names MIDI triggers for JSON and for people, and converts bindings between the saved list and
 * the map keyed by trigger. The list may hold duplicates and the map cannot, so only the way into
 * the map can fail.
 */
#include "core/binding.hpp"

namespace kiv_core {

std::string_view midi_trigger_kind_key(MidiTrigger::Kind kind) {
  switch (kind) {
    case MidiTrigger::Kind::Note:
      return "note";
    case MidiTrigger::Kind::ControlChange:
      return "controlChange";
    case MidiTrigger::Kind::ProgramChange:
      return "programChange";
  }
  // Reached only by a value outside the enumeration, which is then named as a note.
  return "note";
}

std::string_view midi_trigger_number_key(MidiTrigger::Kind kind) {
  switch (kind) {
    case MidiTrigger::Kind::Note:
      return "note";
    case MidiTrigger::Kind::ControlChange:
      return "controller";
    case MidiTrigger::Kind::ProgramChange:
      return "program";
  }
  return "note";
}

std::string MidiTrigger::describe() const {
  std::string word;
  switch (kind) {
    case Kind::Note:
      word = "Note ";
      break;
    case Kind::ControlChange:
      word = "CC ";
      break;
    case Kind::ProgramChange:
      word = "Program ";
      break;
  }
  // Widened before adding, so channel 9 reads 10 and a stored 255 reads 256 instead of wrapping to
  // 0.
  return word + std::to_string(number) + " on channel " + std::to_string(static_cast<unsigned>(channel) + 1);
}

std::expected<BindingMap, std::string> bindings_from_list(std::vector<Binding> bindings) {
  BindingMap map;
  for (auto& b : bindings) {
    // emplace keeps the earlier entry on a duplicate. The command may already be moved from, but
    // the trigger was copied and can still be described.
    if (!map.emplace(b.trigger, std::move(b.command)).second) return std::unexpected(b.trigger.describe());
  }
  return map;
}

std::vector<Binding> bindings_to_list(BindingMap bindings) {
  std::vector<Binding> out;
  out.reserve(bindings.size());
  // Map keys are const, so the trigger is copied while the command is moved.
  for (auto& [trigger, command] : bindings) out.push_back(Binding{trigger, std::move(command)});
  return out;
}

}  // namespace kiv_core
