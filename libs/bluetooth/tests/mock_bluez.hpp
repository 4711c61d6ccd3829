// The mock BlueZ on the tests' private system bus (dbusmock's bluez5 template), driven from a test:
// adapters and devices through the template's own controls, GATT services and characteristics
// added as mock objects whose writes the mock logs, notifications pushed as BlueZ sends them, and
// methods made to refuse or to never answer. Everything is done by running a few lines of Python
// inside the mock (one method the fixture adds to it), so that a test states the BlueZ it needs in
// a line or two. Each fixture starts from a mock reset to the bare template.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bluez_testing {

struct LoggedWrite {
  std::vector<std::uint8_t> bytes;
  std::string type;  // "request" (with response) or "command" (without)
  bool operator==(const LoggedWrite&) const = default;
};

class MockBluez {
 public:
  // Resets the mock and makes it ready to be driven. Throws when the mock is not on the bus. The bus
  // is the system bus, or the one at `bus_address` when one is given.
  explicit MockBluez(const std::string& bus_address = {});
  ~MockBluez();
  MockBluez(const MockBluez&) = delete;
  MockBluez& operator=(const MockBluez&) = delete;

  // Runs Python inside the mock with `objects`, `dbus` and `mock` (the main object) at hand; what
  // the code leaves in `out` is answered as text. Throws on a Python error.
  std::string exec(const std::string& python);

  // "/org/bluez/<name>"; the name ends in a digit (the template makes the address from it).
  std::string add_adapter(const std::string& name = "hci0");
  void remove_adapter(const std::string& name = "hci0");
  void set_powered(const std::string& adapter_path, bool powered);
  // A device the adapter has heard: its object path. Its services count as found (unless
  // `services_resolved` is false), so that a link to it comes up as soon as it connects.
  std::string add_device(const std::string& adapter, const std::string& address, const std::string& name,
                         int rssi = -50, bool services_resolved = true);
  void remove_device(const std::string& adapter_path, const std::string& device_path);
  // A GATT service of the device and a characteristic in it: their object paths. `flags` are
  // BlueZ's ("write", "write-without-response", "notify", "indicate", "read"); a negative `mtu`
  // leaves the MTU property out.
  std::string add_service(const std::string& device_path, const std::string& uuid, int index);
  std::string add_characteristic(const std::string& service_path, const std::string& uuid,
                                 const std::vector<std::string>& flags, int mtu, int index);

  // The device drops its link, as BlueZ reports it.
  void drop(const std::string& device_path);
  // A notification of the characteristic with these bytes.
  void notify(const std::string& characteristic_path, const std::vector<std::uint8_t>& value);
  // Every WriteValue the characteristic received, oldest first.
  std::vector<LoggedWrite> writes(const std::string& characteristic_path);
  // How often `method` was called on the object.
  int calls(const std::string& path, const std::string& method);

  // From now on `method` of `iface` on the object takes its calls and never answers them (until
  // `answer_held`, which answers every held call with success).
  void hold(const std::string& path, const std::string& iface, const std::string& method,
            const std::string& in_signature);
  void answer_held(const std::string& path);
  // From now on `method` of `iface` on the object fails with the D-Bus error `error`.
  void refuse(const std::string& path, const std::string& iface, const std::string& method,
              const std::string& in_signature, const std::string& error, const std::string& message);
  // Makes `method` of the Device1 object plain again (after `hold` or `refuse` on Connect).
  void restore_connect(const std::string& device_path);

  // BlueZ leaves the bus (its name has no owner) and comes back with the same objects.
  void leave_bus();
  void come_back();

  struct Bus;

 private:
  Bus* bus_;
};

// Python text of a string.
std::string py(const std::string& text);

}  // namespace bluez_testing
