// What any benchmark may need: a figure from the environment, a folder of its own for the run and
// a load on the other cores.
// Header-only, so a benchmark needs nothing more to link than Google Benchmark.
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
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

// The run's own folder in the temporary folder, "teska-<name>-<process id>", made at the first call
// and removed with everything in it when the benchmark exits. A run killed outright leaves its
// folder (songs of tens of megabytes): the first call removes those of runs that are gone.
inline const std::filesystem::path& run_folder(std::string_view name) {
  struct Folder {
    std::filesystem::path path;
    explicit Folder(std::string_view name) {
      const std::string prefix = "teska-" + std::string(name) + "-";
      const auto temp = std::filesystem::temp_directory_path();
      std::error_code ignored;
      for (const auto& entry : std::filesystem::directory_iterator(temp, ignored)) {
        const auto file = entry.path().filename().string();
        if (!file.starts_with(prefix)) continue;
        const pid_t owner = std::atoi(file.c_str() + prefix.size());
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH)
          std::filesystem::remove_all(entry.path(), ignored);
      }
      path = temp / (prefix + std::to_string(::getpid()));
      std::filesystem::create_directories(path);
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static Folder folder(name);
  return folder.path;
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
