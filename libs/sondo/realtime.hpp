// Real-time scheduling for the audio threads (the render threads and the engine's worker), where
// the system allows it.
//
// A thread first asks for SCHED_FIFO on the process's own real-time limit (RLIMIT_RTPRIO, or the
// capability CAP_SYS_NICE); when that is refused it asks RealtimeKit over the system D-Bus, as
// desktop audio programs do. Either way the thread is marked SCHED_RESET_ON_FORK, so a process
// started from it never inherits the priority, and the process's RLIMIT_RTTIME is set first, so a
// real-time thread that spins without blocking cannot freeze the machine. The limit holds for every
// real-time thread of the process, the web view's own among them: a thread that reaches half of it
// is told so by the kernel (SIGXCPU) and goes back to normal scheduling, so that the program is
// never killed at the full limit for it (`take_realtime_demotions`). Nothing fails when neither way
// is open: the thread keeps its normal scheduling.
//
// The first outcome of the process is logged once ("real-time scheduling granted" or "real-time
// scheduling refused"); later threads log theirs at debug level only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace sondo {

// The priorities asked for: the render threads above the worker that feeds them, both low in the
// real-time range (RealtimeKit's usual ceiling is 20) and just above 5, where the desktop's sound
// server runs and where the web view makes its own IPC threads round-robin. A render thread at their
// level waits for a busy one of them to block or to use up its time slice, longer than the audio it
// has queued ahead (238 ms, measured behind bursts of 250 ms); one level above, it takes the
// processor as soon as it wakes and gives it back within a period's work.
inline constexpr int kRenderPriority = 7;
inline constexpr int kWorkerPriority = 6;

// The CPU time a real-time thread may use without blocking before the kernel steps in (the limit
// RealtimeKit itself allows).
inline constexpr std::chrono::microseconds kRealtimeCpuLimit{200'000};

struct RealtimeOutcome {
  enum class Way : std::uint8_t { None, OwnLimit, RealtimeKit };
  bool granted = false;
  Way way = Way::None;
  int priority = 0;    // the priority in effect when granted
  std::string reason;  // why not, when refused
};

// Calling thread. Asks for real-time scheduling at `priority` (lowered to what RealtimeKit allows
// when it is asked). Waits at most `bus_bound` for the system bus. `role` names the thread in the
// log line.
RealtimeOutcome make_thread_realtime(int priority, std::string_view role,
                                     std::chrono::milliseconds bus_bound = std::chrono::milliseconds(1000));

// The real-time threads sent back to normal scheduling since the last call, and the name of the
// last one; for a thread that is not signal-bound to log it.
struct RealtimeDemotions {
  std::uint32_t count = 0;
  std::string last_thread;
};
RealtimeDemotions take_realtime_demotions();

// The text of a way, for logs and tests: "none", "its own limit", "RealtimeKit".
std::string_view realtime_way_text(RealtimeOutcome::Way way);

}  // namespace sondo
