/*
 * Drives a mock BlueZ by sending it Python text over D-Bus. The constructor resets the mock and
 * adds the Exec method, which the other controls need because they all go through exec. Each
 * control builds a script, with its strings quoted by py, and what the script leaves in `out`
 * comes back as the result. The proxy is addressed to the mock's own connection, so scripts still
 * arrive between leave_bus and come_back.
 */
#include "libs/bluetooth/tests/mock_bluez.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <sstream>
#include <stdexcept>

namespace bluez_testing {

namespace {

constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";
constexpr const char* kTestIface = "org.teska.Test";

// The one method the fixture adds to the mock: runs Python with the mock's objects at hand.
constexpr const char* kExec = R"(
import traceback
scope = {'objects': objects, 'dbus': dbus, 'mock': objects['/'], 'out': ''}
try:
    exec(args[0], globals(), scope)
except Exception:
    raise dbus.exceptions.DBusException(traceback.format_exc(), name='org.teska.Test.Failed')
ret = str(scope['out'])
)";

// The mock's own connection on the bus: calls go there, so that they reach it also while it has
// left its well-known name. Found once, while it holds the name.
std::string mock_address(sdbus::IConnection& connection) {
  // Kept for the life of the process and shared by every fixture in it. A failed lookup throws and
  // leaves it empty, so the next fixture asks again.
  static std::string address;
  if (address.empty()) {
    auto dbus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    dbus->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string("org.bluez"))
        .storeResultsTo(address);
  }
  return address;
}

}  // namespace

// The connection is declared before the proxy because the proxy's initializer uses it, and members
// are built in the order of declaration and destroyed in reverse.
struct MockBluez::Bus {
  explicit Bus(const std::string& address)
      : connection(address.empty() ? sdbus::createSystemBusConnection()
                                   : sdbus::createSessionBusConnectionWithAddress(address)),
        root(sdbus::createProxy(*connection, mock_address(*connection), "/")) {}
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> root;
  // True between leave_bus and come_back; the destructor reads it to know whether the name must be
  // taken back.
  bool away = false;
};

// Wraps the text in single quotes and puts a backslash before each backslash and single quote, so
// that it's becomes 'it\'s'. Other characters pass unchanged.
std::string py(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

MockBluez::MockBluez(const std::string& bus_address) : bus_(new Bus(bus_address)) {
  bus_->root->callMethod("Reset").onInterface(kMockIface);
  // Exec takes one string and answers one string, which match args[0] and ret in kExec.
  bus_->root->callMethod("AddMethod")
      .onInterface(kMockIface)
      .withArguments(std::string(kTestIface), std::string("Exec"), std::string("s"), std::string("s"),
                     std::string(kExec));
}

// The mock outlives the fixture, so a name given up by a test is taken back for the next one.
// Errors are swallowed because an exception leaving a destructor would end the program.
MockBluez::~MockBluez() {
  try {
    if (bus_->away) come_back();
  } catch (const std::exception&) {
  }
  delete bus_;
}

// A script that never sets `out` answers an empty string, since kExec starts it as ''. A Python
// exception comes back as a D-Bus error with the traceback in its message, and sdbus-c++ throws it
// here.
std::string MockBluez::exec(const std::string& python) {
  std::string out;
  bus_->root->callMethod("Exec").onInterface(kTestIface).withArguments(python).storeResultsTo(out);
  return out;
}

std::string MockBluez::add_adapter(const std::string& name) {
  return exec("out = mock.AddAdapter(" + py(name) + ", 'teska test')");
}

void MockBluez::remove_adapter(const std::string& name) {
  exec("mock.RemoveAdapter(" + py(name) + ")");
}

// UpdateProperties also signals the change on the bus, so a client hears of it without asking.
void MockBluez::set_powered(const std::string& adapter_path, bool powered) {
  exec("objects[" + py(adapter_path) + "].UpdateProperties('org.bluez.Adapter1', {'Powered': dbus.Boolean(" +
       (powered ? "True" : "False") + ")})");
}

std::string MockBluez::add_device(const std::string& adapter, const std::string& address,
                                  const std::string& name, int rssi, bool services_resolved) {
  // One script does both steps: AddDevice leaves the new path in `out`, the next line uses it to
  // find the object, and the same `out` is then the answer. The RSSI must fit a signed 16-bit
  // number.
  return exec("out = mock.AddDevice(" + py(adapter) + ", " + py(address) + ", " + py(name) +
              ")\n"
              "objects[out].UpdateProperties('org.bluez.Device1', {'ServicesResolved': dbus.Boolean(" +
              (services_resolved ? "True" : "False") + "), 'RSSI': dbus.Int16(" + std::to_string(rssi) +
              ")})");
}

void MockBluez::remove_device(const std::string& adapter_path, const std::string& device_path) {
  exec("objects[" + py(adapter_path) + "].RemoveDevice(dbus.ObjectPath(" + py(device_path) + "))");
}

// The index is written in four hex digits, so 1 ends the path in /service0001 and 26 in
// /service001a. The object is added first and announced afterwards, so whoever hears the signal
// finds it there.
std::string MockBluez::add_service(const std::string& device_path, const std::string& uuid, int index) {
  std::ostringstream code;
  code << "path = " << py(device_path) << " + '/service%04x' % " << index << "\n"
       << "mock.AddObject(path, 'org.bluez.GattService1', {'UUID': dbus.String(" << py(uuid)
       << "), 'Primary': dbus.Boolean(True), 'Device': dbus.ObjectPath(" << py(device_path) << ")}, [])\n"
       << "mock.object_manager_emit_added(path)\n"
       << "out = path\n";
  return exec(code.str());
}

std::string MockBluez::add_characteristic(const std::string& service_path, const std::string& uuid,
                                          const std::vector<std::string>& flags, int mtu, int index) {
  std::ostringstream code;
  code
      << "path = " << py(service_path) << " + '/char%04x' % " << index << "\n"
      << "props = {'UUID': dbus.String(" << py(uuid) << "), 'Service': dbus.ObjectPath(" << py(service_path)
      << "), 'Value': dbus.Array([], signature='y'), 'Notifying': dbus.Boolean(False), 'Flags': dbus.Array([";
  // The comma goes before every flag but the first. With no flags the array is empty, and the
  // signature='s' that follows gives it the type dbus-python could not infer.
  for (std::size_t i = 0; i < flags.size(); ++i) code << (i ? ", " : "") << py(flags[i]);
  code << "], signature='s')}\n";
  // Zero is still written as an MTU of 0; only a negative value leaves the property out.
  if (mtu >= 0) code << "props['MTU'] = dbus.UInt16(" << mtu << ")\n";
  // WriteValue has an empty body because its entry in the call log is all that writes() needs.
  // StartNotify and StopNotify only set the Notifying flag, which notify() does not consult.
  code << "mock.AddObject(path, 'org.bluez.GattCharacteristic1', props, [\n"
       << "  ('ReadValue', 'a{sv}', 'ay', \"ret = self.props['org.bluez.GattCharacteristic1']['Value']\"),\n"
       << "  ('WriteValue', 'aya{sv}', '', ''),\n"
       << "  ('StartNotify', '', '', \"self.props['org.bluez.GattCharacteristic1']['Notifying'] = "
          "dbus.Boolean(True)\"),\n"
       << "  ('StopNotify', '', '', \"self.props['org.bluez.GattCharacteristic1']['Notifying'] = "
          "dbus.Boolean(False)\"),\n"
       << "])\n"
       << "mock.object_manager_emit_added(path)\n"
       << "out = path\n";
  return exec(code.str());
}

void MockBluez::drop(const std::string& device_path) {
  // The template's own Disconnect: the link's flag and the signal BlueZ sends, as a device that
  // went out of range leaves them.
  exec("objects[" + py(device_path) + "].Disconnect()");
}

void MockBluez::notify(const std::string& characteristic_path, const std::vector<std::uint8_t>& value) {
  std::ostringstream code;
  code << "objects[" << py(characteristic_path)
       << "].UpdateProperties('org.bluez.GattCharacteristic1', {'Value': dbus.Array([";
  // The cast to int makes the stream print a number; a uint8_t would be written as a character.
  for (std::size_t i = 0; i < value.size(); ++i)
    code << (i ? ", " : "") << "dbus.Byte(" << int(value[i]) << ")";
  code << "], signature='y')})";
  exec(code.str());
}

// The script turns each logged write into hex, a slash and the type, joined by semicolons: bytes
// C0 01 sent as a request become c001/request. An empty log gives empty text, and so an empty
// result.
std::vector<LoggedWrite> MockBluez::writes(const std::string& characteristic_path) {
  const auto text = exec(
      "out = ';'.join(bytes(c[2][0]).hex() + '/' + str(c[2][1].get('type', '')) "
      "for c in objects[" +
      py(characteristic_path) + "].call_log if c[1] == 'WriteValue')");
  std::vector<LoggedWrite> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ';')) {
    const auto slash = item.find('/');
    LoggedWrite w;
    // Takes two hex digits at a time up to the slash. For c001/request the slash is at 4, so the
    // rounds at 0 and 2 give 192 and 1; a write of no bytes has it at 0 and runs no round.
    for (std::size_t i = 0; i + 1 < slash; i += 2)
      w.bytes.push_back(static_cast<std::uint8_t>(std::stoi(item.substr(i, 2), nullptr, 16)));
    w.type = item.substr(slash + 1);
    out.push_back(std::move(w));
  }
  return out;
}

// Counts by method name alone, so methods of the same name on two interfaces of the object are
// added together.
int MockBluez::calls(const std::string& path, const std::string& method) {
  return std::stoi(
      exec("out = len([c for c in objects[" + py(path) + "].call_log if c[1] == " + py(method) + "])"));
}

// Held calls are still logged by the generated function, so calls() and writes() see them. A
// second hold on the same object keeps the replies already waiting.
void MockBluez::hold(const std::string& path, const std::string& iface, const std::string& method,
                     const std::string& in_signature) {
  // A method with the reply callbacks of dbus-python that keeps them and never calls them.
  std::ostringstream code;
  // The function is generated as text because it needs one parameter for each complete type in the
  // signature: 'aya{sv}' has two, which gives held(self, a0, a1, ok, err).
  code << "import time\n"
       << "import dbus.service\n"
       << "obj = objects[" << py(path) << "]\n"
       << "if not hasattr(obj, 'teska_held'): obj.teska_held = []\n"
       << "sig = " << py(in_signature) << "\n"
       << "n = len(list(dbus.Signature(sig)))\n"
       << "names = ', '.join('a%d' % i for i in range(n))\n"
       << "src = 'def held(self%s, ok, err):\\n' % ((', ' + names) if n else '')\n"
       << "src += '    self.call_log.append((int(time.time()), NAME, [%s]))\\n' % names\n"
       << "src += '    self.teska_held.append(ok)\\n'\n"
       << "scope2 = {'time': time, 'NAME': " << py(method) << "}\n"
       << "exec(src, scope2)\n"
       << "fn = dbus.service.method(" << py(iface) << ", in_signature=sig, out_signature='', "
       << "async_callbacks=('ok', 'err'))(scope2['held'])\n"
       << "obj.methods.setdefault(" << py(iface) << ", {})[" << py(method) << "] = (sig, '', '', fn)\n";
  exec(code.str());
}

// The list is swapped for an empty one before the replies go out, so each call is answered once.
// The method itself stays held, and later calls wait for the next answer_held.
void MockBluez::answer_held(const std::string& path) {
  exec("obj = objects[" + py(path) +
       "]\n"
       "held = getattr(obj, 'teska_held', [])\n"
       "obj.teska_held = []\n"
       "for ok in held: ok()\n");
}

// The raise statement is quoted twice: py quotes the error and message inside it, then the whole
// statement as an argument of AddMethod, because the mock runs that text only when the method is
// called.
void MockBluez::refuse(const std::string& path, const std::string& iface, const std::string& method,
                       const std::string& in_signature, const std::string& error,
                       const std::string& message) {
  exec("objects[" + py(path) + "].AddMethod(" + py(iface) + ", " + py(method) + ", " + py(in_signature) +
       ", '', " + py("raise dbus.exceptions.DBusException(" + py(message) + ", name=" + py(error) + ")") +
       ")");
}

// Passes the template's own Connect function as the method body, which works because the script
// runs inside the mock; a function could not be sent over D-Bus.
void MockBluez::restore_connect(const std::string& device_path) {
  exec(
      "import dbusmock.templates.bluez5 as t\n"
      "objects[" +
      py(device_path) + "].AddMethod('org.bluez.Device1', 'Connect', '', '', t.Connect)");
}

// The flag is set only once the name is released; if the script fails, exec throws and the flag
// stays as it was.
void MockBluez::leave_bus() {
  exec("mock.bus_name.get_bus().release_name('org.bluez')");
  bus_->away = true;
}

void MockBluez::come_back() {
  exec("mock.bus_name.get_bus().request_name('org.bluez')");
  bus_->away = false;
}

}  // namespace bluez_testing
