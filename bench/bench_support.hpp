// What any benchmark may need: a figure from the environment and a load on the other cores.
// Header-only, so a benchmark needs nothing more to link than Google Benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

namespace teska_bench {

// The number of seconds in the environment variable `name`, or `fallback` when it is unset or not
// a positive number.
inline double env_seconds(const char* name, double fallback) {
  const char* text = std::getenv(name);
  const double v = text ? std::atof(text) : 0.0;
  return v > 0 ? v : fallback;
}

// Keeps `count` cores busy until it goes.
class Load {
 public:
  explicit Load(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        double x = 1.0;
        while (!stop_.load(std::memory_order_relaxed)) x = std::sin(x) + 1.0;
        benchmark::DoNotOptimize(x);
      });
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Every core but the one the benchmark runs on (one at least): the count for a `Load` beside it.
inline unsigned other_cores() {
  return std::max(1u, std::thread::hardware_concurrency() - 1);
}

}  // namespace teska_bench
