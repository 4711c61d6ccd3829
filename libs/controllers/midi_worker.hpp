// Every call into a MIDI system (the ALSA sequencer through RtMidi, JACK through RtMidi or itself)
// runs on one thread of its own, "kiv-midi-sys", and its caller waits for it only up to a bound.
//
// Those calls can wait on another process for ever: libjack's `jack_client_open` waits on a lock
// in JACK's shared metadata database, and a client that died holding that lock leaves every later
// client of the machine waiting, JACK server or not. Nothing can interrupt such a wait, so it is
// made where it holds nothing else: the worker. A caller whose call does not answer within its
// bound goes on with "the MIDI system did not answer within 2 s"; while a call overruns its bound,
// every later call fails at once with the same words instead of queueing behind it; a call that
// answers late lets the next ones through again. The worker is never joined: a thread that never
// comes back is left behind, and the program ends without waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kiv_controllers {

// How long a caller waits on the MIDI system by default.
inline constexpr std::chrono::milliseconds kMidiAnswerBound{2000};

// "the MIDI system did not answer within 2 s" ("… within 500 ms" below a second).
std::string midi_did_not_answer(std::chrono::milliseconds bound);

// What an exception says: its `what()`, or "unknown error" for one that is no std::exception.
std::string exception_text(std::exception_ptr e);

class MidiWorker {
 public:
  // The process's one worker. It is never destroyed: its thread may be waiting in a MIDI system
  // when the program ends.
  static MidiWorker& shared();

  // A worker of its own (tests). Destroying it never waits: a call still running is left behind.
  MidiWorker();
  ~MidiWorker();
  MidiWorker(const MidiWorker&) = delete;
  MidiWorker& operator=(const MidiWorker&) = delete;

  // Runs `call` on the worker and answers its result, or `midi_did_not_answer(bound)` when it
  // did not answer within `bound` (it is then dropped when it has not started, and its result is
  // thrown away when it ends later), or at once while an earlier call overruns its own bound.
  // What `call` throws is answered as its text. Called on the worker itself, runs `call` there.
  template <class T>
  std::expected<T, std::string> run(std::chrono::milliseconds bound, std::function<T()> call);

  // Runs `call` on the worker when its turn comes, waiting for nothing: the clean-up of what the
  // worker made (it is never dropped).
  void post(std::function<void()> call);

  // Waits until everything queued on the worker before it has run (the clean-ups `post` left
  // there included): true then, or when nothing was ever queued; false when that did not happen
  // within `bound`, and at once while a call overruns its bound. The program ends after its
  // clean-ups, not while they run.
  bool settle(std::chrono::milliseconds bound);

  // Whether a call has been running longer than its caller waited for it.
  bool stuck() const;
  // Whether this is the worker's thread.
  bool on_worker() const;

 private:
  struct State;
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::atomic<bool> abandoned{false};
  };
  // Queues `body`; false (with nothing queued) while an earlier call overruns its bound.
  bool submit(std::shared_ptr<Slot> slot, std::chrono::milliseconds bound, std::function<void()> body);
  // Waits for the slot; false (and the slot abandoned) at the bound.
  static bool wait(Slot& slot, std::chrono::milliseconds bound);

  std::shared_ptr<State> state_;
};

template <class T>
std::expected<T, std::string> MidiWorker::run(std::chrono::milliseconds bound, std::function<T()> call) {
  if (on_worker()) {
    try {
      return call();
    } catch (...) {
      return std::unexpected(exception_text(std::current_exception()));
    }
  }
  auto slot = std::make_shared<Slot>();
  auto result = std::make_shared<std::optional<std::expected<T, std::string>>>();
  const bool queued = submit(slot, bound, [slot, result, call = std::move(call)] {
    std::expected<T, std::string> answer = std::unexpected(std::string());
    try {
      answer = call();
    } catch (...) {
      answer = std::unexpected(exception_text(std::current_exception()));
    }
    std::lock_guard lock(slot->mutex);
    *result = std::move(answer);
  });
  if (!queued || !wait(*slot, bound)) return std::unexpected(midi_did_not_answer(bound));
  std::lock_guard lock(slot->mutex);
  return std::move(**result);
}

}  // namespace kiv_controllers
