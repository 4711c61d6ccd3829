/*
 * Carries timeline cues from the event bus to the command engine. `run` waits on the subscription
 * and hands each event to `on_event`, which looks the cue up in the open project and dispatches a
 * command for its device and signal. Lost events and refused dispatches are logged, and neither
 * ends the loop.
 */
#include "bluetooth/cue_player.hpp"

#include <optional>
#include <variant>

#include "shared/log.hpp"

namespace kiv_bluetooth {

namespace {

namespace log = kiv_shared::log;
constexpr std::string_view kTarget = "kiv_desktop::cues";

}  // namespace

void CuePlayer::on_event(const kiv_events::Event& event) {
  const auto* reached = std::get_if<kiv_events::TimelineCueReached>(&event);
  if (!reached) return;
  // A copy, so that nothing refers into the project after the block below releases the lock. It
  // stays empty when any of the lookups fails.
  std::optional<kiv_core::DeviceSignalCue> cue;
  {
    auto access = project_->lock();
    if (auto* open = access.get()) {
      if (auto* entry = open->project.find_song(reached->song_id)) {
        if (const auto* found = entry->song.timeline.find(reached->event_id)) cue = found->kind;
      }
    }
  }
  if (!cue) return;
  const auto result = engine_->dispatch(kiv_core::SendDeviceSignal{cue->device_id, cue->signal_id},
                                        kiv_core::CommandSource::internal());
  if (const auto reason = result.reason())
    log::warn(kTarget, "a cue could not be sent", {{"error", *reason}});
}

void CuePlayer::on_lagged(std::uint64_t count) {
  log::warn(kTarget, "the cue player fell behind; some cues were missed", {{"count", count}});
}

void CuePlayer::run(kiv_events::Subscription& subscription, std::stop_token stop) {
  for (;;) {
    auto next = subscription.recv(stop);
    if (next) {
      on_event(next->event);
    } else if (const auto* lagged = std::get_if<kiv_events::Lagged>(&next.error())) {
      on_lagged(lagged->count);
    } else {
      // Any receive error other than a lag is final; after a lag the loop reads on.
      return;
    }
  }
}

}  // namespace kiv_bluetooth
