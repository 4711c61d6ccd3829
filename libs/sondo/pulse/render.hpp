// The render side of one playback stream on the server.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "sondo/host.hpp"
#include "sondo/pulse/pulse_host.hpp"

namespace sondo::pulse {

// The name under which the server plays to its default sink, whichever that is at the time.
inline constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

// Connects a playback stream for `device` (its own connection, corked until Play) on the calling
// thread, every wait bounded by the options' time-out and the request's.
std::expected<std::unique_ptr<RenderEngine>, HostError> open_playback(const PulseHostOptions& options,
                                                                      const Device& device,
                                                                      const RenderRequest& request);

}  // namespace sondo::pulse
