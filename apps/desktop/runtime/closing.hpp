// The program's end within a bound: once the event loop has ended, the program stops its threads
// and lets its services go, and a platform thread may be waiting in another process then (a
// system bus that stopped answering, a MIDI system on a held lock). The closing watch ends the
// process when the bound passes first: it logs what was still being closed, and the process ends
// there, leaving that thread behind. The session was settled before the loop ended, the log lines
// are in the file as each is written, and the library's lock goes with the process.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

namespace kiv_desktop {

// What the program is closing now, for the closing watch's line ("the program's threads", ...).
void set_closing_step(std::string_view step);

class ClosingWatch {
 public:
  // Starts watching: unless `finished` is called within `bound`, the process ends with `code`
  // after the warning "the program did not end within its bound; it ends now" (fields `bound_ms`
  // and `closing`).
  ClosingWatch(std::chrono::milliseconds bound, int code);
  // Finishes the watch (the process ends as usual).
  ~ClosingWatch();
  ClosingWatch(const ClosingWatch&) = delete;
  ClosingWatch& operator=(const ClosingWatch&) = delete;

  void finished();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Ends the process at once with `code`, after the warning `why`: for an end that must not run the
// libraries' exit handlers while one of their calls is still waiting on another thread (libjack's
// and libdb's, say). Standard output and error are flushed first; the log is written as it goes.
[[noreturn]] void end_now(int code, std::string_view why);

}  // namespace kiv_desktop
