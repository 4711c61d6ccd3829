// Waiting, bounded, for what a test can only ask about, never wait for.
#pragma once

#include <chrono>
#include <thread>

namespace teska_testing {

// Whether `done` holds within the bound, looked at every few milliseconds.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace teska_testing
