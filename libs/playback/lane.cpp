/*
 * Decides on which thread and in what order each transport command runs. `dispatch` sorts a
 * command with `turn_of`: some go straight to the engine on the calling thread, Stop and Panic go
 * through `overtake`, and the rest become a `Step` that `submit` queues in `waiting_` for
 * `run_steps` to take, front first, on the lane's thread. `waiting_`, `busy_` and `closed_` are
 * read and written under `mutex_`, while queued steps run and answers are given with it released.
 * `close` joins the thread, so a step must not call it.
 */
#include "playback/lane.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "shared/log.hpp"
#include "shared/overloaded.hpp"

namespace kiv_playback {

namespace {

namespace log = kiv_shared::log;
constexpr std::string_view kLaneTarget = "kiv_playback::lane";

}  // namespace

Turn turn_of(const kiv_core::Command& command) {
  using namespace kiv_core;
  // A lambda for the exact type beats the generic one in overload resolution, so a command type
  // not named here, a newly added one included, takes its turn on the lane.
  return std::visit(kiv_shared::Overloaded{
                        [](const Stop&) { return Turn::Overtaking; },
                        [](const Panic&) { return Turn::Overtaking; },
                        [](const ToggleClick&) { return Turn::AtOnce; },
                        [](const ToggleGuide&) { return Turn::AtOnce; },
                        [](const SetVolume&) { return Turn::AtOnce; },
                        [](const SetTrackVolume&) { return Turn::AtOnce; },
                        [](const SendDeviceSignal&) { return Turn::AtOnce; },
                        [](const NextDeviceSignal&) { return Turn::AtOnce; },
                        [](const auto&) { return Turn::InOrder; },
                    },
                    command);
}

CommandLane::CommandLane(std::shared_ptr<kiv_core::Engine> engine) : engine_(std::move(engine)) {
  try {
    // Started in the constructor's body, when the mutex, the queue and the flags are already
    // built. `run_steps` must not touch `thread_`, which is still being filled while the new
    // thread begins.
    thread_.emplace([this] {
      ::pthread_setname_np(::pthread_self(), "kiv-transport");
      run_steps();
    });
  } catch (const std::system_error& e) {
    log::error(kLaneTarget, "the transport's thread could not be started; commands run where they come from",
               {{"error", e.what()}});
  }
}

CommandLane::~CommandLane() {
  close();
}

void CommandLane::close() {
  // The dropped steps land in a local, so whatever their closures own is destroyed only after the
  // lock is released and the thread has been joined.
  std::deque<Step> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(waiting_);
  }
  ready_.notify_all();
  // After the first join `joinable` is false, so the destructor can call `close` again after an
  // explicit one.
  if (thread_ && thread_->joinable()) thread_->join();
}

void CommandLane::dispatch(kiv_core::Command command, kiv_core::CommandSource source, Answered answered) {
  switch (turn_of(command)) {
    case Turn::AtOnce: {
      auto result = engine_->dispatch(std::move(command), std::move(source));
      if (answered) answered(std::move(result));
      return;
    }
    case Turn::Overtaking:
      overtake(std::move(command), std::move(source), std::move(answered));
      return;
    case Turn::InOrder:
      break;
  }
  const std::string name(kiv_core::command_name(command));
  // Either `run` or `cancelled` gives the answer, and std::function needs copyable closures, so
  // both reach the one callback through a shared pointer.
  auto shared = std::make_shared<Answered>(std::move(answered));
  submit(Step{
      name,
      [engine = engine_, command = std::move(command), source = std::move(source),
       shared](std::uint64_t taken) {
        auto result = engine->dispatch(command, source, kiv_core::Order{.taken = taken, .overtaking = false});
        if (*shared) (*shared)(std::move(result));
      },
      [shared](const kiv_core::CommandRefusal& refusal) {
        if (*shared) (*shared)(kiv_core::DispatchResult{kiv_core::DispatchResult::Refused{refusal}});
      },
  });
}

void CommandLane::overtake(kiv_core::Command command, kiv_core::CommandSource source, Answered answered) {
  const std::string by(kiv_core::command_name(command));
  std::vector<Step> cancelled;
  std::optional<kiv_core::DispatchResult> result;
  {
    // Held across the halt: a step the lane takes before it was taken before the halt was counted,
    // and so gives way; one taken after it was taken after the halt, and runs as asked.
    std::lock_guard lock(mutex_);
    // Read before the queue is thinned out, so a halt that meets only waiting steps counts as
    // overtaking too.
    const bool overtaking = busy_ || !waiting_.empty();
    // The split keeps the order: with NextSong, an edit's step and Play waiting, Stop leaves the
    // edit's step queued and cancels NextSong, then Play.
    std::deque<Step> kept;
    for (auto& step : waiting_) {
      if (step.cancelled)
        cancelled.push_back(std::move(step));
      else
        kept.push_back(std::move(step));
    }
    waiting_ = std::move(kept);
    result = engine_->dispatch(std::move(command), std::move(source),
                               kiv_core::Order{.taken = std::nullopt, .overtaking = overtaking});
  }
  // The refusals go out with the mutex released, so a callback may submit to the lane again
  // without locking it twice.
  for (auto& step : cancelled) step.cancelled(engine_->cancelled(step.name, by));
  if (answered) answered(std::move(*result));
}

void CommandLane::submit(Step step) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (thread_) {
      waiting_.push_back(std::move(step));
      ready_.notify_one();
      return;
    }
  }
  // Reached only when the lane has no thread. The step runs outside the mutex, on the caller's
  // thread, with the halt count read just before it.
  step.run(engine_->transport()->halts());
}

void CommandLane::run_steps() {
  for (;;) {
    Step step;
    std::uint64_t taken = 0;
    {
      std::unique_lock lock(mutex_);
      busy_ = false;
      ready_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
      if (closed_) return;
      step = std::move(waiting_.front());
      waiting_.pop_front();
      busy_ = true;
      // Read under the lane's lock, as a Stop or Panic counts its halt (see `overtake`).
      taken = engine_->transport()->halts();
    }
    // Nothing may escape the thread's body: a step that throws is logged, and the next one runs.
    try {
      step.run(taken);
    } catch (const std::exception& e) {
      log::error(kLaneTarget, "a transport step failed", {{"step", step.name}, {"error", e.what()}});
    } catch (...) {
      log::error(kLaneTarget, "a transport step failed",
                 {{"step", step.name}, {"error", "unknown exception"}});
    }
  }
}

std::expected<void, kiv_core::CommandRefusal> LaneCommandSink::dispatch(kiv_core::Command command,
                                                                        kiv_core::CommandSource source) {
  lane_->dispatch(std::move(command), std::move(source));
  return {};
}

}  // namespace kiv_playback
