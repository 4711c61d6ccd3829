// A recording of a sink's monitor made in the test's own process, every channel, that keeps the
// stream's clock (as parec records, but knowing when): each read notes which recorded frame is being
// heard at that moment, so that a moment of the steady clock can be found in the recording and a
// recorded frame placed on the steady clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace teska_testing {

class Recorder {
 public:
  using Clock = std::chrono::steady_clock;

  // Records `source` on `server` (the PULSE_SERVER form) at 48 kHz in float, `seconds` of room kept.
  Recorder(std::string server, std::string source, std::uint16_t channels, double seconds = 60.0);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Connects and starts recording; false when the server or the source cannot be had.
  bool start();
  // Until the recording has delivered audio with its clock, `bound` at most: true once it has.
  bool wait_until_recording(std::chrono::milliseconds bound);
  void stop();

  // The recorded frame heard at `t`: from the readings near it, each a frame and a moment
  // (-1 when there is none).
  double frame_at(Clock::time_point t) const;
  // When recorded frame `frame` is heard, on the steady clock (the epoch when there is no reading).
  Clock::time_point moment_of(double frame) const;

  // The recording so far, interleaved, taken out (call once it has stopped).
  std::vector<float> take_samples();
  // While it records on: the frames recorded so far; those from `from` to `to` (interleaved, no
  // more than there are); and the recording before `frame` let go (its frames keep their numbers).
  std::uint64_t frames() const;
  std::vector<float> samples_between(std::uint64_t from, std::uint64_t to) const;
  void forget_before(std::uint64_t frame);
  std::uint16_t channels() const { return channels_; }
  // Times the recording fell behind and the server dropped audio.
  std::uint64_t overflows() const { return overflows_.load(); }
  // Stretches the server had nothing for (recorded as silence).
  std::uint64_t holes() const { return holes_.load(); }

 private:
  bool connect();
  void on_read();

  std::string server_;
  std::string source_;
  std::uint16_t channels_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::uint64_t forgotten_ = 0;  // frames let go before samples_[0]
  std::vector<std::pair<Clock::time_point, double>> clock_;
  std::atomic<std::uint64_t> overflows_{0};
  std::atomic<std::uint64_t> holes_{0};
};

// One channel of an interleaved recording.
std::vector<float> channel(const std::vector<float>& samples, std::uint16_t channels, std::uint16_t which);

}  // namespace teska_testing
