// The render side of one playback stream on the server.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "sondo/host.hpp"
#include "sondo/pulse/connection.hpp"
#include "sondo/pulse/pulse_host.hpp"

namespace sondo::pulse {

// The name under which the server plays to its default sink, whichever that is at the time.
inline constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

// The frames that fill up a queue which has run low: with the server reading at frame `reading` and
// `written` frames written, a queue under half of `buffer` frames is filled to the whole buffer, at
// most twice the buffer at once (of a queue already run dry, what lands behind `reading` is
// dropped); 0 while it holds half the buffer or more.
std::uint64_t top_up_frames(double reading, std::uint64_t written, std::uint32_t buffer) noexcept;

// Connects a playback stream for `device` (its own connection, corked until Play) on the calling
// thread, every wait bounded by the options' time-out (shortened while the server is silent) and the
// request's. The stream is named to the server by the request's name and opens at full level.
std::expected<std::unique_ptr<RenderEngine>, HostError> open_playback(const PulseHostOptions& options,
                                                                      const Device& device,
                                                                      const RenderRequest& request,
                                                                      ServerSilence& silence);

}  // namespace sondo::pulse
