// The event bridge: every envelope of the event bus goes, unchanged and in publishing order, to
// every open web view on "engine://event". A gap in the numbers is how a page learns it missed
// some; the bridge itself never retries.
//
// A page starts listening only once it has loaded, which is after the library opened at start-up.
// The one event of that opening a page cannot learn any other way, the outcome of the crash
// recovery (`RecoveryCompleted` or `RecoveryFailed`), is kept and sent again to a window when its
// page first reads the engine (`window_ready`), so the musician is told the session came back;
// a page the shell loads again (`page_loaded`) is told again too.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "events/bus.hpp"

namespace kiv_desktop {

inline constexpr std::string_view kEngineEventChannel = "engine://event";

class EventBridge {
 public:
  // Delivers to every open window; delivers to the one window labelled `label`. Neither fails:
  // a window that is closing or not listening yet simply does not get the event.
  using Emit = std::function<void(std::string_view event, std::string_view payload)>;
  using EmitTo = std::function<void(std::string_view label, std::string_view event, std::string_view payload)>;

  // Starts the thread "kiv-bridge" reading `subscription`. None when the thread could not be
  // started (logged).
  static std::unique_ptr<EventBridge> start(kiv_events::Subscription subscription, Emit emit, EmitTo emit_to);

  EventBridge(const EventBridge&) = delete;
  EventBridge& operator=(const EventBridge&) = delete;
  // Stops the thread and waits for it.
  ~EventBridge();

  // The page of window `label` has started listening (it reads the engine after subscribing).
  // The first time for a label, the kept recovery outcome, if any, is sent to that window, and
  // true is answered. Any thread.
  bool window_ready(std::string_view label);

  // Window `label` started a new page (its first, or one loaded again after its web process
  // ended): that page has been told nothing yet, so its first read gets the recovery outcome
  // again. UI thread.
  void page_loaded(std::string_view label);

  // How many envelopes have been handed to the windows (tests, figures).
  std::uint64_t delivered() const;

 private:
  EventBridge(Emit emit, EmitTo emit_to);
  void run(kiv_events::Subscription& subscription, const std::stop_token& stop);
  void deliver(const kiv_events::EventEnvelope& envelope);

  Emit emit_;
  EmitTo emit_to_;
  std::mutex mutex_;                     // guards recovery_ and ready_
  std::optional<std::string> recovery_;  // the kept outcome, as its envelope's JSON text
  std::set<std::string, std::less<>> ready_;
  std::atomic<std::uint64_t> delivered_ = 0;
  std::jthread thread_;
};

}  // namespace kiv_desktop
