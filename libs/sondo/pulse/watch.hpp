// Follows the server's own news of its endpoints on a connection of its own, on the thread
// "sondo_watch": a sink or source that appears, changes or goes, a new default, and the server lost,
// gone silent or reached again each count one change. A caller that wants the listing of now lists
// again when the count moves, rather than on a timer.
//
// While the server is away the watch tries to reach it again, soon at first and then every second.
// A server that keeps the connection but says nothing for two seconds is asked a small question; one
// that does not answer it within a second counts as gone silent, and the watch connects afresh.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace sondo::pulse {

class EndpointWatch {
 public:
  // Starts the thread at once; `server` as PulseHostOptions::server.
  explicit EndpointWatch(std::string server);
  // Stops the thread and waits for it: at most for the connection attempt under way (a second).
  ~EndpointWatch();
  EndpointWatch(const EndpointWatch&) = delete;
  EndpointWatch& operator=(const EndpointWatch&) = delete;

  // Any thread. The changes counted so far.
  std::uint64_t changes() const noexcept { return changes_.load(std::memory_order_acquire); }

 private:
  void run();
  void changed() noexcept { changes_.fetch_add(1, std::memory_order_acq_rel); }

  const std::string server_;
  std::atomic<std::uint64_t> changes_{0};
  std::atomic<bool> stopping_{false};
  // The loop of the connection in use, woken to stop (under `mutex_`).
  std::mutex mutex_;
  std::condition_variable stopped_;
  void* mainloop_ = nullptr;
  std::thread thread_;
};

}  // namespace sondo::pulse
