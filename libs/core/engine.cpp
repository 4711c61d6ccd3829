/*
 * Takes commands, refuses those that do not fit the transport's state, and carries out the rest
 * through the transport, the device sink or the lockdown. Refusals and failures are both logged
 * and published on the event bus as well as returned. Panic, Show Mode and the idle loop combine
 * several steps whose order matters. The feature registry and the idle sound each have their own
 * mutex, and the idle sound is sent to the transport again whenever it or Show Mode changes.
 */
#include "core/engine.hpp"

#include <cfloat>
#include <cmath>
#include <string>

#include "shared/log.hpp"
#include "shared/overloaded.hpp"

namespace kiv_core {

namespace log = kiv_shared::log;
namespace ev = kiv_events;

namespace {

constexpr std::string_view kTarget = "kiv_core::engine";

using kiv_shared::Overloaded;

// The commands that make no sense in the transport's state. No other command is ever refused here,
// and none consults Show Mode: Show Mode blocks edits, never commands.
bool forbidden(const Command& command, TransportContext context, const Order& order) {
  // The generic lambda at the end catches every command without a case of its own, so a newly
  // added command is allowed in all states until a case is written for it.
  return std::visit(Overloaded{
                        [&](const Pause&) { return context != TransportContext::Playing; },
                        [&](const Stop&) { return context == TransportContext::Idle && !order.overtaking; },
                        [&](const SelectSetlist&) { return context == TransportContext::Playing; },
                        [&](const ReloadAudio&) { return context == TransportContext::Playing; },
                        [&](const ExitShowMode&) { return context == TransportContext::Playing; },
                        [](const auto&) { return false; },
                    },
                    command);
}

}  // namespace

Engine::Engine(ev::EventBus events, std::shared_ptr<Transport> transport, std::shared_ptr<Lockdown> lockdown,
               FeatureRegistry features)
    : events_(std::move(events)),
      transport_(std::move(transport)),
      lockdown_(std::move(lockdown)),
      features_(std::move(features)) {}

// Returns a copy made under the lock, so the caller can read it while another thread calls
// set_feature.
FeatureRegistry Engine::features() const {
  std::lock_guard lock(features_mutex_);
  return features_;
}

// Answers whether the status changed. Comparing and storing happen under one lock, so of two
// callers setting the same new status only one gets true.
bool Engine::set_feature(Feature feature, FeatureStatus status) {
  std::lock_guard lock(features_mutex_);
  if (features_.get(feature) == status) return false;
  features_.set(feature, std::move(status));
  return true;
}

DispatchResult Engine::dispatch(Command command, CommandSource source, Order order) {
  const auto name = command_name(command);
  // Read once, so the check, the refusal text and the log line all speak of the same state.
  const auto context = transport_->context();
  if (forbidden(command, context, order)) {
    CommandRefusal refusal{CommandRefusal::NotAvailableWhile{std::string(name), context}};
    refuse(name, refusal.text());
    return {DispatchResult::Refused{std::move(refusal)}};
  }
  log::debug(kTarget, "dispatching",
             {{"command", name},
              {"source", source.name()},
              log::Field::display("context", kiv_shared::transport_context_text(context))});
  // Refused above means the transport was never asked; Failed below means the command was tried
  // and returned an error. Both are announced through refuse.
  auto done = carry_out(command, order);
  if (!done) {
    refuse(name, done.error().text());
    return {DispatchResult::Failed{std::move(done.error())}};
  }
  return {DispatchResult::Accepted{}};
}

// Announces a command given up in favour of another the same way as a refusal, and hands the
// refusal back for the caller to return.
CommandRefusal Engine::cancelled(std::string_view command, std::string_view by) {
  CommandRefusal refusal{CommandRefusal::Cancelled{std::string(command), std::string(by)}};
  refuse(command, refusal.text());
  return refusal;
}

TransportResult Engine::carry_out(const Command& command, const Order& order) {
  auto& t = *transport_;
  // There is no catch-all here, unlike in forbidden: a new command does not compile until it has a
  // case. All lambdas must return the same type, so those ending in an empty result spell out
  // TransportResult.
  return std::visit(
      Overloaded{
          [&](const Play&) { return order.taken ? t.play_taken(*order.taken) : t.play(); },
          [&](const Pause&) { return t.pause(); },
          [&](const Stop&) { return t.stop(); },
          [&](const Restart&) { return t.restart(); },
          [&](const PreviousSong&) { return t.previous_song(); },
          [&](const NextSong&) { return t.next_song(); },
          [&](const SelectSong& c) { return t.select_song(c.song_id); },
          [&](const SelectSongAt& c) { return t.select_song_at(c.index); },
          [&](const SelectSetlist& c) { return t.select_setlist(c.setlist_id); },
          // Two transport calls: two toggles at the same moment can read the same value.
          [&](const ToggleClick&) {
            return t.set_track_enabled(TrackRole::Click, !t.track_enabled(TrackRole::Click));
          },
          [&](const ToggleGuide&) {
            return t.set_track_enabled(TrackRole::Guide, !t.track_enabled(TrackRole::Guide));
          },
          [&](const SetVolume& c) { return t.set_volume(c.level); },
          [&](const SetTrackVolume& c) { return t.set_track_volume(c.role, c.level); },
          [&](const SendDeviceSignal& c) -> TransportResult {
            // Without a sink the command ends as Failed, not Refused, because forbidden let it
            // through.
            if (!device_sink_)
              return std::unexpected(TransportError{TransportError::NotInBuild{"SendDeviceSignal"}});
            // Accepted whatever becomes of the signal: its outcome arrives later on the bus.
            device_sink_->send_signal(c.device_id, c.signal_id);
            return {};
          },
          [&](const NextDeviceSignal& c) -> TransportResult {
            if (!device_sink_)
              return std::unexpected(TransportError{TransportError::NotInBuild{"NextDeviceSignal"}});
            device_sink_->send_next_signal(c.device_id);
            return {};
          },
          [&](const Panic&) { return panic(); },
          [&](const ReloadAudio&) { return t.reload_audio(); },
          [&](const EnterShowMode&) -> TransportResult {
            set_show_mode(true);
            return {};
          },
          [&](const ExitShowMode&) -> TransportResult {
            set_show_mode(false);
            return {};
          },
      },
      command);
}

void Engine::refuse(std::string_view command, const std::string& reason) {
  log::warn(kTarget, "command refused", {{"command", command}, log::Field::display("reason", reason)});
  events_.publish(ev::CommandRejected{std::string(command), reason});
}

// The transport is stopped first, then the MIDI reset is run or handed over, then PanicTriggered
// is published, even if the stop failed. Only the transport's result is returned.
TransportResult Engine::panic() {
  log::info(kTarget, "panic requested");
  auto stopped = transport_->panic();
  // The MIDI reset runs whatever the transport answered, and its failure never changes the answer.
  if (panic_sink_) {
    // Captures copies of the sink and the bus instead of this, so the runner may call it after
    // panic has returned without touching the engine's members.
    auto reset = [sink = panic_sink_, events = events_] {
      if (auto sent = sink->send_panic(); !sent) {
        log::warn(kTarget, "MIDI reset failed during panic", {log::Field::display("reason", sent.error())});
        events.publish(ev::EngineFault{"MIDI reset failed: " + sent.error()});
      }
    };
    // With no runner set, the reset runs on the calling thread and finishes before PanicTriggered
    // goes out.
    if (run_reset_)
      run_reset_(std::move(reset));
    else
      reset();
  }
  events_.publish(ev::PanicTriggered{});
  return stopped;
}

void Engine::set_show_mode(bool on) {
  // Only the swap that changes the value goes on, so two simultaneous switches announce once.
  if (lockdown_->swap(on) == on) return;
  // The idle sound carries the on_stage flag, so it must be sent again when the lock flips. Doing
  // it before the event means listeners find the transport already updated.
  push_idle_sound();
  log::info(kTarget, "show mode changed", {{"show_mode", on}});
  if (on)
    events_.publish(ev::ShowModeEntered{});
  else
    events_.publish(ev::ShowModeExited{});
}

void Engine::set_idle_sound(std::optional<std::filesystem::path> file, float level) {
  {
    std::lock_guard lock(idle_mutex_);
    // Paths compare component by component. The level passed in is compared with the stored,
    // clamped one.
    const bool same_file = file == idle_file_;
    // An unchanged file and level stop here, so the transport is not sent the same sound twice. A
    // level moving from 0.5 to 0.51 goes on.
    if (same_file && std::fabs(level - idle_level_) < FLT_EPSILON) return;
    idle_file_ = std::move(file);
    idle_level_ = kiv_shared::clamp_level(level);
  }
  // push_idle_sound takes idle_mutex_ itself, so the block above has to release it first.
  push_idle_sound();
}

// Copies the file and level together under the lock, then calls the transport with the lock
// released.
void Engine::push_idle_sound() {
  IdleSound sound;
  {
    std::lock_guard lock(idle_mutex_);
    sound.file = idle_file_;
    sound.level = idle_level_;
  }
  sound.on_stage = lockdown_->is_locked();
  transport_->set_idle_sound(std::move(sound));
}

IdleLoop Engine::set_idle(bool up) {
  if (!up) {
    transport_->set_idle_loop(IdleLoop::Down);
    log::info(kTarget, "the idle loop was taken down");
    return IdleLoop::Down;
  }
  // One snapshot supplies the state, context and index for all the choices below, so they agree
  // with each other.
  const auto snapshot = transport_->snapshot();
  const auto idle = snapshot.idle_state().press(snapshot.context, snapshot.index);
  if (idle == IdleLoop::Held) {
    // Calls panic directly rather than through dispatch, so a failed stop is only logged here and
    // publishes no CommandRejected. The loop is still put up.
    if (auto stopped = panic(); !stopped)
      log::warn(kTarget, "the show could not be stopped cleanly for the idle loop",
                {log::Field::display("error", stopped.error().text())});
  } else {
    TransportResult cued;
    // Index 3 selects song 0; index 0 while playing only stops; index 0 when idle, or no index at
    // all, calls nothing and leaves cued a success.
    if (snapshot.index && *snapshot.index != 0)
      cued = transport_->select_song_at(0);
    else if (snapshot.index && snapshot.context != TransportContext::Idle)
      cued = transport_->stop();
    if (!cued)
      log::warn(kTarget, "the first song could not be cued for the show",
                {log::Field::display("error", cued.error().text())});
  }
  // Comes last, after the stop or the cue has been tried, and happens even if that failed.
  transport_->set_idle_loop(idle);
  log::info(kTarget, "the idle loop was put up",
            {log::Field::display("idle", kiv_shared::idle_loop_text(idle))});
  return idle;
}

// Asking for the current mode succeeds without a command or an event. A real change goes through
// dispatch, so leaving Show Mode while playing is refused and announced like any other command.
std::expected<void, CommandRefusal> Engine::set_mode(bool show) {
  if (lockdown_->is_locked() == show) return {};
  auto result = dispatch(show ? Command{EnterShowMode{}} : Command{ExitShowMode{}}, CommandSource::ui());
  return to_command_result(result);
}

// Passes no Order, so the default of Engine::dispatch applies, and reduces the outcome to success
// or a CommandRefusal.
std::expected<void, CommandRefusal> EngineCommandSink::dispatch(Command command, CommandSource source) {
  return to_command_result(engine_->dispatch(std::move(command), std::move(source)));
}

}  // namespace kiv_core
