// The service frame (construction, set-up, reads, publishing) and the steps that start and stop
// sound: play, pause, stop, restart, seek and play from.
#include "playback/service.hpp"

#include <sstream>

#include "core/null_audio_engine.hpp"

namespace kiv_playback {

namespace ev = kiv_events;
using kiv_core::TransportSnapshot;

namespace {

TransportError audio_error(const kiv_core::EngineError& error) {
  return TransportError{TransportError::Audio{error.text()}};
}

// Seeks never pass the end of a song whose length is known.
Frames clamp_to_duration(Frames target, Frames duration) {
  // A duration of 0 means the length is unknown, and the target passes unchanged. With a duration
  // of 1000, a target of 1200 becomes 1000; with a duration of 0 it stays 1200.
  return duration.value != 0 && duration < target ? duration : target;
}

}  // namespace

// The null engine and the steady clock stand in until real ones are set, so `audio_` and `clock_`
// can be used without a null check. The setters keep that rule by ignoring a null argument.
PlaybackService::PlaybackService(kiv_events::EventBus events, SelectionPolicy policy)
    : events_(std::move(events)),
      audio_(std::make_shared<kiv_core::NullAudioEngine>()),
      clock_(std::make_shared<SteadyClock>()),
      machine_(policy) {}

void PlaybackService::attach_sources(std::shared_ptr<kiv_core::SetlistSource> setlists,
                                     std::shared_ptr<kiv_core::SongSource> songs) {
  // The sources, engine, lead and clock are assigned without a lock, so they must be set before
  // other threads use the service.
  setlists_ = std::move(setlists);
  songs_ = std::move(songs);
}

void PlaybackService::set_audio_engine(std::shared_ptr<kiv_core::AudioEngine> audio) {
  if (audio) audio_ = std::move(audio);
}

void PlaybackService::set_cue_lead(std::shared_ptr<const kiv_core::CueLead> lead) {
  // Unlike the engine and the clock, the lead may be null; the cue follower then takes every lead
  // as zero.
  cue_lead_ = std::move(lead);
}

void PlaybackService::set_clock(std::shared_ptr<const Clock> clock) {
  if (clock) clock_ = std::move(clock);
}

std::string PlaybackService::debug_form() const {
  std::ostringstream out;
  const auto device_text = [](const std::optional<AudioDeviceId>& d) {
    return d ? '"' + d->value + '"' : "none";
  };
  const auto loaded = loaded_.get();
  const auto idle = idle_state_.get();
  bool recovering = false;
  {
    // Held only to copy the flag, and released before the machine's mutex is taken below, so the
    // two are not nested here.
    std::lock_guard lock(recovery_mutex_);
    recovering = recovery_.has_value();
  }
  out << "PlaybackService { machine: " << with_machine([](const auto& m) { return m.debug_form(); })
      << ", setlists: " << (setlists_ ? setlists_->debug_name() : "none")
      << ", songs: " << (songs_ ? songs_->debug_name() : "none") << ", audio: " << audio_->debug_form()
      << ", loaded: " << (loaded ? loaded->to_string() : "none") << ", device: " << device_text(device_.get())
      << ", preferred: " << device_text(preferred_.get()) << ", volume: " << volume_.get()
      << ", rate: " << rate_.get() << ", guitar_removal: " << guitar_removal_.get()
      << ", cue_lead: " << (cue_lead_ ? cue_lead_->debug_form() : "none")
      << ", separated_parts_allowed: " << (separated_parts_allowed_.load() ? "true" : "false")
      << ", recovery: " << (recovering ? "pending" : "none")
      << ", idle: " << kiv_shared::idle_loop_key(idle.idle)
      << ", under_way: " << (idle.under_way ? "true" : "false") << " }";
  return out.str();
}

TransportSnapshot PlaybackService::view() const {
  return with_machine([](const PlaybackStateMachine& m) { return m.view(); });
}

TransportSnapshot PlaybackService::snapshot() const {
  // The machine's fields come from one moment, under its mutex. The levels and the idle state are
  // read one by one afterwards, so a change made in between can show in one and not in another.
  TransportSnapshot snap = view();
  snap.volume = volume_.get();
  snap.track_volumes = track_volumes_.get();
  snap.rate = rate_.get();
  snap.guitar_removal = guitar_removal_.get();
  snap.stem_removal = stem_removal_.get();
  snap.stem_solo = stem_solo_.get();
  snap.metronome = metronome_.get();
  const auto idle = idle_state_.get();
  snap.idle = idle.idle;
  snap.under_way = idle.under_way;
  return snap;
}

TransportContext PlaybackService::context() const {
  return with_machine([](const PlaybackStateMachine& m) { return m.state; });
}

std::optional<SongId> PlaybackService::next_in_queue() const {
  return with_machine([](const PlaybackStateMachine& m) { return m.next_in_queue(); });
}

std::optional<AudioDeviceId> PlaybackService::device() const {
  return device_.get();
}

std::optional<AudioDeviceId> PlaybackService::preferred_device() const {
  return preferred_.get();
}

// Publishes in the order the machine answered. Call it only after `with_machine` has returned, so
// that nothing is published under the machine's mutex.
void PlaybackService::emit(Events events) const {
  for (auto& event : events) events_.publish(std::move(event));
}

void PlaybackService::publish(kiv_events::Event event) const {
  events_.publish(std::move(event));
}

TransportResult PlaybackService::machine_play() {
  // The step's result leaves the mutex by value: a refusal goes back to the caller with nothing
  // published, and success publishes what the machine answered.
  auto step = with_machine([](PlaybackStateMachine& m) { return m.play(); });
  if (!step) return std::unexpected(step.error());
  emit(std::move(*step));
  return {};
}

TransportResult PlaybackService::machine_play_from(Frames from) {
  auto step = with_machine([&](PlaybackStateMachine& m) { return m.play_from(from); });
  if (!step) return std::unexpected(step.error());
  emit(std::move(*step));
  return {};
}

// Sends the stored stem settings to the engine again. `restart` calls it between stopping and
// playing, so the settings are in place before the sound starts. The solo list holds only the
// stems that are soloed, hence the constant true.
void PlaybackService::reapply_stems() {
  for (const auto& [stem, amount] : stem_removal_.get()) audio_->set_stem_removal(stem, amount);
  for (const auto stem : stem_solo_.get()) audio_->set_stem_solo(stem, true);
}

std::uint64_t PlaybackService::halts() const {
  // A relaxed read orders nothing by itself. The steps that start sound compare the count again
  // under `start_mutex_` just before they start it.
  return halts_.load(std::memory_order_relaxed);
}

TransportResult PlaybackService::play() {
  // A stop or panic from here on wins: this play then starts nothing.
  return play_taken(halts());
}

TransportResult PlaybackService::play_taken(std::uint64_t taken) {
  auto transitions = lock_transitions();
  // Overtaken before it began: the stop stands, and no song is opened for nothing.
  if (halts() != taken) return {};
  const auto [song, state] = with_machine([](const PlaybackStateMachine& m) {
    return std::pair{m.current_song(), m.state};
  });
  if (!song) return std::unexpected(TransportError{TransportError::NoSongSelected{}});
  // A play while playing succeeds and touches nothing, so the song is neither loaded again nor
  // started over.
  if (state == TransportContext::Playing) return {};
  moved();
  bool superseded = false;
  // The lock itself is handed over, and other steps can come in while the song opens. The song and
  // state read above may then be out of date, and `superseded` tells whether to go on.
  if (auto loaded = load_song(*song, transitions, &superseded); !loaded) return loaded;
  // Another step came while the song opened (a stop, another song): it stands.
  if (superseded) return {};
  {
    std::lock_guard start(start_mutex_);
    // The first comparison was made before the song opened, which can take long. If this play was
    // taken at count 4 and a stop during the opening made it 5, it ends here without sound and
    // without an error.
    if (halts() != taken) return {};
    // The engine starts before the machine moves, so an engine that fails leaves the state as it
    // was and no SongStarted or PlaybackResumed goes out.
    if (auto played = audio_->play(); !played) return std::unexpected(audio_error(played.error()));
    if (auto stepped = machine_play(); !stepped) {
      // The selection went away while the engine started: silence it again.
      (void)audio_->pause();
      return stepped;
    }
  }
  drive_idle(TransportContext::Playing);
  return {};
}

TransportResult PlaybackService::pause() {
  auto transitions = lock_transitions();
  moved();
  // The play head stops where the sound is heard now, not where the last tick saw it (up to a tick
  // earlier); a reading behind the tick's is the estimate's wobble, and the tick's stands.
  const Frames heard = audio_->status().position;
  auto step = with_machine([&](PlaybackStateMachine& m) -> Step {
    const auto song = m.current_song();
    if (!song) return std::unexpected(TransportError{TransportError::NoSongSelected{}});
    if (m.state != TransportContext::Playing)
      return std::unexpected(TransportError{TransportError::InvalidInState{"pause", m.state}});
    m.state = TransportContext::Paused;
    // With the last tick at 48000, a heard position of 48700 pauses at 48700, while 47900 leaves
    // 48000. A reading past a known end is limited to the duration.
    if (heard > m.position) m.position = clamp_to_duration(heard, m.duration);
    return Events{ev::PlaybackPaused{*song, m.position}};
  });
  if (!step) return std::unexpected(step.error());
  emit(std::move(*step));
  // The machine is already paused and the event published by now, so an engine error here reports
  // the failure without taking the pause back.
  if (auto paused = audio_->pause(); !paused) return std::unexpected(audio_error(paused.error()));
  return {};
}

TransportResult PlaybackService::stop() {
  auto transitions = lock_transitions();
  // Counted under `transitions_`, which every step that starts the sound holds while it starts it.
  halts_.fetch_add(1, std::memory_order_relaxed);
  moved();
  jumps_.fetch_add(1, std::memory_order_relaxed);
  // The machine goes idle before the engine is asked, so the transport reads as stopped even when
  // the engine answers with an error.
  auto events = with_machine([](PlaybackStateMachine& m) { return m.stop(); });
  emit(std::move(events));
  if (auto stopped = audio_->stop(); !stopped) return std::unexpected(audio_error(stopped.error()));
  return {};
}

TransportResult PlaybackService::restart() {
  // Read before waiting for the lock, so a stop or panic that arrives during the wait also keeps
  // this restart from starting sound.
  const std::uint64_t taken = halts();
  auto transitions = lock_transitions();
  moved();
  jumps_.fetch_add(1, std::memory_order_relaxed);
  // Remembered because the lambda below turns a paused or finished song idle. Only a song that was
  // playing sounds again; any other is left silent at 0.
  const auto old = context();
  if (auto stopped = audio_->stop(); !stopped) return std::unexpected(audio_error(stopped.error()));
  auto step = with_machine([](PlaybackStateMachine& m) -> Step {
    const auto song = m.current_song();
    if (!song) return std::unexpected(TransportError{TransportError::NoSongSelected{}});
    m.position = Frames{};
    if (m.state == TransportContext::Playing) return Events{ev::SongStarted{*song}};
    m.state = TransportContext::Idle;
    return Events{};
  });
  if (!step) return std::unexpected(step.error());
  emit(std::move(*step));
  reapply_stems();
  if (old == TransportContext::Playing) {
    // A panic meanwhile has stopped the machine and the sound: the restart leaves both so.
    std::lock_guard start(start_mutex_);
    if (halts() != taken) return {};
    if (auto played = audio_->play(); !played) return std::unexpected(audio_error(played.error()));
  }
  return {};
}

TransportResult PlaybackService::seek(Frames position) {
  // Counted before the engine is asked, so a seek that then fails has still been counted.
  jumps_.fetch_add(1, std::memory_order_relaxed);
  // One reading supplies both the song and the duration, so the limit and the published event
  // agree with each other.
  const auto before = view();
  const Frames target = clamp_to_duration(position, before.duration);
  // The engine moves first; if it refuses, the machine's position stays and no event goes out.
  if (auto moved = audio_->seek(target); !moved) return std::unexpected(audio_error(moved.error()));
  with_machine([&](PlaybackStateMachine& m) { m.position = target; });
  if (before.song) publish(ev::PlaybackPositionChanged{*before.song, target, before.duration});
  return {};
}

TransportResult PlaybackService::play_from(SongId song, Frames position,
                                           std::optional<std::uint64_t> taken_at) {
  // A stop or panic from here on (or from when the play was taken) wins: this play then starts
  // nothing.
  const std::uint64_t taken = taken_at.value_or(halts());
  auto transitions = lock_transitions();
  if (halts() != taken) return {};
  const auto current = with_machine([](const PlaybackStateMachine& m) { return m.current_song(); });
  if (!current) return std::unexpected(TransportError{TransportError::NoSongSelected{}});
  // The selection may have changed since the caller chose the song, so a mismatch is refused
  // rather than playing from that position in another song.
  if (*current != song) return std::unexpected(TransportError{TransportError::SongNotInSetlist{song}});
  moved();
  jumps_.fetch_add(1, std::memory_order_relaxed);
  bool superseded = false;
  if (auto loaded = load_song(song, transitions, &superseded); !loaded) return loaded;
  if (superseded) return {};
  // Read again after loading, because the duration that limits the target is known only once the
  // song is open.
  const auto loaded_view = view();
  const Frames target = clamp_to_duration(position, loaded_view.duration);
  const bool was_playing = loaded_view.context == TransportContext::Playing;
  {
    std::lock_guard start(start_mutex_);
    if (halts() != taken) return {};
    // The seek comes before the play, so nothing sounds from the old position. If the song is
    // already playing, the seek alone moves it and no second play is sent.
    if (auto moved_to = audio_->seek(target); !moved_to)
      return std::unexpected(audio_error(moved_to.error()));
    if (!was_playing) {
      if (auto played = audio_->play(); !played) return std::unexpected(audio_error(played.error()));
    }
    if (auto stepped = machine_play_from(target); !stepped) {
      // Silences the engine only if this step started it; sound that was already running is left
      // as it was.
      if (!was_playing) (void)audio_->pause();
      return stepped;
    }
  }
  drive_idle(TransportContext::Playing);
  // Published after the machine has moved. For a song that was already playing it is the only
  // event this step itself publishes for the jump, as `machine_play_from` then answers none.
  publish(ev::PlaybackPositionChanged{song, target, loaded_view.duration});
  return {};
}

TransportResult PlaybackService::hold_at(Frames position) {
  auto transitions = lock_transitions();
  const auto [song, state] = with_machine([](const PlaybackStateMachine& m) {
    return std::pair{m.current_song(), m.state};
  });
  if (!song) return std::unexpected(TransportError{TransportError::NoSongSelected{}});
  if (state == TransportContext::Playing)
    return std::unexpected(TransportError{TransportError::InvalidInState{"hold_at", state}});
  // The engine must hold the song at the position, or a later Play would resume elsewhere.
  moved();
  jumps_.fetch_add(1, std::memory_order_relaxed);
  bool superseded = false;
  if (auto loaded = load_song(*song, transitions, &superseded); !loaded) return loaded;
  // Another step came while the song opened (a play, a stop, another song): it stands.
  if (superseded) return {};
  // The view is read after loading, so the limit uses the length of the song that is now open.
  const Frames target = clamp_to_duration(position, view().duration);
  if (auto moved = audio_->seek(target); !moved) return std::unexpected(audio_error(moved.error()));
  auto step = with_machine([&](PlaybackStateMachine& m) -> Step {
    const auto current = m.current_song();
    if (!current) return std::unexpected(TransportError{TransportError::NoSongSelected{}});
    m.position = target;
    // Paused rather than Idle is what keeps the position: the machine's `play` resumes from it
    // after a pause, but goes back to 0 from Idle.
    m.state = TransportContext::Paused;
    return Events{ev::PlaybackPaused{*current, target}};
  });
  if (!step) return std::unexpected(step.error());
  emit(std::move(*step));
  return {};
}

}  // namespace kiv_playback
