/*
 * Turns raw MIDI bytes into triggers and triggers into dispatched commands. A message is
 * classified without the lock; then one locked section either consumes it for learn or takes it
 * through the repeat guard, the binding look-up and the two-press Panic check. The command is
 * copied out of the map and dispatched once the lock is gone. Learn, bindings, press times and the
 * armed Panic share one mutex, and a change is made before its event is published, so a listener
 * that reads back finds it done.
 */
#include "controllers/service.hpp"

#include <string>
#include <utility>

#include "shared/log.hpp"

namespace kiv_controllers {
namespace {

namespace log = kiv_shared::log;
namespace ev = kiv_events;

constexpr std::string_view kTarget = "kiv_controllers::service";

bool is_panic(const Command& command) {
  return std::holds_alternative<kiv_core::Panic>(command);
}

// A DEBUG line naming the trigger, formatted only when someone will read it.
void debug_with_trigger(std::string_view message, const MidiTrigger& trigger) {
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  log::debug(kTarget, message, {{"trigger", trigger.describe()}});
}

}  // namespace

std::optional<MidiTrigger> classify_midi_message(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t status = bytes[0];
  // From 0xF0 up the low four bits select the kind of system message, so no channel may be read
  // from them.
  if (status >= 0xF0) return std::nullopt;
  const auto channel = static_cast<std::uint8_t>(status & 0x0F);
  switch (status & 0xF0) {
    case 0x90:
      // The size test must come first, since it guards the read of bytes[2]. 90 3C 64 (hex) gives
      // note 60 on channel 0; 90 3C 00 gives nothing.
      if (bytes.size() >= 3 && bytes[2] != 0) return MidiTrigger::note(channel, bytes[1]);
      return std::nullopt;
    case 0xB0:
      if (bytes.size() >= 3 && bytes[2] > 63) return MidiTrigger::control_change(channel, bytes[1]);
      return std::nullopt;
    case 0xC0:
      // A Program Change has one data byte, so two bytes are enough: C2 07 is program 7 on channel
      // 2.
      if (bytes.size() >= 2) return MidiTrigger::program_change(channel, bytes[1]);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string_view LearnState::name() const {
  // The numbers follow the order of the alternatives in `state`; reordering the variant means
  // changing them here too.
  switch (state.index()) {
    case 0:
      return "idle";
    case 1:
      return "listening";
    default:
      return "captured";
  }
}

ControllerService::ControllerService(kiv_events::EventBus bus, std::shared_ptr<kiv_core::CommandSink> sink)
    : bus_(std::move(bus)), sink_(std::move(sink)) {}

void ControllerService::handle_midi_message(std::string_view port, std::span<const std::uint8_t> bytes,
                                            Clock::time_point now) {
  const auto trigger = classify_midi_message(bytes);
  if (!trigger) return;

  Command command;
  {
    std::unique_lock lock(mutex_);
    if (auto* listening = std::get_if<LearnState::Listening>(&state_.learn.state)) {
      // Copied out first because the map and Captured each need the command, and assigning
      // Captured destroys the Listening that `listening` points into.
      Command learned = listening->command;
      state_.bindings.insert_or_assign(*trigger, learned);
      state_.learn.state = LearnState::Captured{std::move(learned), *trigger};
      lock.unlock();
      bus_.publish(ev::MidiLearnStateChanged{});
      bus_.publish(ev::ControllerMappingChanged{});
      return;
    }

    // The repeat guard, before the look-up: presses of unbound switches are recorded too. A time
    // recorded later than `now` (another port's press read the clock after this one) is a repeat.
    auto [last, first] = state_.last_press.try_emplace(*trigger, now);
    if (!first) {
      // Measured from the last accepted press: after one at 0 ms, a press at 200 ms is dropped and
      // one at 260 ms passes, because the dropped press did not move the stored time.
      if (last->second > now || now - last->second < kRepeatGuard) {
        lock.unlock();
        debug_with_trigger("ignored as a repeat of the press that just fired", *trigger);
        return;
      }
      last->second = now;
    }

    const auto bound = state_.bindings.find(*trigger);
    if (bound == state_.bindings.end()) {
      lock.unlock();
      debug_with_trigger("no command bound", *trigger);
      return;
    }
    // Copied under the lock, since another thread may replace the map, and with it this entry, as
    // soon as the lock is released.
    command = bound->second;

    if (is_panic(command) && state_.confirm_panic) {
      const auto& armed = state_.armed_panic;
      // Armed at 0 s, the same switch fires at 1.9 s but arms afresh at 2 s. A different switch
      // bound to Panic also arms afresh, for itself.
      const bool second_press =
          armed && armed->trigger == *trigger && (armed->at > now || now - armed->at < kPanicWindow);
      if (!second_press) {
        state_.armed_panic = ArmedPanic{*trigger, now};
        lock.unlock();
        debug_with_trigger("Panic is armed; press again to silence everything", *trigger);
        bus_.publish(ev::PanicArmed{});
        return;
      }
    }
    // Any bound command that goes out disarms Panic, so its two presses must not have another
    // command between them. An unbound switch returned earlier and leaves it armed.
    state_.armed_panic.reset();
  }
  // The engine refuses what the transport's state forbids and reports it itself.
  (void)sink_->dispatch(std::move(command), kiv_core::CommandSource::midi(std::string(port)));
}

LearnState ControllerService::learn_state() const {
  std::lock_guard lock(mutex_);
  return state_.learn;
}

void ControllerService::start_learn(Command command) {
  {
    std::lock_guard lock(mutex_);
    state_.learn.state = LearnState::Listening{std::move(command)};
  }
  bus_.publish(ev::MidiLearnStateChanged{});
}

void ControllerService::cancel_learn() {
  {
    std::lock_guard lock(mutex_);
    state_.learn = LearnState::idle();
  }
  bus_.publish(ev::MidiLearnStateChanged{});
}

void ControllerService::acknowledge_learn() {
  {
    std::lock_guard lock(mutex_);
    // A late acknowledgement must not end a Listening that was started in the meantime.
    if (std::holds_alternative<LearnState::Captured>(state_.learn.state)) state_.learn = LearnState::idle();
  }
  bus_.publish(ev::MidiLearnStateChanged{});
}

BindingMap ControllerService::bindings() const {
  std::lock_guard lock(mutex_);
  return state_.bindings;
}

std::optional<Command> ControllerService::unbind(const MidiTrigger& trigger) {
  std::optional<Command> removed;
  {
    std::lock_guard lock(mutex_);
    // For an unbound trigger extract gives an empty node, so `removed` stays empty and no event
    // goes out.
    if (auto node = state_.bindings.extract(trigger)) removed = std::move(node.mapped());
  }
  if (removed) bus_.publish(ev::ControllerMappingChanged{});
  return removed;
}

void ControllerService::replace_bindings(BindingMap bindings) {
  {
    std::lock_guard lock(mutex_);
    state_.bindings = std::move(bindings);
  }
  bus_.publish(ev::ControllerMappingChanged{});
}

bool ControllerService::confirm_panic() const {
  std::lock_guard lock(mutex_);
  return state_.confirm_panic;
}

void ControllerService::set_confirm_panic(bool confirm) {
  std::lock_guard lock(mutex_);
  state_.confirm_panic = confirm;
  // Disarmed even when the value does not change, so a press made before the option was set cannot
  // count as the first of two.
  state_.armed_panic.reset();
}

}  // namespace kiv_controllers
