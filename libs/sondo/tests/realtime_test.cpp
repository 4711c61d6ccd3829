// Real-time scheduling of an audio thread: granted on the process's own right, refused without it
// (and nothing fails), and asked of RealtimeKit on the system bus when the process's own right is
// missing. The runs without the right are this executable again under
// `setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice`.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sondo/realtime.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/services.hpp"
#include "tests/support/temp_dir.hpp"

using namespace sondo;
using namespace std::chrono_literals;

namespace {

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

constexpr const char* kInner = "TESKA_REALTIME_INNER";

bool has_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

bool may_go_realtime_alone() {
  rlimit limit{};
  return has_sys_nice() || (::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= kRenderPriority);
}

// Runs `body` on a thread of its own (the test's own thread must not change its scheduling).
template <class F>
void on_a_new_thread(F body) {
  std::thread(body).join();
}

// This test executable again, without CAP_SYS_NICE, running only `test`, with `env` added; answers
// its exit status.
int run_without_the_right(const std::string& test, const std::string& env) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command = env + " " + kInner + "=1 setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice " +
                              self.string() + " --gtest_filter=" + test + " >&2";
  return std::system(command.c_str());
}

bool inner() {
  const char* value = std::getenv(kInner);
  return value && std::string(value) == "1";
}

}  // namespace

TEST(Realtime, AThreadWithTheRightGetsFifoThatAForkedProcessDoesNotInherit) {
  if (inner()) GTEST_SKIP() << "the run without the right";
  if (!may_go_realtime_alone()) GTEST_SKIP() << "this process may not use real-time scheduling";
  teska_testing::ScopedCaptureLog log;
  on_a_new_thread([&] {
    const auto outcome = make_thread_realtime(kRenderPriority, "test-render");
    EXPECT_TRUE(outcome.granted) << outcome.reason;
    EXPECT_EQ(outcome.way, RealtimeOutcome::Way::OwnLimit);
    EXPECT_EQ(::sched_getscheduler(0), SCHED_FIFO | SCHED_RESET_ON_FORK);
    sched_param param{};
    ASSERT_EQ(::sched_getparam(0, &param), 0);
    EXPECT_EQ(param.sched_priority, kRenderPriority);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::sched_getscheduler(0) == SCHED_OTHER ? 0 : 1);
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process started from it runs normally";
  });
  rlimit cpu{};
  ASSERT_EQ(::getrlimit(RLIMIT_RTTIME, &cpu), 0);
  EXPECT_LE(cpu.rlim_max, static_cast<rlim_t>(kRealtimeCpuLimit.count())) << "a runaway thread is stopped";
  EXPECT_LE(cpu.rlim_cur, cpu.rlim_max);
  const auto lines = log->with_message("real-time scheduling granted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.front().field("thread"), "test-render");
  EXPECT_EQ(lines.front().field("by"), "its own limit");
}

// A real-time thread of the process that spins (the web view makes some of its own threads
// real-time too) is sent back to normal scheduling at half the limit; the kernel would otherwise
// kill the whole program at the full limit.
TEST(Realtime, AThreadSpinningPastHalfTheLimitRunsOnAtNormalPriorityAndTheProcessLives) {
  if (inner()) GTEST_SKIP() << "the run without the right";
  if (!may_go_realtime_alone()) GTEST_SKIP() << "this process may not use real-time scheduling";
  (void)take_realtime_demotions();
  on_a_new_thread([&] {
    ::prctl(PR_SET_NAME, "test-spinner");
    ASSERT_TRUE(make_thread_realtime(kRenderPriority, "test-spinner").granted);
    // No blocking call: only the kernel's check can end this (or the bound, far past the limit).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::sched_getscheduler(0) != SCHED_OTHER && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
  });
  const auto demoted = take_realtime_demotions();
  EXPECT_EQ(demoted.count, 1u);
  EXPECT_EQ(demoted.last_thread, "test-spinner");
  rlimit cpu{};
  ASSERT_EQ(::getrlimit(RLIMIT_RTTIME, &cpu), 0);
  EXPECT_EQ(cpu.rlim_cur, cpu.rlim_max / 2) << "the next spinning thread is caught at half the limit again";
}

TEST(Realtime, WithoutTheRightItIsRefusedOnceInTheLogAndTheThreadRunsOn) {
  if (!inner()) {
    // No system bus either: RealtimeKit cannot be asked.
    EXPECT_EQ(run_without_the_right("Realtime.WithoutTheRightItIsRefusedOnceInTheLogAndTheThreadRunsOn",
                                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/teska-bus"),
              0);
    return;
  }
  ASSERT_FALSE(has_sys_nice()) << "setpriv left the capability";
  teska_testing::ScopedCaptureLog log;
  on_a_new_thread([&] {
    for (int i = 0; i < 2; ++i) {
      const auto outcome = make_thread_realtime(kRenderPriority, "test-render");
      EXPECT_FALSE(outcome.granted);
      EXPECT_NE(outcome.reason.find("its own limit: Operation not permitted"), std::string::npos) << outcome.reason;
      EXPECT_NE(outcome.reason.find("RealtimeKit: "), std::string::npos) << outcome.reason;
      EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    }
  });
  const auto lines = log->with_message("real-time scheduling refused");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, kiv_shared::log::Level::Warn) << "the first outcome of the process";
  EXPECT_EQ(lines[1].level, kiv_shared::log::Level::Debug) << "later ones only at debug level";
}

// RealtimeKit is a mock of its D-Bus interface on the private system bus; it records the request.
TEST(RealtimeOnBus, WithoutItsOwnRightTheThreadAsksRealtimeKit) {
  if (inner()) {
    ASSERT_FALSE(has_sys_nice());
    teska_testing::ScopedCaptureLog log;
    on_a_new_thread([&] {
      const auto outcome = make_thread_realtime(kRenderPriority, "test-render");
      EXPECT_TRUE(outcome.granted) << outcome.reason;
      EXPECT_EQ(outcome.way, RealtimeOutcome::Way::RealtimeKit);
      EXPECT_EQ(outcome.priority, kRenderPriority);
      std::ofstream(std::getenv("TESKA_REALTIME_TID")) << ::gettid();
    });
    const auto lines = log->with_message("real-time scheduling granted");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().field("by"), "RealtimeKit");
    return;
  }
  const auto bus = teska_testing::services_dir() / "bus" / "system_bus_socket";
  ASSERT_TRUE(std::filesystem::exists(bus)) << "the private bus is not running";
  teska_testing::TempDir dir{"teska-rtkit"};
  const auto calls = dir.path() / "calls.log";
  const auto tid_file = dir.path() / "tid";
  const std::string address = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus.string();
  const auto mock_template = teska_testing::source_dir() / "libs/sondo/tests/realtimekit_mock.py";
  const std::string start = address + " /usr/bin/python3 -m dbusmock --system --template " + mock_template.string() +
                            " -l " + calls.string() + " >/dev/null 2>&1 & echo $!";
  const auto pid = teska_testing::run_command(start);
  ASSERT_TRUE(pid.has_value());
  struct Stop {
    std::string pid;
    ~Stop() { std::system(("kill " + pid + " 2>/dev/null").c_str()); }
  } stop{*pid};
  const std::string owned = address +
                            " dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                            "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.RealtimeKit1 >/dev/null 2>&1";
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = std::system(owned.c_str()) == 0;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "the RealtimeKit mock did not come up";

  EXPECT_EQ(run_without_the_right("RealtimeOnBus.WithoutItsOwnRightTheThreadAsksRealtimeKit",
                                  address + " TESKA_REALTIME_TID=" + tid_file.string()),
            0);
  std::string tid;
  std::ifstream(tid_file) >> tid;
  ASSERT_FALSE(tid.empty());
  std::ifstream log_file(calls);
  std::stringstream text;
  text << log_file.rdbuf();
  EXPECT_NE(text.str().find("MakeThreadRealtime " + tid + " " + std::to_string(kRenderPriority)), std::string::npos)
      << text.str();
}
