#include "sondo/realtime.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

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

constexpr std::string_view kLog = "sondo::realtime";
constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kObject = "/org/freedesktop/RealtimeKit1";
constexpr const char* kInterface = "org.freedesktop.RealtimeKit1";

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

// Lowers the process's RLIMIT_RTTIME to at most `limit` (both soft and hard: a thread past it is
// stopped). Lowering needs no privilege. Answers the hard limit in effect.
rlim_t limit_realtime_cpu(std::chrono::microseconds limit) {
  rlimit current{};
  if (::getrlimit(RLIMIT_RTTIME, &current) != 0) return RLIM_INFINITY;
  const auto wanted = static_cast<rlim_t>(limit.count());
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max <= wanted && current.rlim_cur <= current.rlim_max)
    return current.rlim_max;
  rlimit lowered{wanted, wanted};
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < wanted) lowered = {current.rlim_max, current.rlim_max};
  if (::setrlimit(RLIMIT_RTTIME, &lowered) != 0) return current.rlim_max;
  return lowered.rlim_max;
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
    log::emit(first ? log::Level::Info : log::Level::Debug, kLog, "real-time scheduling granted",
              {{"thread", role}, {"priority", outcome.priority}, {"by", realtime_way_text(outcome.way)}});
  } else {
    log::emit(first ? log::Level::Warn : log::Level::Debug, kLog, "real-time scheduling refused",
              {{"thread", role}, {"reason", outcome.reason}});
  }
}

}  // namespace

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
