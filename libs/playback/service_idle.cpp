// The idle sound between songs, the idle loop that governs it, and panic.
#include <cmath>
#include <utility>

#include "playback/service.hpp"
#include "shared/log.hpp"

namespace kiv_playback {

namespace ev = kiv_events;
namespace log = kiv_shared::log;

namespace {

// A level change smaller than one step of a float's mantissa near 1 is no change.
constexpr float kLevelTolerance = 1.1920929e-7f;

}  // namespace

void PlaybackService::log_idle(IdleLoop idle) {
  log::info(kLogTarget, "the idle loop", {{"idle", kiv_shared::idle_loop_text(idle)}});
}

void PlaybackService::drive_idle(TransportContext context) {
  if (context == TransportContext::Playing) {
    const bool on_stage = idle_.with([](const IdleSound& s) { return s.on_stage; });
    const bool announce = idle_state_.with([&](IdleState& s) {
      const auto old_idle = s.idle;
      const bool old_under_way = s.under_way;
      s.idle = IdleLoop::Down;
      if (on_stage) s.under_way = true;
      return old_idle != IdleLoop::Down || (on_stage && !old_under_way);
    });
    if (announce) {
      log_idle(IdleLoop::Down);
      publish(ev::IdleLoopChanged{IdleLoop::Down});
    }
  }
  const auto [file, level] = idle_.with([](const IdleSound& s) { return std::pair{s.file, s.level}; });
  const auto loop = idle_state_.with([](const IdleState& s) { return s.idle; });
  const bool wanted = (context == TransportContext::Idle || context == TransportContext::Finished) &&
                      file.has_value() && loop != IdleLoop::Down;

  std::lock_guard told_lock(idle_told_mutex_);
  const bool sound_changed =
      !idle_told_ || idle_told_->file != file || std::fabs(idle_told_->level - level) > kLevelTolerance;
  if (sound_changed) audio_->set_idle_sound(file, level);
  if (sound_changed || idle_told_->wanted != wanted) {
    log::debug(kLogTarget, "the idle sound", {{"wanted", wanted}});
    audio_->set_idle_wanted(wanted);
  }
  idle_told_ = IdleTold{file, level, wanted};
}

void PlaybackService::set_idle_sound(IdleSound sound) {
  idle_.set(std::move(sound));
  drive_idle(context());
}

void PlaybackService::set_idle_loop(IdleLoop idle) {
  const bool announce = idle_state_.with([&](IdleState& s) {
    const auto old_idle = s.idle;
    const bool old_under_way = s.under_way;
    s.idle = idle;
    if (idle == IdleLoop::Ready) s.under_way = false;
    return idle != old_idle || (idle == IdleLoop::Ready && old_under_way);
  });
  if (announce) {
    log_idle(idle);
    publish(ev::IdleLoopChanged{idle});
  }
  drive_idle(context());
}

TransportResult PlaybackService::panic() {
  // A pending stream recovery is cancelled first, so it cannot start the sound again behind the
  // panic (see `recovery_mutex_`).
  {
    std::lock_guard lock(recovery_mutex_);
    recovery_.reset();
  }
  {
    // Under the start mutex: a play or play from in flight either has started the sound already
    // (and is halted here) or sees this panic and starts nothing.
    std::lock_guard start(start_mutex_);
    halts_.fetch_add(1, std::memory_order_relaxed);
    jumps_.fetch_add(1, std::memory_order_relaxed);
    audio_->halt();
  }
  const bool was_up =
      idle_state_.with([](IdleState& s) { return std::exchange(s.idle, IdleLoop::Down) != IdleLoop::Down; });
  if (was_up) {
    log_idle(IdleLoop::Down);
    publish(ev::IdleLoopChanged{IdleLoop::Down});
  }
  {
    // Held across the call, as in `drive_idle`, so what was told always matches the engine.
    std::lock_guard told_lock(idle_told_mutex_);
    audio_->set_idle_wanted(false);
    if (idle_told_) idle_told_->wanted = false;
  }
  auto stopped = with_machine([](PlaybackStateMachine& m) { return m.stop(); });
  emit(std::move(stopped));
  return {};
}

}  // namespace kiv_playback
