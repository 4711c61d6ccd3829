#include "sondo/realtime.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "shared/log.hpp"
#include "sondo/error.hpp"

namespace sondo {

namespace {

constexpr std::string_view kTarget = "sondo::realtime";
constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kObject = "/org/freedesktop/RealtimeKit1";
constexpr const char* kInterface = "org.freedesktop.RealtimeKit1";

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

// What the SIGXCPU handler leaves for `take_realtime_demotions`.
std::atomic<std::uint32_t> g_demoted{0};
std::array<std::atomic<char>, 16> g_demoted_name{};
// The soft limit the kernel raises by a second at each SIGXCPU; the handler puts it back.
std::atomic<rlim_t> g_soft_limit{RLIM_INFINITY};

// Runs on the thread that reached the soft limit: the kernel signals the thread that is running
// when it finds the limit passed. Only system calls, so it is safe in a signal handler.
void on_realtime_cpu_exceeded(int) {
  const int saved_errno = errno;
  const long policy = ::syscall(SYS_sched_getscheduler, 0) & ~static_cast<long>(SCHED_RESET_ON_FORK);
  if (policy == SCHED_FIFO || policy == SCHED_RR) {
    sched_param normal{};
    ::syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, &normal);
    char name[16] = {};
    ::prctl(PR_GET_NAME, name);
    for (std::size_t i = 0; i < g_demoted_name.size(); ++i) g_demoted_name[i].store(name[i], std::memory_order_relaxed);
    g_demoted.fetch_add(1, std::memory_order_release);
  }
  rlimit limit{};
  if (::syscall(SYS_prlimit64, 0, RLIMIT_RTTIME, nullptr, &limit) == 0) {
    limit.rlim_cur = g_soft_limit.load(std::memory_order_relaxed);
    ::syscall(SYS_prlimit64, 0, RLIMIT_RTTIME, &limit, nullptr);
  }
  errno = saved_errno;
}

// Installs the handler once, unless the program has its own for SIGXCPU.
void handle_realtime_cpu_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGXCPU, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = on_realtime_cpu_exceeded;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGXCPU, &action, nullptr);
  });
}

// Lowers the process's RLIMIT_RTTIME to at most `limit`: the kernel kills the process when one of
// its real-time threads runs that long without blocking, and signals it at the soft limit, half of
// it, where the thread is sent back to normal scheduling. Lowering needs no privilege. Answers the
// hard limit in effect.
rlim_t limit_realtime_cpu(std::chrono::microseconds limit) {
  handle_realtime_cpu_signal();
  rlimit current{};
  if (::getrlimit(RLIMIT_RTTIME, &current) != 0) return RLIM_INFINITY;
  const auto wanted = static_cast<rlim_t>(limit.count());
  rlim_t hard = current.rlim_max;
  if (hard == RLIM_INFINITY || hard > wanted) hard = wanted;
  const rlimit lowered{hard / 2, hard};
  g_soft_limit.store(lowered.rlim_cur, std::memory_order_relaxed);
  if (current.rlim_max == lowered.rlim_max && current.rlim_cur == lowered.rlim_cur) return hard;
  if (::setrlimit(RLIMIT_RTTIME, &lowered) != 0) {
    g_soft_limit.store(current.rlim_cur, std::memory_order_relaxed);
    return current.rlim_max;
  }
  return hard;
}

// The calling thread on SCHED_FIFO by the process's own right; an empty text on success.
std::string ask_own_limit(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return {};
  return os_error_text(errno);
}

struct KitAnswer {
  std::string error;  // empty: granted
  int priority = 0;
};

// Asks RealtimeKit to make thread `tid` of this process real-time; runs on a helper thread, since a
// system bus that does not answer must not hold the audio thread.
KitAnswer ask_realtime_kit(std::uint64_t tid, int priority, std::chrono::milliseconds bound) {
  KitAnswer answer;
  try {
    auto connection = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*connection, kService, kObject);
    const auto property = [&](const char* name) {
      sdbus::Variant value;
      proxy->callMethod("Get")
          .onInterface("org.freedesktop.DBus.Properties")
          .withTimeout(bound)
          .withArguments(std::string(kInterface), std::string(name))
          .storeResultsTo(value);
      return value;
    };
    const auto max_priority = property("MaxRealtimePriority").get<std::int32_t>();
    const auto max_cpu = property("RTTimeUSecMax").get<std::int64_t>();
    // RealtimeKit refuses a process whose real-time CPU limit exceeds its own.
    if (max_cpu > 0) limit_realtime_cpu(std::chrono::microseconds(max_cpu));
    answer.priority = std::max(1, std::min(priority, static_cast<int>(max_priority)));
    proxy->callMethod("MakeThreadRealtime")
        .onInterface(kInterface)
        .withTimeout(bound)
        .withArguments(tid, static_cast<std::uint32_t>(answer.priority));
  } catch (const sdbus::Error& e) {
    answer.error = e.getMessage().empty() ? e.getName() : e.getMessage();
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  return answer;
}

KitAnswer ask_realtime_kit_bounded(std::uint64_t tid, int priority, std::chrono::milliseconds bound) {
  auto promise = std::make_shared<std::promise<KitAnswer>>();
  auto answer = promise->get_future();
  try {
    std::thread([promise, tid, priority, bound] {
      // Nothing may escape a thread body.
      try {
        promise->set_value(ask_realtime_kit(tid, priority, bound));
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    return KitAnswer{e.what(), 0};
  }
  // The helper is left to finish on its own when the bus does not answer in time.
  if (answer.wait_for(bound + bound / 2) != std::future_status::ready)
    return KitAnswer{"the system bus did not answer", 0};
  return answer.get();
}

std::atomic<bool> g_logged{false};

void log_outcome(const RealtimeOutcome& outcome, std::string_view role) {
  namespace log = kiv_shared::log;
  const bool first = !g_logged.exchange(true);
  if (outcome.granted) {
    log::emit(first ? log::Level::Info : log::Level::Debug, kTarget, "real-time scheduling granted",
              {{"thread", role}, {"priority", outcome.priority}, {"by", realtime_way_text(outcome.way)}});
  } else {
    log::emit(first ? log::Level::Warn : log::Level::Debug, kTarget, "real-time scheduling refused",
              {{"thread", role}, {"reason", outcome.reason}});
  }
}

}  // namespace

RealtimeDemotions take_realtime_demotions() {
  RealtimeDemotions out;
  out.count = g_demoted.exchange(0, std::memory_order_acquire);
  if (out.count == 0) return out;
  for (const auto& c : g_demoted_name) {
    const char ch = c.load(std::memory_order_relaxed);
    if (ch == '\0') break;
    out.last_thread += ch;
  }
  return out;
}

std::string_view realtime_way_text(RealtimeOutcome::Way way) {
  switch (way) {
    case RealtimeOutcome::Way::OwnLimit:
      return "its own limit";
    case RealtimeOutcome::Way::RealtimeKit:
      return "RealtimeKit";
    case RealtimeOutcome::Way::None:
      break;
  }
  return "none";
}

RealtimeOutcome make_thread_realtime(int priority, std::string_view role, std::chrono::milliseconds bus_bound) {
  RealtimeOutcome outcome;
  // The CPU limit goes first: a thread must never run real-time without it.
  limit_realtime_cpu(kRealtimeCpuLimit);
  const std::string own = ask_own_limit(priority);
  if (own.empty()) {
    outcome.granted = true;
    outcome.way = RealtimeOutcome::Way::OwnLimit;
    outcome.priority = priority;
  } else {
    const auto kit = ask_realtime_kit_bounded(static_cast<std::uint64_t>(::gettid()), priority, bus_bound);
    if (kit.error.empty()) {
      outcome.granted = true;
      outcome.way = RealtimeOutcome::Way::RealtimeKit;
      outcome.priority = kit.priority;
    } else {
      outcome.reason = "its own limit: " + own + "; RealtimeKit: " + kit.error;
    }
  }
  log_outcome(outcome, role);
  return outcome;
}

}  // namespace sondo
