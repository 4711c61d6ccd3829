/*
 * Runs the selected benchmarks, keeps the times of runs that did not fail while the usual table
 * prints, then prints a ratio for each stored pair. The pairs are stored by static initialisers in
 * the benchmark files, before main begins. Names are looked up only after the run, so a pair with
 * either side filtered out prints no line.
 */
#include "ratios.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

namespace teska_bench {

namespace {

struct Comparison {
  std::string label, ours, other;
  bool wall = false;
};

// Built at the first call, so an initialiser in another file can add a pair whatever the order of
// initialisation.
std::vector<Comparison>& comparisons() {
  static std::vector<Comparison> list;
  return list;
}

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // Time per iteration in the benchmark's own unit, so both sides of a pair must use the same
      // unit.
      times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
      wall_times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times(bool wall) const { return wall ? wall_times_ : times_; }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> wall_times_;
};

}  // namespace

void compare(std::string label, std::string ours, std::string other) {
  comparisons().push_back({std::move(label), std::move(ours), std::move(other), false});
}

void compare_wall(std::string label, std::string ours, std::string other) {
  comparisons().push_back({std::move(label), std::move(ours), std::move(other), true});
}

}  // namespace teska_bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  teska_bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool header = false;
  for (const auto& c : teska_bench::comparisons()) {
    const auto& times = reporter.times(c.wall);
    const auto a = times.find(c.ours), b = times.find(c.other);
    // The time of ours is the divisor below: 2.0 for ours and 3.0 for the other print 1.50.
    if (a == times.end() || b == times.end() || a->second <= 0) continue;
    if (!header) {
      std::printf("\ncost of the other over ours (above 1: ours is cheaper)\n");
      header = true;
    }
    std::printf("  %-72s %8.2f\n", c.label.c_str(), b->second / a->second);
  }
  benchmark::Shutdown();
  return 0;
}
