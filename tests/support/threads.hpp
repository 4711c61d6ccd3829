// The threads of a process as the scheduler accounts for them (/proc/<pid>/task), for the tests,
// benchmarks and figures that look at what a program's threads are called, used and waited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace teska_testing {

struct ThreadFigures {
  std::filesystem::path path;  // its folder in /proc
  std::string name;            // its name (comm)
  std::uint64_t run_ns = 0;    // processor time
  std::uint64_t wait_ns = 0;   // time spent waiting for a processor
};

// Calls `each` with every thread listed in `tasks` ("/proc/self/task", "/proc/<pid>/task"). A
// process that has ended has none; a thread that ends meanwhile is passed over.
template <class Each>
void for_each_thread(const std::filesystem::path& tasks, Each each) {
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    ThreadFigures t;
    t.path = task.path();
    std::ifstream comm(t.path / "comm");
    std::getline(comm, t.name);
    std::ifstream stat(t.path / "schedstat");
    if (stat >> t.run_ns >> t.wait_ns) each(t);
  }
}

// A thread's context switches: voluntary ones (each a sleep, so one wake-up) and the others (the
// processor taken away).
struct ThreadSwitches {
  std::uint64_t voluntary = 0, involuntary = 0;
};
inline ThreadSwitches switches_of(const ThreadFigures& thread) {
  ThreadSwitches s;
  std::ifstream status(thread.path / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:"))
      s.voluntary = std::stoull(line.substr(line.find(':') + 1));
    else if (line.starts_with("nonvoluntary_ctxt_switches:"))
      s.involuntary = std::stoull(line.substr(line.find(':') + 1));
  }
  return s;
}

}  // namespace teska_testing
