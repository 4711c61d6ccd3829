// An X display in front of the test display (DISPLAY) that starts itself again, as a bare display
// server does right after its last client went away (a program killed, its only client): it reads
// the setup of each connection made meanwhile and closes it unanswered, then holds the next ones
// unanswered until it has loaded its keymap and graphics again. Here the first `hang_ups`
// connections are closed so, and the ones after them are held until `hold` has passed since the
// first of them arrived; from then on every connection is carried through to the test display.
// reset() starts it again, as the next kill of its last client would. It stays a client of the test
// display meanwhile, so that the test display itself never starts again under it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kiv_desktop::shell::testing {

class ResettingDisplay {
 public:
  struct Plan {
    int hang_ups = 1;
    // None: held for ever (a display server that never comes back).
    std::optional<std::chrono::milliseconds> hold = std::chrono::seconds(3);
  };

  explicit ResettingDisplay(Plan plan);
  ~ResettingDisplay();
  ResettingDisplay(const ResettingDisplay&) = delete;
  ResettingDisplay& operator=(const ResettingDisplay&) = delete;

  // ":N", to hand a program as its DISPLAY; empty when no display number was free here.
  const std::string& display() const { return display_; }
  // Starts itself again: the connections from now on meet the plan anew.
  void reset(Plan plan);
  // Connections taken so far, and of them those closed unanswered.
  int connections() const;
  int hung_up() const;

  struct Impl;

 private:
  std::string display_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kiv_desktop::shell::testing
