// The MIDI hub: one open input connection for every MIDI input port that is present, so that a
// footswitch plugged in while the program runs works within about a second with nothing to do.
//
// The hub is a thread of its own, "kiv-midi", that lists the MIDI inputs once a second, opens the
// ports that appeared (asking the MIDI system to drop timing clock and active sensing), closes
// those that went away, and announces both on the bus (`ControllerConnected`,
// `ControllerDisconnected`).
//
// Since it asks the MIDI systems anyway, the hub also keeps what its rescans found of them (`reach`):
// the status bar reads it, so that a MIDI system that comes up or goes away while the program runs
// shows there without another listing.
//
// Each open port's messages reach the controller service through a `MidiInput`: the MIDI system's
// callback only copies the message into the input's queue, stamped with the time it arrived, and
// the input's own thread "kiv-midi-in" hands it to `ControllerService::handle_midi_message`. The
// MIDI system's thread therefore never waits for a command: a song that loads slowly, a panic
// reset that opens every output, or a command that throws or hangs never stops the MIDI system
// from delivering, and never stops the other ports.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "controllers/midi_backend.hpp"
#include "controllers/service.hpp"
#include "events/bus.hpp"

namespace kiv_controllers {

// The receiving end of one open input port.
class MidiInput {
 public:
  using Clock = ControllerService::Clock;
  // Messages waiting for the input's thread; more than this while a command holds the thread are
  // dropped (and counted in the log), never queued without bound.
  static constexpr std::size_t kQueue = 256;

  // Starts the input's thread; throws `std::system_error` when it cannot be started.
  MidiInput(std::string port, std::shared_ptr<ControllerService> service);
  MidiInput(const MidiInput&) = delete;
  MidiInput& operator=(const MidiInput&) = delete;
  // Ends the thread; messages not yet handled are dropped.
  ~MidiInput();

  // One complete message from the MIDI system, arrived now. Never waits, never throws. Messages
  // that can never be a press (empty ones, and system messages: system exclusive, clock, active
  // sensing) are dropped here.
  void receive(std::span<const std::uint8_t> bytes) noexcept;
  // RtMidi's input callback; `context` is the `MidiInput`.
  static void rtmidi_callback(double timestamp, std::vector<unsigned char>* message, void* context) noexcept;

  const std::string& port() const { return port_; }

 private:
  struct Slot {
    std::array<std::uint8_t, 3> bytes{};
    std::uint8_t size = 0;
    Clock::time_point at;
  };
  void deliver(std::stop_token stop);
  void handle(const Slot& slot);

  std::string port_;
  std::shared_ptr<ControllerService> service_;
  // One writer (the MIDI system's thread for this port) and one reader (the input's thread).
  std::array<Slot, kQueue> slots_;
  std::atomic<std::uint64_t> head_{0};
  std::atomic<std::uint64_t> tail_{0};
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<std::uint64_t> dropped_{0};
  // The input's thread only.
  std::uint64_t failures_ = 0;
  Clock::time_point last_failure_log_;
  Clock::time_point last_drop_log_;
  std::jthread thread_;
};

class MidiWorker;

struct MidiHubOptions {
  // The MIDI systems to use, in order: the first that can be reached lists the ports.
  std::vector<MidiApi> apis{MidiApi::Alsa, MidiApi::Jack};
  // The time between two listings (measured from the end of one to the start of the next).
  std::chrono::milliseconds rescan_every{1000};
  // Where the MIDI systems are called (none: the process's one) and how long the hub waits for
  // each rescan there. A rescan that does not answer is given up (a warning, once) and the next
  // one is tried at its time; the hub thread itself never waits longer.
  MidiWorker* worker = nullptr;
  std::chrono::milliseconds bound{2000};
};

// The handle of the hub thread. Dropping it (or `stop`) ends the thread, which closes every open
// connection without announcing it.
class MidiHub {
 public:
  MidiHub();
  MidiHub(MidiHub&&) noexcept;
  MidiHub& operator=(MidiHub&&) noexcept;
  ~MidiHub();

  // Any thread.
  // Whether the thread was started.
  bool running() const;
  // Whether a MIDI system can be reached, as the hub's rescans last found it; never waits on the
  // MIDI worker (the thread leaves each verdict here). None until there is a verdict, and for a
  // handle without a thread or once stopped. A rescan in which a system listed its ports, however
  // many (none included), is success at once; a failure is told only once three rescans in a row
  // failed (the count after which the hub lets a system's controllers go), with the latest one's
  // error in the words `PlatformMidiBackend::ports` answers: `NoSystem` naming why each system
  // could not be reached, `NoAnswer` when the MIDI worker did not answer within the bound, or
  // `SystemUnreachable` with the text of a rescan that failed otherwise.
  std::optional<std::expected<void, MidiError>> reach() const;
  // Ends the thread and waits for it, at most a few seconds (twice the hub's bound and one more):
  // a thread that has not ended by then is left behind with a warning, never waited for.
  void stop();

  // The hub's control channel: a stop request, and the thread's last verdict on the MIDI systems.
  struct Control;

 private:
  friend MidiHub start_midi_hub(std::shared_ptr<ControllerService>, kiv_events::EventBus, MidiHubOptions);
  std::shared_ptr<Control> control_;
  std::thread thread_;
};

// Starts the thread "kiv-midi"; every rescan and the closing of the connections run on the MIDI
// worker (midi_worker.hpp). When it cannot be started, logs the warning "the MIDI hub thread
// could not be started; controllers will not respond" and answers a handle without a thread.
MidiHub start_midi_hub(std::shared_ptr<ControllerService> service, kiv_events::EventBus bus,
                       MidiHubOptions options = {});

}  // namespace kiv_controllers
