// Follows the server's own news of its endpoints on a connection of its own, on the thread
// "sondo_watch", and keeps what it learns: the server's sinks and sources and its defaults, listed
// again whenever the server tells of a sink or source that appears, changes or goes or of a new
// default, and whether the server answers. Each new listing, and the server lost, gone silent or
// answering again, counts one change: a caller that wants the listing of now reads it when the count
// moves, rather than asking the server on a timer.
//
// A server that says nothing for a quarter of a second is asked a small question; one that does not
// answer it within a second has gone silent (stopped, or stuck): the watch says so, and tells the
// host's other callers to give the server a short bound only (ServerSilence), until it answers. The
// question stays asked (and a connection a silent server took stays waited on), so a server that
// runs again is known to answer the moment it does. While the server is away the watch tries to
// reach it again, soon at first and then every second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sondo/pulse/listing.hpp"

namespace sondo::pulse {

class Connection;
class ServerSilence;

// What the watch last learned of the server.
struct WatchedServer {
  enum class Reach : std::uint8_t {
    NotYet,     // the first attempt to reach the server is under way
    Answering,  // reached, and answering
    Silent,     // there (it took the connection), but not answering
    Away,       // not there, or it went away
  };
  Reach reach = Reach::NotYet;
  // The endpoints and defaults as last listed: none until the first listing and while the server is
  // away; kept while it is silent, its interfaces being as it last told.
  std::shared_ptr<const ServerListing> listing;
  // Why the server could not be reached (its error code), while it is away.
  int away_code = 0;
};

class EndpointWatch {
 public:
  // Starts the thread at once; `server` as PulseHostOptions::server. `silence` (the host's) is told
  // when the server goes silent and when it answers again; it must outlive the watch.
  EndpointWatch(std::string server, ServerSilence& silence);
  // Stops the thread and waits for it: at most for the connection attempt under way (a second).
  ~EndpointWatch();
  EndpointWatch(const EndpointWatch&) = delete;
  EndpointWatch& operator=(const EndpointWatch&) = delete;

  // Any thread, never waits on the server. The changes counted so far.
  std::uint64_t changes() const noexcept { return changes_.load(std::memory_order_acquire); }
  // Any thread, never waits on the server. What the watch knows now; read before `changes` moves
  // for it, so a caller that saw the count move reads what moved it.
  WatchedServer server() const;

 private:
  // --- The watch thread ---
  void run();
  // Follows the server over one connection until it breaks (its code), the server does not take
  // the subscription in time (PA_ERR_TIMEOUT) or the watch stops (0); `reached`: a listing came.
  struct Followed {
    int code = 0;
    bool reached = false;
  };
  // Waits for a connection being made (however long a silent server takes over it), then follows.
  Followed reach(Connection& connection);
  Followed follow(Connection& connection);
  // What the watch learned: a new listing; the server silent, or answering again; the server out
  // of reach (a connection refused, lost or left unanswered with `code`).
  void listed(std::shared_ptr<const ServerListing> listing);
  void answers(bool answering);
  void unreachable(int code);
  // Sets what the watch knows and counts the change.
  void learned(WatchedServer now);

  const std::string server_;
  ServerSilence& silence_;
  std::atomic<std::uint64_t> changes_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex known_mutex_;
  WatchedServer known_;
  // The loop of the connection in use, woken to stop (under `mutex_`).
  std::mutex mutex_;
  std::condition_variable stopped_;
  void* mainloop_ = nullptr;
  std::thread thread_;
};

}  // namespace sondo::pulse
