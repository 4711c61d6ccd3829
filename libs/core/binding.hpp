// What a MIDI switch sends, and the musician's command bound to it.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace kiv_core {

// One switch message. A controller sends channels 0..15 and numbers 0..127; a trigger outside
// those ranges can be held and stored but never fires. Ordered by kind (in the order below), then
// channel, then number.
struct MidiTrigger {
  enum class Kind : std::uint8_t { Note, ControlChange, ProgramChange };

  Kind kind = Kind::Note;
  std::uint8_t channel = 0;  // zero-based: 0 is MIDI channel 1
  std::uint8_t number = 0;   // the note, controller or program number

  static MidiTrigger note(std::uint8_t channel, std::uint8_t note) { return {Kind::Note, channel, note}; }
  static MidiTrigger control_change(std::uint8_t channel, std::uint8_t controller) {
    return {Kind::ControlChange, channel, controller};
  }
  static MidiTrigger program_change(std::uint8_t channel, std::uint8_t program) {
    return {Kind::ProgramChange, channel, program};
  }

  // "Note 36 on channel 10", "CC 64 on channel 1", "Program 5 on channel 16": the channel shown
  // one-based over the whole stored range.
  std::string describe() const;

  auto operator<=>(const MidiTrigger&) const = default;
  bool operator==(const MidiTrigger&) const = default;
};

// "note", "controlChange", "programChange": the JSON tag.
std::string_view midi_trigger_kind_key(MidiTrigger::Kind kind);
// "note", "controller", "program": the JSON key of the trigger's number.
std::string_view midi_trigger_number_key(MidiTrigger::Kind kind);

// One saved binding.
struct Binding {
  MidiTrigger trigger;
  Command command;
  bool operator==(const Binding&) const = default;
};

// At most one command per trigger, iterated in trigger order.
using BindingMap = std::map<MidiTrigger, Command>;

// The map of the bindings in list order; a trigger met a second time stops it and answers that
// trigger's description, whatever the two commands are.
std::expected<BindingMap, std::string> bindings_from_list(std::vector<Binding> bindings);

// The bindings in trigger order.
std::vector<Binding> bindings_to_list(BindingMap bindings);

}  // namespace kiv_core
