// The controller service: what MIDI footswitches send becomes the musician's commands.
//
// Three kinds of message count as a press (a trigger): a Note On with a velocity above 0, a Control
// Change with a value above 63 and a Program Change. The service keeps the binding map from
// triggers to commands, runs MIDI learn (the next press is bound to a chosen command), drops a
// press that comes less than 250 ms after the last accepted press of the same switch (a pedal's
// bounce must not skip two songs), optionally asks for two presses within 2 s before a bound
// `Panic` fires, and hands every command that gets through to the command engine as coming from
// the MIDI port it was pressed on.
//
// Every operation takes the controller lock only to read or change the state and releases it
// before it publishes an event or calls the engine, so the engine and the bus listeners may call
// back in. It does no file I/O: the mapping saver writes controllers.json after the fact.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/binding.hpp"
#include "core/command.hpp"
#include "core/sinks.hpp"
#include "events/bus.hpp"

template <>
struct std::hash<kiv_core::MidiTrigger> {
  std::size_t operator()(const kiv_core::MidiTrigger& t) const noexcept {
    return (static_cast<std::size_t>(t.kind) << 16) | (static_cast<std::size_t>(t.channel) << 8) | t.number;
  }
};

namespace kiv_controllers {

using kiv_core::BindingMap;
using kiv_core::Command;
using kiv_core::MidiTrigger;

// The press a message means, or none: system messages (status 0xF0 and above), a Note On with
// velocity 0 (a release), a Control Change with a value of 63 or less, every other status and a
// message too short for its kind are no press. The channel is the status byte's low four bits and
// the number its second byte.
std::optional<MidiTrigger> classify_midi_message(std::span<const std::uint8_t> bytes);

// Where MIDI learn stands.
struct LearnState {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  // Waiting for the next press, which will be bound to `command`.
  struct Listening {
    Command command;
    bool operator==(const Listening&) const = default;
  };
  // `trigger` was just bound to `command`; kept until the front end acknowledges it.
  struct Captured {
    Command command;
    MidiTrigger trigger;
    bool operator==(const Captured&) const = default;
  };

  std::variant<Idle, Listening, Captured> state;

  static LearnState idle() { return {Idle{}}; }
  // "idle", "listening", "captured".
  std::string_view name() const;
  bool operator==(const LearnState&) const = default;
};

class ControllerService {
 public:
  using Clock = std::chrono::steady_clock;

  // A press of the same switch sooner than this after its last accepted press is a bounce.
  static constexpr std::chrono::milliseconds kRepeatGuard{250};
  // With two-press Panic on, the second press must come within this of the first.
  static constexpr std::chrono::seconds kPanicWindow{2};

  // Learn idle, no bindings, no press times, nothing armed, two-press Panic off.
  ControllerService(kiv_events::EventBus bus, std::shared_ptr<kiv_core::CommandSink> sink);
  ControllerService(const ControllerService&) = delete;
  ControllerService& operator=(const ControllerService&) = delete;

  // One complete message from the input port `port` (its identity text), read at `now`: learns,
  // guards against repeats, arms or fires Panic, or dispatches the bound command on the calling
  // thread. Any thread; messages of different ports may arrive at once.
  void handle_midi_message(std::string_view port, std::span<const std::uint8_t> bytes, Clock::time_point now);
  // As above, reading the monotonic clock first.
  void handle_midi_message(std::string_view port, std::span<const std::uint8_t> bytes) {
    handle_midi_message(port, bytes, Clock::now());
  }

  LearnState learn_state() const;
  // Listening for `command`, whatever learn was doing. Publishes `MidiLearnStateChanged`.
  void start_learn(Command command);
  // Idle from any state; the bindings stay. Publishes `MidiLearnStateChanged`.
  void cancel_learn();
  // Captured becomes idle; idle and listening stay. Publishes `MidiLearnStateChanged` always.
  void acknowledge_learn();

  // A copy of the binding map.
  BindingMap bindings() const;
  // Removes the trigger's binding and answers its command; publishes `ControllerMappingChanged`
  // only when one was removed.
  std::optional<Command> unbind(const MidiTrigger& trigger);
  // Replaces the whole map; learn, the press times and the Panic state stay. Publishes
  // `ControllerMappingChanged` always.
  void replace_bindings(BindingMap bindings);

  bool confirm_panic() const;
  // Sets the two-press Panic option and disarms a first press.
  void set_confirm_panic(bool confirm);

 private:
  struct ArmedPanic {
    MidiTrigger trigger;
    Clock::time_point at;
  };
  struct State {
    LearnState learn = LearnState::idle();
    BindingMap bindings;
    // The last press of each trigger that got through the repeat guard; never removed.
    std::unordered_map<MidiTrigger, Clock::time_point> last_press;
    std::optional<ArmedPanic> armed_panic;
    bool confirm_panic = false;
  };

  kiv_events::EventBus bus_;
  std::shared_ptr<kiv_core::CommandSink> sink_;
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace kiv_controllers
