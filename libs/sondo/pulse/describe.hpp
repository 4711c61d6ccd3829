// An endpoint's description from what the server says of a sink or source.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "sondo/device.hpp"
#include "sondo/error.hpp"

namespace sondo::pulse {

// `description` is the server's description of the sink or source ("" when it has none);
// `properties` its property list. The direction is left for the caller. Fails with "Failed to
// retrieve device name" (DeviceNotAvailable) when there is no name to show.
std::expected<EndpointDescription, HostError> describe_endpoint(
    std::string_view description, const std::map<std::string, std::string>& properties);

}  // namespace sondo::pulse
