// A benchmark main that prints, after the usual table, how our code compares with the reference
// libraries measured in the same run: each line is the other benchmark's time over ours.
#pragma once

#include <string>

namespace teska_bench {

// After the run, prints "label: <other>/<ours> = r" for the two named benchmarks (their full
// names as Google Benchmark prints them).
void compare(std::string label, std::string ours, std::string other);

// The same with wall-clock times, for a reference that runs in a process of its own (a command
// such as `cp` or `zip`), whose work no CPU time of ours counts.
void compare_wall(std::string label, std::string ours, std::string other);

}  // namespace teska_bench
