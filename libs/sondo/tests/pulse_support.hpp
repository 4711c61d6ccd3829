// What the tests against a real PulseAudio server share: sinks of their own, a tone and its
// analysis, a recorder of what a stream reports, and (from the test support) a private server that
// a test may stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sondo/stream.hpp"
#include "tests/support/pulse_server.hpp"

namespace sondo_testing {

using teska_testing::pactl;
using teska_testing::PrivatePulseServer;

// A null sink of the test's own, with a name no other test uses, unloaded when it goes.
class ScopedNullSink {
 public:
  explicit ScopedNullSink(std::string properties = {}, std::string server = {});
  ~ScopedNullSink();
  ScopedNullSink(const ScopedNullSink&) = delete;
  ScopedNullSink& operator=(const ScopedNullSink&) = delete;

  const std::string& name() const { return name_; }
  bool loaded() const { return !module_.empty(); }
  // Unloads it now.
  bool unload();

 private:
  std::string name_;
  std::string module_;
  std::string server_;
};

// Puts the server's default sink back as it was when the object was made.
class ScopedDefaultSink {
 public:
  ScopedDefaultSink();
  ~ScopedDefaultSink();
  ScopedDefaultSink(const ScopedDefaultSink&) = delete;
  ScopedDefaultSink& operator=(const ScopedDefaultSink&) = delete;

 private:
  std::string previous_;
};

// A data callback playing one sine per channel, and what its stream reported.
class ToneProbe {
 public:
  ToneProbe(std::vector<double> frequencies, std::vector<float> amplitudes, std::uint32_t rate);

  sondo::DataCallback data_callback();
  sondo::ErrorCallback error_callback();

  // Waits (at most `limit`) until the callbacks have rendered `frames` frames more than now.
  bool wait_for_frames(std::uint64_t frames, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits (at most `limit`) until `count` errors have been reported in all.
  bool wait_for_errors(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<sondo::HostError> errors() const;
  std::uint64_t frames() const;
  // The render thread's name as the data callback saw it.
  std::string thread_name() const;
  // Allocations the render thread made between periods, after the first periods.
  std::size_t allocations_after_warm_up() const;
  bool times_in_order() const;
  // The stream's level in the desktop's mixer as the last period was told it.
  sondo::OutsideLevel outside() const;
  // Waits (at most `limit`) until a period is told that level.
  bool wait_for_outside(const sondo::OutsideLevel& level, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<double> frequencies_;
  std::vector<float> amplitudes_;
  std::uint32_t rate_;
  std::uint64_t frames_ = 0;
  std::vector<sondo::HostError> errors_;
  std::string thread_name_;
  std::size_t periods_ = 0;
  std::size_t allocations_ = 0;
  bool times_in_order_ = true;
  sondo::OutsideLevel outside_;
};

// Records `seconds` of stereo float32 at 48 kHz from `source` (a sink's monitor).
std::vector<float> record(const std::string& source, double seconds, const std::string& server = {});

struct ToneFound {
  double seconds = 0;    // the longest stretch of tone without a gap
  double frequency = 0;  // from its zero crossings
  double rms = 0;
};
// The tone on `channel` of interleaved stereo samples.
ToneFound analyse(const std::vector<float>& stereo, int channel, std::uint32_t rate);

}  // namespace sondo_testing
