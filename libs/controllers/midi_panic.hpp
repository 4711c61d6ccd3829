// The MIDI panic reset: when the musician triggers Panic (from the screen or a bound switch), the
// command engine stops the transport and then asks this side to silence every sound module the
// computer drives over MIDI. Every MIDI output port present at that moment is opened, sent All
// Sound Off and All Notes Off on all sixteen channels, and closed again; nothing stays open between
// panics and nothing needs setting up.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "controllers/midi_backend.hpp"
#include "core/sinks.hpp"

namespace kiv_controllers {

using MidiShortMessage = std::array<std::uint8_t, 3>;

// The 32 messages, channel by channel from 0 to 15: All Sound Off (0xB0 + c, 120, 0), then All
// Notes Off (0xB0 + c, 123, 0).
std::array<MidiShortMessage, 32> midi_panic_messages();

class MidiWorker;

// Holds no state: each panic opens, uses and closes its own connections, on the MIDI worker
// (midi_worker.hpp), and its caller waits for it at most its bound.
class PlatformPanicSink final : public kiv_core::PanicSink {
 public:
  // The ALSA sequencer, then JACK: the first that can be reached lists the outputs.
  PlatformPanicSink();
  explicit PlatformPanicSink(std::vector<MidiApi> apis, MidiWorker* worker = nullptr,
                             std::chrono::milliseconds bound = std::chrono::milliseconds(3000));

  // "PlatformPanicSink"
  std::string debug_form() const override;
  // Every output port in the system's order gets the 32 messages as separate messages, then is
  // closed. A port that cannot be opened, or that refuses a message (nothing more is sent to it),
  // is logged and recorded as "{label}: {error}", its label being its name or "an unnamed port";
  // the answer is success when nothing was recorded (no output port at all, or no MIDI system,
  // included), else the records joined with "; " in port order. A MIDI system that does not
  // answer within the bound: "the MIDI system did not answer within 3 s".
  std::expected<void, std::string> send_panic() override;

 private:
  std::vector<MidiApi> apis_;
  MidiWorker* worker_;
  std::chrono::milliseconds bound_;
};

}  // namespace kiv_controllers
