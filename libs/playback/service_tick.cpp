// The supervision tick: the one place that polls the audio engine. Every 33 ms it turns what the
// engine observed into state changes and events: faults, a lost interface, a stopped output stream
// and its recovery, metronome beats, the play position, timeline cues, the practice-loop wrap and
// the end of a song.
#include <algorithm>
#include <cmath>
#include <string>

#include "playback/service.hpp"
#include "shared/log.hpp"

namespace kiv_playback {

namespace ev = kiv_events;
namespace log = kiv_shared::log;

void PlaybackService::tick() {
  auto transitions = lock_transitions();
  const auto status = audio_->status();
  Frames position = status.position;

  for (auto& fault : audio_->take_faults()) publish(ev::EngineFault{std::move(fault)});
  tick_outside_levels(status.outside);
  if (tick_lost_device() == Flow::End) return;
  if (tick_device_back(transitions) == Flow::End) return;
  if (audio_->take_stream_lost()) tick_start_recovery(position);
  if (tick_recovery(status, transitions) == Flow::End) return;
  tick_server_held(status);
  tick_outputs(status);
  tick_file_changes(status);

  const auto last_beat = announced_beat_.exchange(status.beats, std::memory_order_relaxed);
  if (status.beats != last_beat && status.beats != 0) {
    publish(ev::MetronomeBeat{status.beats, kiv_shared::saturating_u32(std::round(status.bpm))});
  }

  const auto now = view();
  drive_idle(now.context);
  const std::uint64_t jumps = jumps_.load(std::memory_order_relaxed);
  const bool jumped = jumps_seen_.exchange(jumps, std::memory_order_relaxed) != jumps;
  if (now.context != TransportContext::Playing) {
    // Play resumes where the play head stands now (paused, held after a restore, or moved by a
    // seek meanwhile): the first readings after it are measured against that place.
    last_position_.store(now.position.value, std::memory_order_relaxed);
    return;
  }
  // While playing the position only moves forward: a reading behind the last one (the timing of
  // the sound server's estimate, a change of speed) is shown as the last one, unless a seek, a stop
  // or a song change moved the play head meanwhile, or a practice loop wraps.
  const Frames last_reported{last_position_.load(std::memory_order_relaxed)};
  if (position < last_reported && !jumped && !practice_loop_for_current()) position = last_reported;

  with_machine([&](PlaybackStateMachine& m) { m.position = position; });
  if (now.song) {
    const auto reached = cues_.with([&](CueFollower& follower) {
      return follower.follow(*now.song, position, now.sample_rate, songs_.get(), cue_lead_.get());
    });
    for (const auto& cue : reached) publish(ev::TimelineCueReached{*now.song, cue});
  }
  const Frames last{last_position_.exchange(position.value, std::memory_order_relaxed)};
  if (tick_practice_loop(now, position, last) == Flow::End) return;
  if (status.finished) {
    tick_end_of_song(now, transitions);
    return;
  }
  if (now.song) publish(ev::PlaybackPositionChanged{*now.song, position, now.duration});
}

void PlaybackService::tick_file_changes(const kiv_core::EngineStatus& status) {
  // The song first: the engine drops what it had not handed out when it opens another.
  const auto song = loaded_.get();
  auto changes = audio_->take_file_changes();
  if (!song) return;
  for (auto& [role, change] : changes) {
    log::warn(kLogTarget, "a file of the song changed while it was open",
              {{"song", song->to_string()},
               {"role", kiv_shared::track_role_name(role)},
               {"file", change.file},
               {"change", kiv_shared::file_change_key(change.kind)}});
    publish(ev::TrackFileChanged{*song, role, std::string(kiv_shared::file_change_key(change.kind)),
                                 std::move(change.file), change.rate, change.at, change.lasts,
                                 change.song_lasts, std::move(change.error), change.playing});
  }
  // The length shown is what the song plays now.
  if (!status.duration) return;
  with_machine([&](PlaybackStateMachine& m) {
    if (m.current_song() == song && m.duration != *status.duration) m.duration = *status.duration;
  });
}

void PlaybackService::tick_outside_levels(const std::vector<kiv_core::OutsideLevel>& now) {
  if (now == outside_told_) return;
  // Told when an output is first turned down or its mute changes; a fader moving in the mixer is
  // not told at every step (the page reads the level again while one is down).
  for (const auto& level : now) {
    const auto before = std::find_if(outside_told_.begin(), outside_told_.end(),
                                     [&](const auto& l) { return l.output == level.output; });
    if (before != outside_told_.end() && before->muted == level.muted) continue;
    const std::string what =
        level.muted ? level.output + " muted in the system mixer"
                    : level.output + " turned down to " + std::to_string(std::lround(level.volume * 100.0f)) +
                          " % in the system mixer";
    log::warn(kLogTarget, "an output was turned down outside TESKA",
              {{"output", level.output}, {"muted", level.muted}, {"volume", static_cast<double>(level.volume)}});
    publish(ev::EngineFault{what});
  }
  for (const auto& level : outside_told_) {
    const bool still = std::any_of(now.begin(), now.end(), [&](const auto& l) { return l.output == level.output; });
    if (!still) log::info(kLogTarget, "an output plays at full level again", {{"output", level.output}});
  }
  outside_told_ = now;
}

PlaybackService::Flow PlaybackService::tick_lost_device() {
  auto lost = audio_->take_lost_device();
  if (!lost) return Flow::Continue;
  moved();
  jumps_.fetch_add(1, std::memory_order_relaxed);
  log::error(kLogTarget, "the audio interface went away", {{"device", lost->value}});
  publish(ev::AudioDeviceLost{*lost});
  if (device_.exchange(std::nullopt)) publish(ev::AudioDeviceChanged{std::nullopt});
  loaded_.set(std::nullopt);
  {
    // An unplugged interface is not reopened: a recovery pending for it would start the sound again
    // on whatever the engine opens next.
    std::lock_guard lock(recovery_mutex_);
    recovery_.reset();
  }
  (void)audio_->stop();
  with_machine([&](PlaybackStateMachine& m) {
    for (auto& event : m.stop()) publish(std::move(event));
  });
  return Flow::End;
}

PlaybackService::Flow PlaybackService::tick_device_back(std::unique_lock<std::mutex>& transitions) {
  const auto back = audio_->take_device_back();
  if (!back) return Flow::Continue;
  log::info(kLogTarget, "the audio interface is back", {{"device", back->value}});
  // A song opened since (the musician pressed Play) plays on whatever is listed.
  if (loaded_.get()) return Flow::Continue;
  const auto song = with_machine([](const PlaybackStateMachine& m) { return m.current_song(); });
  if (!song) return Flow::Continue;
  // As when an interface is plugged in while stopped: the song is open on it, so the next Play
  // sounds there at once, and opening it says which interface it plays on (no longer gone). Nothing
  // the musician does meanwhile is called off: this opens, it does not move the transport.
  if (auto opened = load_song(*song, transitions); !opened)
    log::warn(kLogTarget, "the song could not be opened on the interface that is back",
              {{"error", opened.error().text()}});
  return Flow::End;
}

void PlaybackService::tick_start_recovery(Frames engine_position) {
  const auto song = loaded_.get();
  if (!song) return;
  const auto now = view();
  Recovery recovery;
  recovery.song = *song;
  // An engine that lost its place reports 0; the machine still knows where the song was.
  recovery.position = engine_position.value != 0 ? engine_position : now.position;
  recovery.was_playing = now.context == TransportContext::Playing;
  recovery.next_attempt = clock_->now();
  const auto status = audio_->status();
  recovery.server_gone = status.server_lost;
  recovery.news = status.server_news;
  recovery.before = outputs_seen_;
  log::info(kLogTarget, "the output stream stopped; reopening it",
            {{"song", song->to_string()}, {"sound_server_gone", recovery.server_gone}});
  loaded_.set(std::nullopt);
  std::lock_guard lock(recovery_mutex_);
  recovery_ = recovery;
}

PlaybackService::Flow PlaybackService::tick_recovery(const kiv_core::EngineStatus& status,
                                                    std::unique_lock<std::mutex>& transitions) {
  std::optional<Recovery> pending;
  {
    std::lock_guard lock(recovery_mutex_);
    pending = recovery_;
  }
  if (!pending) return Flow::Continue;
  Recovery& rec = *pending;
  const auto back = [&] {
    log::info(kLogTarget, "the output stream is back", {{"song", rec.song.to_string()}});
    {
      std::lock_guard lock(recovery_mutex_);
      recovery_.reset();
    }
    // (A song that does not play is not heard: the server answers, and that is all there is to say.)
    if (rec.server_gone)
      tell_server(view().context == TransportContext::Playing ? SoundServer::Back : SoundServer::Answers);
    publish(ev::AudioStreamRecovered{});
  };
  // The song is open again: the outputs are back once they play again (at once, when they do).
  const auto reopened = [&] {
    {
      std::lock_guard lock(recovery_mutex_);
      // Panic or a lost interface cancelled the recovery meanwhile: leave it cancelled.
      if (!recovery_) return;
      recovery_->returned_by = clock_->now() + Recovery::kReturnWait;
    }
    if (outputs_returned(rec)) return back();
    log::info(kLogTarget, "the song is open again; waiting for its outputs to play",
              {{"song", rec.song.to_string()}});
  };
  if (rec.returned_by) {
    if (!outputs_returned(rec)) {
      if (clock_->now() < *rec.returned_by) return Flow::Continue;
      log::warn(kLogTarget, "not every output plays again where it played; the routing says why",
                {{"song", rec.song.to_string()}});
    }
    back();
    return Flow::Continue;
  }
  if (loaded_.get()) {
    // Another step (play, a selection) opened a song since: its outputs are what comes back.
    reopened();
    return Flow::Continue;
  }
  // While the sound server stays away the attempts are spaced; news of it (back, or an interface
  // listed) is tried on at once.
  if (clock_->now() < rec.next_attempt && status.server_news == rec.news) return Flow::End;
  rec.news = status.server_news;

  loaded_.set(std::nullopt);
  moved();
  bool superseded = false;
  TransportResult attempt = load_song(rec.song, transitions, &superseded);
  if (attempt && superseded) {
    // Another step (play, a selection, a panic) came while the song opened: it decides now.
    reopened();
    return Flow::End;
  }
  // The musician may have paused, stopped or chosen another song since the stream stopped: the
  // play head goes back and the sound starts again only while the transport still holds that song
  // in the state that asks for it.
  const auto now = view();
  const bool same_song = now.song == rec.song;
  const bool positioned = now.context == TransportContext::Playing || now.context == TransportContext::Paused;
  if (attempt && rec.position.value != 0 && same_song && positioned) attempt = seek(rec.position);
  bool cancelled = false;
  if (attempt) {
    std::lock_guard lock(recovery_mutex_);
    cancelled = !recovery_.has_value();
    const bool still_playing = with_machine([&](const PlaybackStateMachine& m) {
      return m.state == TransportContext::Playing && m.current_song() == rec.song;
    });
    if (!cancelled && rec.was_playing && still_playing) {
      if (auto played = audio_->play(); !played)
        attempt = std::unexpected(TransportError{TransportError::Audio{played.error().text()}});
    }
  }
  if (attempt) {
    reopened();
    return Flow::End;
  }

  log::debug(kLogTarget, "the output stream could not be reopened yet", {{"error", attempt.error().text()}});
  // A seek or play that failed after the song opened leaves it loaded; forget it, or the next tick
  // would take the loaded song for a reopening by another step and never start the sound.
  loaded_.set(std::nullopt);
  std::lock_guard lock(recovery_mutex_);
  // Panic or a lost interface cancelled the recovery meanwhile: leave it cancelled.
  if (!recovery_) return Flow::End;
  const bool announce = !rec.announced;
  rec.announced = true;
  // (The stream's failure may have come between this tick's look at the engine and its taking the
  // stopped stream.)
  rec.server_gone = rec.server_gone || audio_->status().server_lost;
  rec.failed_at(clock_->now());
  recovery_ = rec;
  if (announce) publish(ev::EngineFault{rec.server_gone ? Recovery::kServerGoneReason : Recovery::kInUseReason});
  return Flow::End;
}

void PlaybackService::tick_server_held(const kiv_core::EngineStatus& status) {
  if (status.server_held) {
    if (!server_held_ && loaded_.get())
      log::info(kLogTarget, "the sound server stands still; the outputs wait for it where their sound stopped");
    server_held_ = server_held_ || loaded_.get().has_value();
  }
  if (!server_held_) return;
  // The status bar says the server does not answer (it finds so a little after the outputs hold).
  if (status.server_silent) server_silence_told_ = true;
  if (status.server_held) return;
  // The outputs went meanwhile (a stop that could not reach them, another song): nothing to tell.
  if (!loaded_.get() || status.outputs.empty()) {
    server_held_ = server_silence_told_ = false;
    return;
  }
  const bool playing = view().context == TransportContext::Playing;
  if (playing && !std::all_of(status.outputs.begin(), status.outputs.end(), [](const auto& o) { return o.sounding; }))
    return;
  server_held_ = false;
  if (!std::exchange(server_silence_told_, false)) {
    // It stood still too briefly for the musician to have been told: nothing is told now either.
    log::info(kLogTarget, "the sound server answers again after standing still for a moment");
    return;
  }
  log::info(kLogTarget, playing ? "the sound server answers again; the song sounds on every output"
                                : "the sound server answers again");
  tell_server(playing ? SoundServer::Back : SoundServer::Answers);
  publish(ev::AudioStreamRecovered{});
}

void PlaybackService::tell_server(SoundServer word) {
  std::lock_guard lock(recovery_mutex_);
  server_told_ = ServerTold{word, clock_->now() + Recovery::kToldBack};
}

bool PlaybackService::outputs_returned(const Recovery& recovery) const {
  const auto status = audio_->status();
  if (status.outputs.empty()) return false;
  // While the song plays, each output has played song audio since it opened again.
  if (view().context == TransportContext::Playing &&
      !std::all_of(status.outputs.begin(), status.outputs.end(), [](const auto& o) { return o.sounding; }))
    return false;
  // Each plays where it played before, unless the routing is whole now (it may have found the
  // interfaces it names meanwhile).
  if (status.routing.empty()) return true;
  return std::all_of(recovery.before.begin(), recovery.before.end(), [&](const kiv_core::OpenOutput& was) {
    return std::any_of(status.outputs.begin(), status.outputs.end(),
                       [&](const kiv_core::OpenOutput& o) { return o.same_place(was); });
  });
}

void PlaybackService::tick_outputs(const kiv_core::EngineStatus& status) {
  {
    std::lock_guard lock(recovery_mutex_);
    if (recovery_) return;
  }
  const auto song = loaded_.get();
  if (status.outputs.empty() || !song) return;
  // The same song's outputs moved (the interfaces listed changed): the page looks again at where it
  // plays. (A song opened anew says so itself.)
  const bool moved =
      outputs_song_ == song && !outputs_seen_.empty() &&
      !std::equal(outputs_seen_.begin(), outputs_seen_.end(), status.outputs.begin(), status.outputs.end(),
                  [](const auto& a, const auto& b) { return a.same_place(b); });
  // (Copied only when something changed: the ticker runs often.)
  if (outputs_seen_ != status.outputs) outputs_seen_ = status.outputs;
  outputs_song_ = song;
  const AudioDeviceId& now = status.outputs.front().device;
  if (device_.get() == now) {
    if (moved) publish(ev::AudioDeviceChanged{now});
    return;
  }
  // (The status may be older than a song opened meanwhile: only the engine's own answer of now moves it.)
  const auto fresh = audio_->status();
  if (fresh.outputs.empty() || fresh.outputs.front().device != now) return;
  if (device_.exchange(now) == now) return;
  log::info(kLogTarget, "the song plays on another interface", {{"device", now.value}});
  publish(ev::AudioDeviceChanged{now});
}

PlaybackService::SoundServer PlaybackService::sound_server() const {
  bool pending = false;
  std::optional<ServerTold> told;
  {
    std::lock_guard lock(recovery_mutex_);
    pending = recovery_.has_value() && recovery_->server_gone;
    told = server_told_;
  }
  if (pending) return SoundServer::Reconnecting;
  if (told && clock_->now() < told->until) return told->word;
  return SoundServer::Connected;
}

PlaybackService::Flow PlaybackService::tick_practice_loop(const kiv_core::TransportSnapshot& now,
                                                          Frames position, Frames last) {
  const auto loop = practice_loop_for_current();
  if (!loop || !now.song || loop->song != *now.song) {
    wrap_pending_.store(false, std::memory_order_relaxed);
    return Flow::Continue;
  }
  if (engine_wraps_.load(std::memory_order_relaxed)) {
    // The engine moves the play head itself; a step back is its wrap.
    if (position < last) publish(ev::PracticeLoopWrapped{*now.song});
    return Flow::Continue;
  }
  if (position < loop->end) {
    wrap_pending_.store(false, std::memory_order_relaxed);
    return Flow::Continue;
  }
  if (wrap_pending_.exchange(true, std::memory_order_relaxed)) return Flow::End;
  if (auto sought = seek(loop->start); !sought) {
    log::error(kLogTarget, "the practice loop could not wrap; clearing it",
               {{"error", sought.error().text()}});
    wrap_pending_.store(false, std::memory_order_relaxed);
    clear_practice_loop();
    return Flow::Continue;
  }
  publish(ev::PracticeLoopWrapped{*now.song});
  with_machine([&](const PlaybackStateMachine& m) {
    publish(ev::PlaybackPositionChanged{*now.song, loop->start, m.duration});
  });
  return Flow::End;
}

void PlaybackService::tick_end_of_song(const kiv_core::TransportSnapshot& before,
                                       std::unique_lock<std::mutex>& transitions) {
  moved();
  jumps_.fetch_add(1, std::memory_order_relaxed);
  auto finished = with_machine([](PlaybackStateMachine& m) { return m.finish(); });
  const bool ended = !finished.empty();
  emit(std::move(finished));
  if (ended) {
    const bool on_stage = idle_.with([](const IdleSound& s) { return s.on_stage; });
    const bool last_line = before.index && *before.index + 1 >= before.length;
    const bool set_over = idle_state_.with([&](IdleState& s) {
      if (!last_line || !on_stage) return false;
      const bool changed = s.idle != IdleLoop::Over || s.under_way;
      s.idle = IdleLoop::Over;
      s.under_way = false;
      return changed;
    });
    if (set_over) {
      log_idle(IdleLoop::Over);
      publish(ev::IdleLoopChanged{IdleLoop::Over});
    }
    drive_idle(context());
  }
  // The engine's song has played out: open the selected line afresh, ready to play.
  loaded_.set(std::nullopt);
  const auto song = with_machine([](const PlaybackStateMachine& m) { return m.current_song(); });
  if (!song) return;
  if (auto loaded = load_song(*song, transitions); !loaded)
    log::debug(kLogTarget, "the next song could not be prepared yet", {{"error", loaded.error().text()}});
}

}  // namespace kiv_playback
