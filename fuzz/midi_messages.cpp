// Fuzzes the handling of raw MIDI bytes as an input port delivers them: any bytes, cut into
// messages, go through the press classification and the controller service (learn, the repeat
// guard, the two-press Panic, dispatch) with the clock moved on by the input itself. Besides crashes
// and undefined behaviour it stops when a message that is no press becomes one, or when a command
// is dispatched that no binding holds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "controllers/service.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class CountingSink final : public kiv_core::CommandSink {
 public:
  std::expected<void, kiv_core::CommandRefusal> dispatch(kiv_core::Command command,
                                                         kiv_core::CommandSource source) override {
    check(source.kind == kiv_core::CommandSource::Kind::Midi && source.text == "fuzz");
    check(std::holds_alternative<kiv_core::Play>(command) ||
          std::holds_alternative<kiv_core::Panic>(command) ||
          std::holds_alternative<kiv_core::NextSong>(command));
    ++count;
    return {};
  }
  std::size_t count = 0;
};

}  // namespace

// Each message is one length byte (its low four bits: 0 to 15 bytes follow), one byte of time
// (milliseconds since the message before, times four), then the message. A length byte with its
// high bit set first starts learning NextSong; with bit 6 set it flips the two-press option.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kiv_events::EventBus bus(64);
  auto sink = std::make_shared<CountingSink>();
  kiv_controllers::ControllerService service(bus, sink);
  service.replace_bindings({{kiv_core::MidiTrigger::note(9, 36), kiv_core::Play{}},
                            {kiv_core::MidiTrigger::control_change(0, 64), kiv_core::Panic{}},
                            {kiv_core::MidiTrigger::program_change(0, 1), kiv_core::Panic{}}});
  auto now = kiv_controllers::ControllerService::Clock::time_point{} + std::chrono::hours(1);
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t head = data[at];
    now += std::chrono::milliseconds(data[at + 1] * 4);
    at += 2;
    const std::size_t length = std::min<std::size_t>(head & 0x0F, size - at);
    const std::span<const std::uint8_t> message(data + at, length);
    at += length;
    if (head & 0x80) service.start_learn(kiv_core::NextSong{});
    if (head & 0x40) service.set_confirm_panic(!service.confirm_panic());

    const auto trigger = kiv_controllers::classify_midi_message(message);
    if (trigger) {
      check(!message.empty() && message[0] < 0xF0 && message.size() >= 2);
      check(trigger->channel == (message[0] & 0x0F) && trigger->number == message[1]);
    }
    const auto before = sink->count;
    service.handle_midi_message("fuzz", message, now);
    // Only a press dispatches, and at most one command per press.
    check(sink->count == before || (trigger && sink->count == before + 1));
  }
  for (const auto& [trigger, command] : service.bindings()) {
    (void)trigger;
    (void)command;
  }
  return 0;
}
