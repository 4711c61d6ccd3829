// The mock BlueZ the display tests' programs find their stage devices on: where its private system
// bus is, and a watch on the writes one of its characteristics logs, with the moment each arrived.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/services.hpp"

namespace teska_e2e {

// The private system bus with the mock BlueZ. The display tests' own homes point at no bus (see
// Home); a test that wants the radio gives its program this one.
inline std::string private_system_bus() {
  return "unix:path=" + (teska_testing::services_dir() / "bus" / "system_bus_socket").string();
}

// The mock's announcements of the writes one characteristic logged, with the moment each arrived.
class WriteWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WriteWatch(const std::string& characteristic) {
    connection_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.Mock',member='MethodCalled',path='" + characteristic +
            "',arg0='WriteValue'",
        [this](sdbus::Message&) {
          {
            std::lock_guard lock(mutex_);
            seen_.push_back(Clock::now());
          }
          changed_.notify_all();
        },
        sdbus::floating_slot);
    connection_->enterEventLoopAsync();
  }
  ~WriteWatch() { connection_->leaveEventLoop(); }
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  // The moment of the `n`th write (from 1), once it came; none after `bound`.
  std::optional<Clock::time_point> wait(std::size_t n,
                                        std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return seen_.size() >= n; })) return std::nullopt;
    return seen_[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_ =
      sdbus::createSessionBusConnectionWithAddress(private_system_bus());
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> seen_;
};

}  // namespace teska_e2e
