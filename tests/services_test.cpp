// The service fixtures start what the labelled tests need, reachable through the environment
// CTest gives those tests.
#include "tests/support/services.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"

using teska_testing::process_gone;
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

// A test killed by hand takes its own sound server with it, and the folder of its socket: the
// server changes its user on start, so a watchdog bound to the test ends it.
TEST(PrivateServersOnPulse, ASoundServerGoesWithTheTestThatStartedItAndTakesItsFolder) {
  const teska_testing::TempDir dir;
  const auto said = dir / "owner.out";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The test below, in a process of its own, says its server's process and folder, then is killed.
  const auto out = run_command("said='" + said.string() + "'\n" + "TESKA_SERVER_OWNER=1 '" + self +
                               R"(' --gtest_filter=PrivateServersOnPulse.OwnerForTheTestAbove >"$said" 2>&1 &
owner=$!
for _ in $(seq 400); do grep -q "^server " "$said" && break; sleep 0.05; done
kill -9 $owner
wait $owner
grep "^server " "$said")");
  ASSERT_TRUE(out.has_value()) << "the owner never said its server";
  std::istringstream words(*out);
  std::string word, folder;
  pid_t server = -1;
  words >> word >> server >> folder;
  ASSERT_GT(server, 0) << *out;
  // The watchdog looks once a second; a bounded wait, not a measured time.
  for (int i = 0; i < 100 && !(process_gone(server) && !std::filesystem::exists(folder)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(process_gone(server)) << "the server " << server << " outlived its test";
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  if (!process_gone(server)) ::kill(server, SIGKILL);
}

// The owner for the test above; it does nothing unless that test started it.
TEST(PrivateServersOnPulse, OwnerForTheTestAbove) {
  if (!std::getenv("TESKA_SERVER_OWNER")) GTEST_SKIP() << "run by the test above";
  teska_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start({}));
  std::cout << "server " << server.pid() << " " << server.folder().string() << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(60));
}
