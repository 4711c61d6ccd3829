#include "controllers/midi_panic.hpp"

#include <exception>
#include <memory>
#include <optional>

#include "controllers/rtmidi_support.hpp"
#include "shared/log.hpp"

namespace kiv_controllers {
namespace {

namespace log = kiv_shared::log;
constexpr std::string_view kTarget = "kiv_controllers::midi_panic";

// The listing client; it goes before its report catcher.
struct Outputs {
  std::unique_ptr<detail::Reported> reported;
  std::unique_ptr<RtMidiOut> midi;
  unsigned count = 0;
};

// The output listing of the first system that can be reached; none when none can.
std::optional<Outputs> first_reachable(const std::vector<MidiApi>& apis) {
  for (MidiApi api : apis) {
    try {
      Outputs out;
      out.reported = std::make_unique<detail::Reported>();
      out.midi = std::make_unique<RtMidiOut>(detail::rtmidi_api(api), detail::kPanicClient);
      out.reported->watch(*out.midi);
      out.count = out.midi->getPortCount();
      if (out.reported->take() && out.count == 0) continue;
      return out;
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::array<MidiShortMessage, 32> midi_panic_messages() {
  std::array<MidiShortMessage, 32> messages{};
  for (std::uint8_t c = 0; c < 16; ++c) {
    const auto status = static_cast<std::uint8_t>(0xB0 + c);
    messages[2u * c] = {status, 120, 0};
    messages[2u * c + 1] = {status, 123, 0};
  }
  return messages;
}

PlatformPanicSink::PlatformPanicSink() : PlatformPanicSink({MidiApi::Alsa, MidiApi::Jack}) {}

PlatformPanicSink::PlatformPanicSink(std::vector<MidiApi> apis) : apis_(std::move(apis)) {}

std::string PlatformPanicSink::debug_form() const {
  return "PlatformPanicSink";
}

std::expected<void, std::string> PlatformPanicSink::send_panic() {
  const auto messages = midi_panic_messages();
  std::string failures;
  auto fail = [&failures](std::string_view message, const std::string& label, const std::string& error) {
    log::warn(kTarget, message, {{"name", label}, {"error", error}});
    if (!failures.empty()) failures += "; ";
    failures += label + ": " + error;
  };

  auto outputs = first_reachable(apis_);
  if (!outputs) return {};
  RtMidiOut& midi = *outputs->midi;
  detail::Reported& reported = *outputs->reported;
  for (unsigned i = 0; i < outputs->count; ++i) {
    std::string label;
    try {
      reported.take();
      std::string name = midi.getPortName(i);
      if (detail::is_own_port(name)) continue;
      label = reported.take() || name.empty() ? std::string("an unnamed port") : detail::port_text(name);
      midi.openPort(i, "panic");
      if (auto error = reported.take(); error || !midi.isPortOpen()) {
        fail("could not open a controller for the panic reset", label, error.value_or("invalid port"));
        midi.closePort();
        continue;
      }
      for (const auto& message : messages) {
        midi.sendMessage(message.data(), message.size());
        if (auto error = reported.take()) {
          fail("the panic reset did not reach a controller", label, *error);
          break;
        }
      }
      // Closing hands the port back; on Linux no MIDI system resets a port on close, so nothing
      // past the 32 messages is sent.
      midi.closePort();
      reported.take();
    } catch (...) {
      fail("the panic reset did not reach a controller", label.empty() ? "an unnamed port" : label,
           what_of(std::current_exception()));
      try {
        midi.closePort();
      } catch (...) {
      }
    }
  }
  if (failures.empty()) return {};
  return std::unexpected(std::move(failures));
}

}  // namespace kiv_controllers
