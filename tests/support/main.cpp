// The main of every test executable: points the environment at the private services that CTest
// starts (see scripts/services.sh), unless the caller already set a variable, then runs the tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/services.hpp"

namespace {

void set_default(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 0); }

}  // namespace

int main(int argc, char** argv) {
  ::setenv("TESKA_SOURCE_DIR", TESKA_SOURCE_DIR, 0);
  ::setenv("TESKA_SERVICES_DIR", TESKA_SERVICES_DIR_DEFAULT, 0);
  const auto dir = teska_testing::services_dir();
  set_default("PULSE_SERVER", "unix:" + (dir / "pulse" / "pulse.sock").string());
  if (std::ifstream server(dir / "jack" / "server"); server) {
    std::string name;
    if (server >> name) set_default("JACK_DEFAULT_SERVER", name);
  }
  set_default("JACK_DEFAULT_SERVER", "teska-test");
  set_default("JACK_NO_AUDIO_RESERVATION", "1");
  set_default("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "bus" / "system_bus_socket").string());
  if (std::ifstream display(dir / "display" / "display"); display) {
    std::string n;
    if (display >> n) set_default("DISPLAY", ":" + n);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
