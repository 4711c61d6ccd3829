#include "controllers/midi_panic.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "controllers/jack_client.hpp"
#include "controllers/midi_worker.hpp"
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

// The output listing of the ALSA sequencer; none when it cannot be reached.
std::optional<Outputs> alsa_outputs() {
  try {
    Outputs out;
    out.reported = std::make_unique<detail::Reported>();
    out.midi = detail::make_rtmidi<RtMidiOut>(detail::kPanicClient, *out.reported);
    out.count = out.midi->getPortCount();
    if (out.reported->take() && out.count == 0) return std::nullopt;
    return out;
  } catch (...) {
  }
  return std::nullopt;
}

// The panic reset on JACK, through JACK itself. A JACK connection carries data only from the first
// cycle after it is made, and RtMidi sends on the next cycle whether the connection is there yet
// or not, so a reset sent through it right after connecting can vanish. Here a client of our own
// connects its output to one port at a time, waits until a whole cycle has run with the connection
// in place, writes the 32 messages into one cycle's buffer, waits for that cycle to pass, and
// disconnects again.
class JackPanic {
 public:
  // None when no server listens (no client is asked for) or the client cannot be made ready.
  static std::optional<std::unique_ptr<JackPanic>> open() {
    auto panic = std::unique_ptr<JackPanic>(new JackPanic());
    auto made = detail::JackClient::open(detail::kPanicClient);
    if (!made) return std::nullopt;
    panic->owned_ = std::move(*made);
    panic->client_ = panic->owned_->get();
    panic->port_ = jack_port_register(panic->client_, "panic", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!panic->port_ || jack_set_process_callback(panic->client_, &JackPanic::process, panic.get()) != 0 ||
        jack_activate(panic->client_) != 0)
      return std::nullopt;
    return panic;
  }
  // Closing the client ends its cycles, which read this object, first.
  ~JackPanic() { owned_.reset(); }

  // Every MIDI input port of the other clients, in the server's order.
  std::vector<std::string> destinations() const { return detail::jack_midi_ports(client_, false); }

  // Connects to `destination`: the error's text on failure.
  std::optional<std::string> connect(const std::string& destination) {
    const int rc = jack_connect(client_, jack_port_name(port_), destination.c_str());
    if (rc != 0) return "JACK refused the connection (error " + std::to_string(rc) + ")";
    if (!cycles_pass(2)) return std::string("the JACK server runs no cycles");
    return std::nullopt;
  }
  void disconnect(const std::string& destination) {
    jack_disconnect(client_, jack_port_name(port_), destination.c_str());
  }

  // Writes the messages into the next cycle and waits until it has passed: the error's text on
  // failure.
  std::optional<std::string> send(const std::array<MidiShortMessage, 32>& messages) {
    messages_ = &messages;
    written_.store(kPending, std::memory_order_release);
    if (!cycles_pass(2)) return std::string("the JACK server runs no cycles");
    const int written = written_.exchange(kIdle, std::memory_order_acq_rel);
    if (written != kWritten) return std::string("the JACK MIDI buffer has no room for the messages");
    return std::nullopt;
  }

 private:
  static constexpr int kIdle = 0, kPending = 1, kWritten = 2, kFull = 3;
  JackPanic() = default;

  // Waits until `n` whole cycles have run from now; false after a second without them. A cycle is a
  // few milliseconds: the wait looks every millisecond.
  bool cycles_pass(std::uint32_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const std::uint32_t start = cycles_.load();
    while (static_cast<std::uint32_t>(cycles_.load() - start) < n + 1) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  static int process(jack_nframes_t frames, void* self) {
    auto& panic = *static_cast<JackPanic*>(self);
    void* buffer = jack_port_get_buffer(panic.port_, frames);
    jack_midi_clear_buffer(buffer);
    if (panic.written_.load(std::memory_order_acquire) == kPending) {
      int outcome = kWritten;
      for (const auto& m : *panic.messages_) {
        if (jack_midi_event_write(buffer, 0, m.data(), m.size()) != 0) {
          outcome = kFull;
          break;
        }
      }
      panic.written_.store(outcome, std::memory_order_release);
    }
    panic.cycles_.fetch_add(1);
    return 0;
  }

  std::unique_ptr<detail::JackClient> owned_;
  // The client for as long as the panic runs: nothing opens another one meanwhile, so it cannot be
  // let go under it.
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  const std::array<MidiShortMessage, 32>* messages_ = nullptr;
  std::atomic<int> written_{kIdle};
  std::atomic<std::uint32_t> cycles_{0};
};

// The panic itself, on the MIDI worker.
std::expected<void, std::string> send_panic_now(const std::vector<MidiApi>& apis_);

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

PlatformPanicSink::PlatformPanicSink(std::vector<MidiApi> apis, MidiWorker* worker, std::chrono::milliseconds bound)
    : apis_(std::move(apis)), worker_(worker ? worker : &MidiWorker::shared()), bound_(bound) {}

std::string PlatformPanicSink::debug_form() const {
  return "PlatformPanicSink";
}

std::expected<void, std::string> PlatformPanicSink::send_panic() {
  if (apis_.empty()) return {};
  using Outcome = std::expected<void, std::string>;
  auto answered = worker_->run<Outcome>(bound_, [apis = apis_] { return send_panic_now(apis); });
  if (!answered) {
    log::warn(kTarget, "the panic reset could not reach the MIDI system", {{"error", answered.error()}});
    return std::unexpected(std::move(answered.error()));
  }
  return std::move(*answered);
}

namespace {

std::expected<void, std::string> send_panic_now(const std::vector<MidiApi>& apis_) {
  const auto messages = midi_panic_messages();
  std::string failures;
  auto fail = [&failures](std::string_view message, const std::string& label, const std::string& error) {
    log::warn(kTarget, message, {{"name", label}, {"error", error}});
    if (!failures.empty()) failures += "; ";
    failures += label + ": " + error;
  };
  auto label_of = [](const std::string& name) {
    return name.empty() ? std::string("an unnamed port") : detail::port_text(name);
  };

  for (MidiApi api : apis_) {
    if (detail::unreachable_without_asking(api)) continue;
    if (api == MidiApi::Jack) {
      auto jack = JackPanic::open();
      if (!jack) continue;
      for (const auto& destination : (*jack)->destinations()) {
        if (detail::is_own_port(destination)) continue;
        const auto label = label_of(destination);
        if (auto error = (*jack)->connect(destination)) {
          fail("could not open a controller for the panic reset", label, *error);
          (*jack)->disconnect(destination);
          continue;
        }
        if (auto error = (*jack)->send(messages))
          fail("the panic reset did not reach a controller", label, *error);
        (*jack)->disconnect(destination);
      }
      break;
    }

    auto outputs = alsa_outputs();
    if (!outputs) continue;
    RtMidiOut& midi = *outputs->midi;
    detail::Reported& reported = *outputs->reported;
    for (unsigned i = 0; i < outputs->count; ++i) {
      std::string label = "an unnamed port";
      try {
        reported.take();
        std::string name = midi.getPortName(i);
        if (detail::is_own_port(name)) continue;
        if (!reported.take()) label = label_of(name);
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
        fail("the panic reset did not reach a controller", label, exception_text(std::current_exception()));
        try {
          midi.closePort();
        } catch (...) {
        }
      }
    }
    break;
  }
  if (failures.empty()) return {};
  return std::unexpected(std::move(failures));
}

}  // namespace

}  // namespace kiv_controllers
