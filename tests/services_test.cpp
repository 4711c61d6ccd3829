// The service fixtures start what the labelled tests need, reachable through the environment
// CTest gives those tests.
#include "tests/support/services.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.hpp"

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

// A test run killed halfway, even with SIGKILL, takes every process it started with it: here a
// daemon that left its parent, as the sound and display servers do.
TEST(IsolatedRuns, AKilledRunLeavesNothingRunning) {
  const std::string mark = "teska-left-behind-" + std::to_string(::getpid());
  const teska_testing::TempDir dir;
  const auto said = dir / "isolated.err";
  const std::string script = teska_testing::source_dir() / "scripts" / "isolated.sh";
  const auto out = run_command("mark=" + mark + "; said='" + said.string() + "'\n" +
                               R"(running() { pgrep -f "^$mark" >/dev/null; }
env -u TESKA_ISOLATED bash ')" +
                               script + R"(' bash -c \
  '(setsid bash -c "exec -a $0 sleep 300" </dev/null >/dev/null 2>&1 &); sleep 300' "$mark" \
  </dev/null >/dev/null 2>"$said" &
run=$!
for _ in $(seq 200); do running && break; sleep 0.05; done
if ! running; then echo "never started"; kill -9 $run; exit 0; fi
if grep -q "no private" "$said"; then echo "not isolated here"; kill -9 $run; pkill -9 -f "^$mark"; exit 0; fi
kill -9 $run
for _ in $(seq 200); do running || { echo "gone"; exit 0; }; sleep 0.05; done
pkill -9 -f "^$mark"
echo "left running")");
  ASSERT_TRUE(out.has_value());
  if (*out == "not isolated here\n") GTEST_SKIP() << "no private process namespace on this machine";
  EXPECT_EQ(*out, "gone\n");
}
