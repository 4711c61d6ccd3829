/*
 * Runs queued calls one at a time on a detached thread that starts with the first job. The queue
 * and the record of the running job sit in a State under one mutex, and the thread shares
 * ownership of it, so the MidiWorker object can go first. A caller waits on its own Slot instead;
 * one that gives up marks it abandoned, which makes the loop skip a job not yet begun and `submit`
 * refuse new ones behind a running one.
 */
#include "controllers/midi_worker.hpp"

#include <pthread.h>

#include <deque>
#include <thread>

#include "shared/log.hpp"

namespace kiv_controllers {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Whole seconds read as seconds, the rest stay in milliseconds: 3000 gives "3 s", 1500 gives "1500
// ms".
std::string midi_did_not_answer(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  const std::string within = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "the MIDI system did not answer within " + within;
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

struct MidiWorker::State {
  struct Job {
    std::shared_ptr<Slot> slot;  // none: a clean-up, run whatever happens
    std::function<void()> body;
    std::chrono::milliseconds bound;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  bool started = false;
  // The call running now: since when, and how long its caller waits for it.
  std::optional<Clock::time_point> running_since;
  std::chrono::milliseconds running_bound{0};
  std::thread::id thread;

  std::shared_ptr<Slot> running_slot;

  // Under the lock: the call running now has outlived its caller's wait.
  bool overrunning() const {
    if (!running_since) return false;
    // The caller's wait began when it queued the job, the run only later: with a bound of 2000 ms
    // and 1500 ms spent queued, the caller gives up about 500 ms into the run, and the job counts
    // as overrunning from then.
    if (running_slot && running_slot->abandoned.load()) return true;
    return running_bound.count() > 0 && Clock::now() - *running_since > running_bound;
  }

  static void loop(std::shared_ptr<State> self) {
    ::pthread_setname_np(::pthread_self(), "kiv-midi-sys");
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->wake.wait(lock, [&] { return self->stopping || !self->jobs.empty(); });
      if (self->jobs.empty()) return;  // stopping, nothing left to clean up
      Job job = std::move(self->jobs.front());
      self->jobs.pop_front();
      if (job.slot && job.slot->abandoned.load()) continue;  // its caller went on without it
      self->running_since = Clock::now();
      self->running_bound = job.bound;
      self->running_slot = job.slot;
      lock.unlock();
      try {
        job.body();
      } catch (...) {
        // A clean-up that throws has nothing to tell anyone.
      }
      // The lock is still released here: a captured object whose destructor calls `post` would
      // otherwise deadlock on the mutex.
      job.body = nullptr;  // what it held goes here, on the worker
      lock.lock();
      // Cleared before the slot is marked finished, so a caller that wakes and submits again is
      // not refused because of its own finished job.
      self->running_since.reset();
      self->running_bound = std::chrono::milliseconds(0);
      self->running_slot.reset();
      if (job.slot) {
        {
          std::lock_guard slot_lock(job.slot->mutex);
          job.slot->finished = true;
        }
        job.slot->done.notify_all();
      }
    }
  }

  // Under the lock.
  void start() {
    if (started) return;
    auto self = shared_from();
    std::thread t([self] {
      try {
        loop(self);
      } catch (...) {
      }
    });
    // Read before `detach`, after which the handle no longer names the thread.
    thread = t.get_id();
    t.detach();
    started = true;
  }

  std::weak_ptr<State> weak;
  std::shared_ptr<State> shared_from() { return weak.lock(); }
};

MidiWorker& MidiWorker::shared() {
  static MidiWorker* worker = new MidiWorker();
  return *worker;
}

MidiWorker::MidiWorker() : state_(std::make_shared<State>()) {
  state_->weak = state_;
}

MidiWorker::~MidiWorker() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

bool MidiWorker::submit(std::shared_ptr<Slot> slot, std::chrono::milliseconds bound, std::function<void()> body) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->overrunning()) return false;
    state_->start();
    state_->jobs.push_back(State::Job{std::move(slot), std::move(body), bound});
  }
  state_->wake.notify_all();
  return true;
}

bool MidiWorker::wait(Slot& slot, std::chrono::milliseconds bound) {
  std::unique_lock lock(slot.mutex);
  // The predicate also covers a job that finished before this wait began, whose notification
  // nobody heard.
  if (slot.done.wait_for(lock, bound, [&] { return slot.finished; })) return true;
  slot.abandoned.store(true);
  return false;
}

void MidiWorker::post(std::function<void()> call) {
  {
    std::lock_guard lock(state_->mutex);
    state_->start();
    // With no slot there is no caller to abandon it, so only the 2000 ms bound can make a slow
    // clean-up count as overrunning.
    state_->jobs.push_back(State::Job{nullptr, std::move(call), kMidiAnswerBound});
  }
  state_->wake.notify_all();
}

bool MidiWorker::settle(std::chrono::milliseconds bound) {
  {
    // The block ends before `on_worker` and `run`, which lock the same non-recursive mutex.
    std::lock_guard lock(state_->mutex);
    if (!state_->started) return true;
  }
  if (on_worker()) return true;
  // The jobs run in their order: once this one has, everything queued before it has too.
  return run<bool>(bound, [] { return true; }).has_value();
}

bool MidiWorker::stuck() const {
  std::lock_guard lock(state_->mutex);
  return state_->overrunning();
}

bool MidiWorker::on_worker() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && state_->thread == std::this_thread::get_id();
}

}  // namespace kiv_controllers
