// The hub of a machine without a Bluetooth adapter: it answers every request as the radio's hub
// does when no adapter can be had. A scan fails with "No Bluetooth adapter was found.", a first
// connection attempt goes Connecting, then Disconnected with that failure, a send finds no
// connection, and a disconnection settles the link. Tests of the program that never mean to meet a
// radio run on it, whatever the machine's system bus holds; tests of the service use `MemoryHub`.
#pragma once

#include "bluetooth/hub.hpp"

namespace kiv_bluetooth {

// Starts the hub on a thread of its own ("kiv-ble-hub"), which ends when the service does.
HubStarter no_adapter_hub();

}  // namespace kiv_bluetooth
