// The main of every test executable: points the environment at the private services that CTest
// starts (see scripts/services.sh), unless the caller already set a variable, then runs the tests.
// With TESKA_RERUN_FAILED set (the suites on the private services), a run in which some tests
// failed runs those alone once more, in a new process, and answers with that run's outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/services.hpp"

namespace {

void set_default(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 0); }

// The full names of the tests that failed in this run, as a --gtest_filter pattern.
std::string failed_tests() {
  std::string pattern;
  const auto& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const auto& test = *suite.GetTestInfo(j);
      if (!test.result()->Failed()) continue;
      if (!pattern.empty()) pattern += ':';
      pattern += std::string(suite.name()) + "." + test.name();
    }
  }
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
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
  const int result = RUN_ALL_TESTS();
  if (result == 0 || !std::getenv("TESKA_RERUN_FAILED") || std::getenv("TESKA_RERUN")) return result;
  const std::string failed = failed_tests();
  if (failed.empty()) return result;
  std::cout << "\nrunning the failed tests once more: " << failed << std::endl;
  std::fflush(nullptr);
  // The same command, with the failed tests as the last (and so the ruling) filter.
  std::vector<std::string> again = arguments;
  again.push_back("--gtest_filter=" + failed);
  std::vector<char*> args;
  for (auto& a : again) args.push_back(a.data());
  args.push_back(nullptr);
  ::setenv("TESKA_RERUN", "1", 1);
  ::execv("/proc/self/exe", args.data());
  std::perror("running the failed tests once more");
  return result;
}
