// BlueZ over the system D-Bus as the program's Bluetooth LE platform (ble_platform.hpp).
//
// One thread of its own ("kiv-ble-bus") owns the bus connection: it is the only thread that ever
// touches the D-Bus library, so no D-Bus object crosses threads. It keeps a mirror of BlueZ's
// objects (adapters, devices, GATT services and characteristics with the properties the radio
// needs), filled from BlueZ's object list and kept current by its signals, and it delivers the
// platform's events (links that went down, notifications) from that mirror. Callers on other
// threads post their calls to it and wait, each wait bounded by `RadioBounds`.
//
// The connection is made on first use and made again after it was lost; BlueZ leaving the bus
// counts as every linked peripheral going down, and its object list is read again as soon as it
// is back. Only messages from the bus name's current owner are believed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bluetooth/ble_platform.hpp"

namespace kiv_bluetooth {

// The platform over BlueZ on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set), or on the bus at
// `bus_address` when one is given. Nothing is connected until the first call.
std::shared_ptr<BlePlatform> bluez_platform(RadioBounds bounds = {}, std::string bus_address = {});

// How a D-Bus error from BlueZ or the bus is taken: BlueZ's "not permitted" and the bus's "access
// denied" as not permitted; BlueZ not on the bus as no adapter; anything else as the platform's
// text (its message, or its name when the message is empty), made safe to show: control
// characters become spaces and it is cut to at most 200 bytes on a character boundary.
PlatformFailure bus_failure(std::string_view name, std::string_view message);

}  // namespace kiv_bluetooth
