// Levels (master, per role, the click and guide switches) and the practice settings. Each setter
// stores its value, then tells the engine and publishes, with no lock held.
#include "playback/service.hpp"
#include "shared/log.hpp"

namespace kiv_playback {

namespace ev = kiv_events;
namespace log = kiv_shared::log;

// The click and guide switches live in the machine, so they are written under its mutex. A refusal
// is carried out of the lambda as a value, which lets the event and the engine call wait until
// that mutex is released.
TransportResult PlaybackService::set_track_enabled(TrackRole role, bool on) {
  auto refused = with_machine([&](PlaybackStateMachine& m) -> std::optional<TransportError> {
    switch (role) {
      case TrackRole::Backing:
        // Backing has no switch. It is refused whether `on` is true or false, before anything is
        // stored, published or sent to the engine.
        return TransportError{TransportError::InvalidInState{"set_track_enabled", m.state}};
      case TrackRole::Click:
        m.click_enabled = on;
        break;
      case TrackRole::Guide:
        m.guide_enabled = on;
        break;
    }
    return std::nullopt;
  });
  if (refused) return std::unexpected(std::move(*refused));
  publish(ev::TrackEnabledChanged{role, on});
  audio_->set_track_enabled(role, on);
  return {};
}

bool PlaybackService::track_enabled(TrackRole role) const {
  return with_machine([&](const PlaybackStateMachine& m) {
    switch (role) {
      case TrackRole::Click:
        return m.click_enabled;
      case TrackRole::Guide:
        return m.guide_enabled;
      case TrackRole::Backing:
        break;
    }
    // Backing reads as on, in keeping with the refusal to switch it.
    return true;
  });
}

// The field and the engine get the same clamped value, so the two agree even for a level out of
// range. No event goes out.
TransportResult PlaybackService::set_volume(float level) {
  const float clamped = kiv_shared::clamp_level(level);
  volume_.set(clamped);
  audio_->set_volume(clamped);
  return {};
}

TransportResult PlaybackService::set_track_volume(TrackRole role, float level) {
  const float clamped = kiv_shared::clamp_level(level);
  track_volumes_.with([&](std::map<TrackRole, float>& levels) { levels.insert_or_assign(role, clamped); });
  audio_->set_track_volume(role, clamped);
  return {};
}

float PlaybackService::track_volume(TrackRole role) const {
  return track_volumes_.with([&](const std::map<TrackRole, float>& levels) {
    const auto found = levels.find(role);
    // A role without an entry reads as full level.
    return found != levels.end() ? found->second : 1.0f;
  });
}

TransportResult PlaybackService::set_rate(float rate) {
  // Kept as given, so the views show what was asked; the engine plays it within its own range.
  rate_.set(rate);
  audio_->set_playback_rate(rate);
  publish(ev::PlaybackRateChanged{});
  return {};
}

float PlaybackService::rate() const {
  return rate_.get();
}

// The amount is not clamped here. Part removal and solo publish this same event, so a subscriber
// cannot tell from its type which of the three settings changed.
TransportResult PlaybackService::set_guitar_removal(float amount) {
  guitar_removal_.set(amount);
  audio_->set_guitar_removal(amount);
  publish(ev::GuitarRemovalChanged{});
  return {};
}

float PlaybackService::guitar_removal() const {
  return guitar_removal_.get();
}

TransportResult PlaybackService::set_stem_removal(Stem stem, float amount) {
  // Kept even for a part the loaded song lacks; the next load drops it.
  stem_removal_.with([&](std::map<Stem, float>& removal) { removal.insert_or_assign(stem, amount); });
  audio_->set_stem_removal(stem, amount);
  publish(ev::GuitarRemovalChanged{});
  return {};
}

std::map<Stem, float> PlaybackService::stem_removal() const {
  return stem_removal_.get();
}

// Soloing a part twice leaves one entry, and a single call with `on` false removes it. The engine
// call and the event are repeated even when the set stays the same.
TransportResult PlaybackService::set_stem_solo(Stem stem, bool on) {
  stem_solo_.with([&](std::set<Stem>& solo) {
    if (on) {
      solo.insert(stem);
    } else {
      solo.erase(stem);
    }
  });
  audio_->set_stem_solo(stem, on);
  publish(ev::GuitarRemovalChanged{});
  return {};
}

std::set<Stem> PlaybackService::stem_solo() const {
  return stem_solo_.get();
}

// Only the flag changes here: the engine is not told and no event goes out.
void PlaybackService::set_separated_parts_allowed(bool allowed) {
  separated_parts_allowed_.store(allowed, std::memory_order_relaxed);
}

TransportResult PlaybackService::set_metronome(std::optional<Metronome> metronome) {
  // Stored before the move below; the other way round, the field would keep a moved-from value.
  metronome_.set(metronome);
  audio_->set_metronome(std::move(metronome));
  publish(ev::MetronomeChanged{});
  return {};
}

std::optional<Metronome> PlaybackService::metronome() const {
  return metronome_.get();
}

// A loop taken from another song counts as none but stays stored: with a loop on song A, selecting
// B gives none, and selecting A again brings it back unless it was cleared meanwhile.
std::optional<PracticeLoop> PlaybackService::practice_loop_for_current() const {
  const auto song = with_machine([](const PlaybackStateMachine& m) { return m.current_song(); });
  if (!song) return std::nullopt;
  auto loop = practice_loop_.get();
  if (!loop || loop->song != *song) return std::nullopt;
  return loop;
}

void PlaybackService::clear_practice_loop() {
  // Taking and emptying in one step means a repeated call finds nothing and returns before the
  // engine call and the event.
  const bool was_set = practice_loop_.exchange(std::nullopt).has_value();
  if (!was_set) return;
  // Call with `transitions_` held, as both atomics written here rely on it.
  engine_wraps_.store(audio_->set_loop(std::nullopt), std::memory_order_relaxed);
  wrap_pending_.store(false, std::memory_order_relaxed);
  log::debug(kLogTarget, "practice loop cleared");
  publish(ev::PracticeLoopChanged{});
}

}  // namespace kiv_playback
