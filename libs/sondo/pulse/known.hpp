// The listing questions answered from what the watch last learned of the server (watch.hpp),
// without asking the server anything: what the PulseAudio host answers as its known() host.
#pragma once

#include <memory>

#include "sondo/host.hpp"
#include "sondo/pulse/watch.hpp"

namespace sondo::pulse {

// A host over `known` that asks `real` only what `real` answers without the server (the formats it
// plays or records) and opens no stream.
std::shared_ptr<Host> known_host(std::shared_ptr<Host> real, WatchedServer known);

}  // namespace sondo::pulse
