// The cue player: a bus listener that turns each `TimelineCueReached` into the musician's command
// `SendDeviceSignal` for the cue's device and signal, dispatched to the command engine with the
// source `Internal`, so a cue is sent exactly as a button press would send it (in Show Mode too).
// Whether the device is saved, connected or has the signal is found out further on, by the device
// service, and published as `DeviceSignalFailed`.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "core/engine.hpp"
#include "core/project_service.hpp"
#include "events/bus.hpp"

namespace kiv_bluetooth {

class CuePlayer {
 public:
  CuePlayer(std::shared_ptr<kiv_core::ProjectService> project, std::shared_ptr<kiv_core::Engine> engine)
      : project_(std::move(project)), engine_(std::move(engine)) {}

  // The events it acts on: its subscription is best made for these, so that nothing else wakes it.
  static kiv_events::EventKinds events() { return kiv_events::event_kinds<kiv_events::TimelineCueReached>(); }

  // One event of the bus. A cue that is no longer there (no library, no such song, no such cue on
  // it) is dropped silently; a dispatch the engine does not accept is logged ("a cue could not be
  // sent"). The project lock is held only while the cue is copied, never during the dispatch.
  void on_event(const kiv_events::Event& event);
  // The listener was overtaken and `count` envelopes are lost: the cues among them are not sent.
  void on_lagged(std::uint64_t count);

  // Reads the subscription until the bus ends or a stop is requested. The listener's thread body.
  void run(kiv_events::Subscription& subscription, std::stop_token stop);

 private:
  std::shared_ptr<kiv_core::ProjectService> project_;
  std::shared_ptr<kiv_core::Engine> engine_;
};

}  // namespace kiv_bluetooth
