// The hub of a machine without a Bluetooth adapter: it answers every request as the radio's hub
// does when no adapter can be had. A scan fails with "No Bluetooth adapter was found.", a first
// connection attempt goes Connecting, then Disconnected with that failure, a send finds no
// connection, and a disconnection settles the link. The program runs on it until it has a hub over
// the platform's Bluetooth stack; tests of the service use `MemoryHub`.
#pragma once

#include "bluetooth/hub.hpp"

namespace kiv_bluetooth {

// Starts the hub on a thread of its own ("kiv-ble-hub"), which ends when the service does.
HubStarter no_adapter_hub();

}  // namespace kiv_bluetooth
