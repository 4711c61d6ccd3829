#include "desktop/library/file_changes.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "core/engine.hpp"
#include "desktop/library/track_checks.hpp"
#include "desktop/runtime/threads.hpp"
#include "desktop/state.hpp"
#include "shared/file_change.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;

constexpr std::string_view kTarget = "kiv_desktop::library";

kiv_shared::FileChange change_of(const kiv_events::TrackFileChanged& e) {
  kiv_shared::FileChange change;
  change.kind = kiv_shared::parse_file_change(e.change).value_or(kiv_shared::FileChange::Kind::Rewritten);
  change.file = e.file;
  change.rate = e.sample_rate;
  change.at = e.at;
  change.lasts = e.lasts;
  change.song_lasts = e.song_lasts;
  change.error = e.error;
  change.playing = e.playing;
  return change;
}

}  // namespace

void tell_file_change(AppState& state, const kiv_events::Event& event) {
  if (const auto* started = std::get_if<kiv_events::SongStarted>(&event)) {
    state.project->forget_file_changes(started->song_id);
    return;
  }
  const auto* changed = std::get_if<kiv_events::TrackFileChanged>(&event);
  if (!changed) return;
  // A song opened and not started plays its files as they are when it starts: only a song that
  // played, or stands paused, has news to tell.
  const bool under_way = changed->playing || state.playback->snapshot().context == kiv_shared::TransportContext::Paused;
  if (under_way) {
    if (const auto text = state.project->note_file_change(changed->song_id, changed->role, change_of(*changed))) {
      log::warn(kTarget, "a song's file changed while it played", {{"problem", *text}});
      state.engine->events().publish(kiv_events::EngineFault{*text});
    }
  }
  // What the line says of the file, and the song's length, follow what the file is now.
  if (auto checks = state.checks()) checks->song(changed->song_id);
}

std::optional<std::jthread> start_file_change_teller(std::shared_ptr<AppState> state,
                                                     kiv_events::Subscription subscription) {
  auto sub = std::make_shared<kiv_events::Subscription>(std::move(subscription));
  auto started = start_thread("kiv-file-changes", [state = std::move(state), sub](std::stop_token stop) {
    for (;;) {
      auto next = sub->recv(stop);
      if (!next) {
        // Fallen behind the bus: what was missed is read again with the files all the same.
        if (std::holds_alternative<kiv_events::Lagged>(next.error())) continue;
        return;
      }
      try {
        tell_file_change(*state, next->event);
      } catch (const std::exception& e) {
        log::warn(kTarget, "a change of a song's file could not be told", {{"error", std::string(e.what())}});
      }
    }
  });
  if (!started) {
    log::warn(kTarget, "changes of a song's files while it plays will not be told", {{"error", started.error()}});
    return std::nullopt;
  }
  return std::move(*started);
}

}  // namespace kiv_desktop
