// The X display reached before the windows open, with a bound, and held until they have a
// connection of their own.
//
// An X server whose last client went away starts itself again: a bare display server (no desktop
// session keeping it company) whose only client, the program, was killed. While it does, it closes
// each connection made meanwhile before answering it, then holds the next ones unanswered until it
// has loaded its keymap and graphics again. A toolkit opening the display in that moment either
// fails ("no display could be opened") or waits for it with no bound, on the window's thread.
//
// The hold asks on a thread of its own, again after each connection the server closed unanswered,
// and the caller waits for it with a bound. Once answered it keeps its connection, so that the
// server cannot start itself again before the windows' own connection is made; letting the hold go
// closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kiv_desktop::shell {

struct DisplayWait {
  enum class Outcome : std::uint8_t {
    Answered,     // the display server answered; its connection is held
    NoServer,     // nothing listens where the display is named: the windows' own opening says so
    NotAnswered,  // the bound passed first
  };
  Outcome outcome = Outcome::NoServer;
  std::string display;                  // the display as DISPLAY names it
  std::chrono::milliseconds waited{0};  // from the start of the hold to its outcome
  int hung_up = 0;                      // connections the server closed before it answered one
};

class DisplayHold {
 public:
  // Lets the display go at once, whatever the thread is still waiting for.
  virtual ~DisplayHold() = default;
  // Waits until the display answered, or is found not to be there, or `bound` has passed since the
  // hold started.
  virtual DisplayWait wait(std::chrono::milliseconds bound) = 0;
};

// Starts reaching the X display named by DISPLAY when the windows will open there (not when they
// open on a Wayland display); none otherwise. (shell/gtk/, with the display's own library.)
std::unique_ptr<DisplayHold> hold_x_display();
// The same for `display` (":0"), whatever the environment says.
std::unique_ptr<DisplayHold> hold_x_display(std::string display);

// "the display :0 did not answer within 30 s"
std::string display_did_not_answer(const DisplayWait& wait, std::chrono::milliseconds bound);

}  // namespace kiv_desktop::shell
