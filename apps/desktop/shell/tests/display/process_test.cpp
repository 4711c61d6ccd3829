// The shell as a program of its own: a second start, WebDriver automation.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <vector>

#include "apps/desktop/shell/tests/support/support.hpp"
#include "apps/desktop/shell/tests/support/webdriver.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_desktop::shell;
using namespace kiv_desktop::shell::testing;

namespace {

bool is(const std::string& line, const std::string& wanted) {
  return line == wanted;
}

// The probes WebDriver started (they are the driver's children, not ours): ended when the test ends,
// whatever happened in it.
class StartedProbes {
 public:
  explicit StartedProbes(std::filesystem::path file) : file_(std::move(file)) {}
  ~StartedProbes() {
    for (int pid : pids())
      if (!process_gone(pid)) ::kill(pid, SIGKILL);
  }
  std::vector<int> pids() const {
    std::vector<int> out;
    std::ifstream in(file_);
    for (int pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace

TEST(ShellProcessOnDisplay, ASecondStartBringsTheFirstForwardAndEnds) {
  teska_testing::TempDir runtime;
  std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime.path().string()}};
  Process first({TESKA_SHELL_PROBE}, env);
  ASSERT_TRUE(first.wait_for_line([](const std::string& l) { return is(l, "ready"); }));

  Process second({TESKA_SHELL_PROBE, "--stage"}, env);
  EXPECT_EQ(second.wait_exit(), 0);
  auto lines = second.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "forwarded"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ready"), 0) << "the second start opened a window";

  EXPECT_TRUE(first.wait_for_line([](const std::string& l) {
    return is(l, "log: a second start asked the main window to come forward");
  }));
  EXPECT_EQ(::kill(first.pid(), 0), 0) << "the first start must keep running";
}

TEST(ShellProcessOnDisplay, WebDriverDrivesTheProgramOnlyWhenTheTestEnvironmentAsks) {
  teska_testing::TempDir runtime;
  StartedProbes probes(runtime / "probes.pid");
  WebDriver driver({{"XDG_RUNTIME_DIR", runtime.path().string()},
                    {"TESKA_AUTOMATION", "1"},
                    {"TESKA_PROBE_PID_FILE", probes.file().string()}});
  ASSERT_TRUE(driver.up());

  auto started_at = std::chrono::steady_clock::now();
  auto session = driver.start_session(TESKA_SHELL_PROBE);
  auto session_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_at).count();
  ASSERT_TRUE(session.has_value()) << session.error();
  RecordProperty("webdriver_session_start_ms", std::to_string(static_cast<int>(session_ms)));

  EXPECT_EQ(driver.url(), "app://localhost/index.html");

  auto call = driver.page(
      "return await Promise.all([s.invoke('echo', {n: 7}), s.invoke('fail').catch((e) => 'rejected: ' + e)]);");
  ASSERT_TRUE(call.has_value()) << call.error();
  auto value = Json::parse(*call);
  EXPECT_EQ(value[0]["n"].num(), 7) << *call;
  EXPECT_EQ(value[1].str(), "rejected: the song is missing") << *call;

  auto png = driver.screenshot_png();
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::ofstream(artifacts_dir("shell") / "webdriver-screenshot.png", std::ios::binary) << png;

  // Ending the session closes the window it drove, and with it the program.
  EXPECT_TRUE(driver.end_session());
  ASSERT_EQ(probes.pids().size(), 1u);
  EXPECT_TRUE(pump_until([&] { return process_gone(probes.pids()[0]); }));

  // Without the variable the program allows no automation: the driver starts it, but no session
  // comes up (the automated one above took well under a second; ten are allowed here).
  WebDriver plain_driver({{"XDG_RUNTIME_DIR", runtime.path().string()},
                          {"TESKA_AUTOMATION", ""},
                          {"TESKA_PROBE_PID_FILE", probes.file().string()}});
  ASSERT_TRUE(plain_driver.up());
  auto refused = plain_driver.start_session(TESKA_SHELL_PROBE, 10);
  EXPECT_FALSE(refused.has_value()) << "a session came up without automation";
  EXPECT_EQ(probes.pids().size(), 2u) << "the second driver did start the program";
}
