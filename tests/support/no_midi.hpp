#pragma once

// A MIDI backend with no ports: for programs under test and benchmarks that must not reach the
// machine's MIDI system.

#include <expected>
#include <string>
#include <vector>

#include "controllers/midi_backend.hpp"

namespace teska_testing {

class NoMidi final : public kiv_controllers::MidiBackend {
 public:
  std::string debug_form() const override { return "NoMidi"; }
  std::string name() const override { return "rtmidi"; }
  std::expected<std::vector<kiv_controllers::MidiPortInfo>, kiv_controllers::MidiError> ports()
      const override {
    return std::vector<kiv_controllers::MidiPortInfo>{};
  }
};

}  // namespace teska_testing
