// The small interfaces through which the command engine and the playback service reach the MIDI
// and Bluetooth sides, and through which the MIDI side hands bound commands to the engine.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "core/command.hpp"
#include "core/outcome.hpp"
#include "shared/ids.hpp"

namespace kiv_core {

// Silences every MIDI output on `Panic`.
class PanicSink {
 public:
  virtual ~PanicSink() = default;
  virtual std::string debug_form() const = 0;
  // Sends the panic reset to every MIDI output port in turn, on the calling thread, and returns
  // when every port has been tried. Success, or the ports' failures joined with "; ".
  virtual std::expected<void, std::string> send_panic() = 0;
};

// Sends Bluetooth device signals. Neither call answers anything: the outcome arrives on the event
// bus as `DeviceSignalSent` or `DeviceSignalFailed`. Both return at once (the write is queued).
class DeviceSink {
 public:
  virtual ~DeviceSink() = default;
  virtual std::string debug_form() const = 0;
  virtual void send_signal(kiv_shared::DeviceId device, kiv_shared::SignalId signal) = 0;
  // The device's next stored signal after the one sent last, wrapping to the first.
  virtual void send_next_signal(kiv_shared::DeviceId device) = 0;
};

// How long before its position a timeline cue must fire: its signal's lead time. Called on the
// transport ticker thread inside the 33 ms supervision step, so it answers from memory and never
// waits on the Bluetooth side.
class CueLead {
 public:
  virtual ~CueLead() = default;
  virtual std::string debug_form() const = 0;
  // The lead of the cue's device signal; zero for a device or signal that is not saved.
  virtual std::chrono::nanoseconds lead(kiv_shared::DeviceId device, kiv_shared::SignalId signal) const = 0;
};

// How the MIDI controller service hands a bound command to the engine (from the MIDI callback
// thread).
class CommandSink {
 public:
  virtual ~CommandSink() = default;
  // Success, the refusal unchanged, or a failure as a refusal carrying the error's text. A sink that
  // takes the command in its turn (the program's command lane) answers success once it is taken:
  // a refusal or failure then comes later, published as every refusal is.
  virtual std::expected<void, CommandRefusal> dispatch(Command command, CommandSource source) = 0;
};

}  // namespace kiv_core
