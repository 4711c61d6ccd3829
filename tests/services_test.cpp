// The service fixtures start what the labelled tests need, reachable through the environment
// CTest gives those tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/services.hpp"

using teska_testing::run_command;

TEST(ServicesOnPulse, ServerRunsWithTheTwoNullSinks) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr);
  auto sinks = run_command("pactl list short sinks");
  ASSERT_TRUE(sinks.has_value());
  EXPECT_NE(sinks->find("pa\t"), std::string::npos) << *sinks;
  EXPECT_NE(sinks->find("monitors\t"), std::string::npos) << *sinks;
}

TEST(ServicesOnJack, ServerAnswersClients) {
  auto ports = run_command("jack_lsp 2>/dev/null");
  ASSERT_TRUE(ports.has_value());
  EXPECT_NE(ports->find("system:playback_1"), std::string::npos) << *ports;
}

TEST(ServicesOnBus, MockBluezOwnsItsName) {
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  auto owner = run_command(
      "dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetNameOwner string:org.bluez");
  EXPECT_TRUE(owner.has_value());
}

TEST(ServicesOnDisplay, XServerAcceptsClients) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  EXPECT_TRUE(run_command("xdpyinfo >/dev/null 2>&1 || xwininfo -root >/dev/null").has_value());
}
