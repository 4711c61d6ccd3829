// The transport ticker: the thread "kiv-tick" that runs the playback service's supervision step
// (positions, beats, cues, faults, a lost or stopped output, the move to the next song) about 30
// times a second for the whole run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace kiv_playback {
class PlaybackService;
}

namespace kiv_desktop {

inline constexpr std::chrono::milliseconds kTickPeriod{33};
// A step that keeps failing is reported once, then at most once in this long, with the count of
// failures passed over in between.
inline constexpr std::chrono::seconds kTickErrorInterval{10};

// Starts "kiv-tick": sleep `period`, run one `step`, for ever (until the thread is stopped). The
// sleep comes first; a step that throws is logged (rate-limited, target `kiv_desktop`, message "a
// transport step failed") and the next step runs as usual. When the thread cannot be started the
// warning "the transport ticker could not be started; the position display will not move" is
// logged and none is answered.
std::optional<std::jthread> start_ticker(std::function<void()> step, std::chrono::milliseconds period = kTickPeriod,
                                         std::chrono::steady_clock::duration error_interval = kTickErrorInterval);

// The ticker over the playback service; the thread keeps the service alive while it runs.
std::optional<std::jthread> start_transport_ticker(std::shared_ptr<kiv_playback::PlaybackService> playback);

}  // namespace kiv_desktop
