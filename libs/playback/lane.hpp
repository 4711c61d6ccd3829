// The one order of the transport's commands, whatever their source (the page, a bound MIDI switch)
// and whoever waits for their answer.
//
// Opening a song waits for the audio worker, and through it on the sound server (within the
// worker's bound); a hung or stopped server makes that seconds. No thread that must stay awake (the
// window's, the MIDI input's) may wait so long, yet the musician's commands must keep their order:
// Next, Next lands two songs on, Play then Pause ends paused. So every command that moves the
// transport, or depends on where it stands, waits its turn on the lane's own thread, "kiv-transport",
// one after another in the order they were taken, and its caller hears its outcome when it has run.
//
// Stop and Panic never wait: they are carried out at once on the caller's thread, even while the
// lane is opening a song. Every musician's step still waiting for its turn is cancelled and answered
// so ("NextSong was cancelled by Stop"): a Play queued behind a slow Next never undoes the Stop
// pressed after it. The step under way gives way by itself: the transport counts every Stop and
// Panic (`Transport::halts`), and a play taken before one starts no sound after it. A step an edit
// owes the transport (a setlist's new lines, a song's new files) is never cancelled: it keeps the
// transport in line with the library and starts no sound of its own.
//
// The commands that never wait and never move the transport (the levels, the click and guide
// switches, the device signals) are carried out at once on the caller's thread too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/command.hpp"
#include "core/engine.hpp"
#include "core/outcome.hpp"
#include "core/sinks.hpp"

namespace kiv_playback {

// How a command meets the commands taken before it.
enum class Turn : std::uint8_t {
  // Never waits and never moves the transport: carried out at once, on the caller's thread.
  AtOnce,
  // Moves the transport, or depends on where it stands: carried out on the lane, in its turn.
  InOrder,
  // Stop and Panic: carried out at once, on the caller's thread, cancelling what still waits.
  Overtaking,
};
Turn turn_of(const kiv_core::Command& command);

class CommandLane {
 public:
  using Answered = std::function<void(kiv_core::DispatchResult)>;

  // One step in the lane.
  struct Step {
    // The musician's name for it, in the log and in a cancellation's words ("NextSong").
    std::string name;
    // Runs in its turn, given what the transport's `halts` read when the lane took it.
    std::function<void(std::uint64_t taken)> run;
    // A musician's step: told the refusal when a Stop or Panic cancels it before its turn. None: a
    // step an edit owes the transport, which is never cancelled.
    std::function<void(const kiv_core::CommandRefusal&)> cancelled;
  };

  // Starts the lane's thread. Should no thread start, the steps run on their callers' threads, in
  // the order the callers come, as if there were no lane: the show goes on.
  explicit CommandLane(std::shared_ptr<kiv_core::Engine> engine);
  // As `close`.
  ~CommandLane();
  CommandLane(const CommandLane&) = delete;
  CommandLane& operator=(const CommandLane&) = delete;

  // --- Any thread -------------------------------------------------------------------------------

  // Carries a musician's command out in its turn (see `Turn`). `answered`, when given, hears its
  // outcome exactly once: on the calling thread for a command carried out at once, on the lane's
  // for one in order (a cancelled one hears the refusal on the thread of the Stop or Panic).
  void dispatch(kiv_core::Command command, kiv_core::CommandSource source, Answered answered = {});
  // Queues a step behind every command taken before it.
  void submit(Step step);

  // The program's end: lets the step under way end and drops the steps still waiting, and every
  // step submitted later, unrun. Before the parts the steps reach go. Not from a step.
  void close();

  const std::shared_ptr<kiv_core::Engine>& engine() const { return engine_; }

 private:
  void overtake(kiv_core::Command command, kiv_core::CommandSource source, Answered answered);
  void run_steps();

  std::shared_ptr<kiv_core::Engine> engine_;
  std::mutex mutex_;
  std::condition_variable ready_;
  // The steps waiting for their turn, in order (under `mutex_`).
  std::deque<Step> waiting_;
  // A step is under way on the lane's thread (under `mutex_`).
  bool busy_ = false;
  bool closed_ = false;
  std::optional<std::thread> thread_;
};

// The lane as the MIDI controller service's command sink: a bound switch's command is taken in its
// turn, and the MIDI input never waits for it. Its outcome is not answered (nobody waits for it);
// a refusal or failure is published as every refusal is.
class LaneCommandSink final : public kiv_core::CommandSink {
 public:
  explicit LaneCommandSink(std::shared_ptr<CommandLane> lane) : lane_(std::move(lane)) {}
  std::expected<void, kiv_core::CommandRefusal> dispatch(kiv_core::Command command,
                                                         kiv_core::CommandSource source) override;

 private:
  std::shared_ptr<CommandLane> lane_;
};

}  // namespace kiv_playback
