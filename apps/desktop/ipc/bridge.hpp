// The event bridge: every envelope of the event bus goes, unchanged and in publishing order, to
// every open web view on "engine://event". A gap in the numbers is how a page learns it missed
// some; the bridge itself never retries.
//
// A song playing publishes its position thirty times a second, and each delivery wakes the
// program's UI thread, the page's web process and the IPC between them: most of what the program
// spends while a song plays. So positions travel in threes: a position waits for the next two, and
// the third takes them along at once, about ten deliveries a second. Any other envelope goes at
// once, taking the positions waiting before it along, and a position left waiting `kPositionHold`
// (the positions stopped coming) goes then. The newest position of a delivery has not waited, so
// the stage picture, which keeps time by the readings that came quickest, is not made late; a
// page moves its play heads on the song's half seconds, so the wait of the older ones is not
// seen.
//
// A page starts listening only once it has loaded, which is after the library opened at start-up.
// The one event of that opening a page cannot learn any other way, the outcome of the crash
// recovery (`RecoveryCompleted` or `RecoveryFailed`), is kept and sent again to a window when its
// page first reads the engine (`window_ready`), so the musician is told the session came back;
// a page the shell loads again (`page_loaded`) is told again too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/bus.hpp"

namespace kiv_desktop {

inline constexpr std::string_view kEngineEventChannel = "engine://event";
// How many positions travel together, and how long one waits for the others at most.
inline constexpr std::size_t kPositionsTogether = 3;
inline constexpr std::chrono::milliseconds kPositionHold{100};

class EventBridge {
 public:
  // Delivers to every open window the payloads of several envelopes, in their order; delivers
  // one to the one window labelled `label`. Neither fails: a window that is closing or not
  // listening yet simply does not get them.
  using Emit = std::function<void(std::string_view event, std::span<const std::string> payloads)>;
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
  // Adds the envelope to `waiting`; true when the batch should go now.
  bool take(const kiv_events::EventEnvelope& envelope, std::vector<std::string>& waiting);
  void deliver(std::vector<std::string>& waiting);

  Emit emit_;
  EmitTo emit_to_;
  std::mutex mutex_;                     // guards recovery_ and ready_
  std::optional<std::string> recovery_;  // the kept outcome, as its envelope's JSON text
  std::set<std::string, std::less<>> ready_;
  std::atomic<std::uint64_t> delivered_ = 0;
  std::jthread thread_;
};

}  // namespace kiv_desktop
