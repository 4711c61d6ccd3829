/*
 * Plays a known tone into a sink, records it back and measures what came out, so tests can compare
 * the sound sent with the sound heard. ToneProbe's callbacks run on the stream's side and write
 * their findings under one mutex, then notify one condition variable; the test's thread reads
 * copies or sleeps in the wait methods under the same mutex. A recording is interleaved stereo
 * floats, the layout the analysis expects. The sink classes change the server when built and undo
 * it when destroyed.
 */
#include "pulse_support.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

#include "tests/support/alloc_counter.hpp"
#include "tests/support/services.hpp"

namespace sondo_testing {

namespace {

// The process id separates test programs running at the same time, and the atomic counter
// separates sinks made within one of them, from whichever thread.
std::string unique_sink_name() {
  static std::atomic<int> counter{0};
  return "sondo_t" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// A failed load leaves module_ empty, which is how loaded() reports it and why a later unload()
// has nothing to do.
ScopedNullSink::ScopedNullSink(std::string properties, std::string server)
    : name_(unique_sink_name()), server_(std::move(server)) {
  std::string args = "load-module module-null-sink sink_name=" + name_ + " rate=48000 channels=2";
  // The inner double quotes keep several space-separated properties together as the one value of
  // sink_properties.
  if (!properties.empty()) args += " 'sink_properties=\"" + properties + "\"'";
  module_ = trim(pactl(args, server_).value_or(""));
}

ScopedNullSink::~ScopedNullSink() {
  unload();
}

bool ScopedNullSink::unload() {
  if (module_.empty()) return false;
  bool done = pactl("unload-module " + module_, server_).has_value();
  // Cleared even when the command failed, so the destructor does not repeat an unload the test has
  // already asked for.
  module_.clear();
  return done;
}

ScopedDefaultSink::ScopedDefaultSink() : previous_(trim(pactl("get-default-sink").value_or(""))) {}
ScopedDefaultSink::~ScopedDefaultSink() {
  // If the default could not be read at the start, there is nothing to put back and the server is
  // left as it is.
  if (!previous_.empty()) pactl("set-default-sink " + previous_);
}

ToneProbe::ToneProbe(std::vector<double> frequencies, std::vector<float> amplitudes, std::uint32_t rate)
    : frequencies_(std::move(frequencies)), amplitudes_(std::move(amplitudes)), rate_(rate) {}

// The returned callback holds a pointer to this probe, so the probe must outlive the stream. The
// phases belong to the callback itself: each call here gives one that starts its sines at zero.
sondo::DataCallback ToneProbe::data_callback() {
  return [this, phase = std::vector<double>(frequencies_.size(), 0.0)](
             sondo::RenderBuffer& buffer, const sondo::RenderTimes& times) mutable {
    // What the render thread allocated since the previous period: this host's loop included.
    const std::size_t allocated = teska_testing::thread_allocations();
    teska_testing::reset_thread_allocations();
    auto samples = buffer.as<float>();
    const std::size_t channels = frequencies_.size();
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const std::size_t c = i % channels;
      samples[i] = amplitudes_[c] * static_cast<float>(std::sin(phase[c]));
      phase[c] += 2 * std::numbers::pi * frequencies_[c] / rate_;
      // One subtraction is enough while the frequency is below the sample rate, since a step is
      // then under a full turn (440 Hz at 48000 gives about 0.058 rad).
      if (phase[c] > 2 * std::numbers::pi) phase[c] -= 2 * std::numbers::pi;
    }
    std::lock_guard lock(mutex_);
    if (thread_name_.empty()) {
      std::array<char, 16> name{};
      ::pthread_getname_np(::pthread_self(), name.data(), name.size());
      thread_name_ = name.data();
    }
    // The first 20 periods are warm-up. The 21st is the first to count, and it adds what was
    // allocated since the 20th read the counter.
    if (++periods_ > 20) allocations_ += allocated;
    if (times.playback < times.callback) times_in_order_ = false;
    frames_ += samples.size() / channels;
    outside_ = times.outside;
    changed_.notify_all();
  };
}

sondo::OutsideLevel ToneProbe::outside() const {
  std::lock_guard lock(mutex_);
  return outside_;
}

bool ToneProbe::wait_for_outside(const sondo::OutsideLevel& level, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    // Volumes are compared within 0.01, so 0.295 passes for 0.3. A level already in place returns
    // at once.
    return outside_.muted == level.muted && std::fabs(outside_.volume - level.volume) < 0.01f;
  });
}

sondo::ErrorCallback ToneProbe::error_callback() {
  return [this](const sondo::HostError& error) {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
    changed_.notify_all();
  };
}

bool ToneProbe::wait_for_frames(std::uint64_t frames, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The target is fixed under the lock before waiting, so frames rendered earlier do not count
  // towards it.
  const std::uint64_t target = frames_ + frames;
  return changed_.wait_for(lock, limit, [&] { return frames_ >= target; });
}

bool ToneProbe::wait_for_errors(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return errors_.size() >= count; });
}

std::vector<sondo::HostError> ToneProbe::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}
std::uint64_t ToneProbe::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}
std::string ToneProbe::thread_name() const {
  std::lock_guard lock(mutex_);
  return thread_name_;
}
std::size_t ToneProbe::allocations_after_warm_up() const {
  std::lock_guard lock(mutex_);
  return allocations_;
}
bool ToneProbe::times_in_order() const {
  std::lock_guard lock(mutex_);
  return times_in_order_;
}

std::vector<float> record(const std::string& source, double seconds, const std::string& server) {
  // Whole frames are counted first, then two channels of four bytes: 1.5 s gives 72000 frames,
  // 576000 bytes.
  const auto bytes = static_cast<std::size_t>(seconds * 48000) * 2 * sizeof(float);
  auto raw =
      teska_testing::run_command(teska_testing::with_pulse_server(server) + "timeout 20 parec -d " + source +
                                 " --format=float32le --rate=48000 --channels=2 --raw --latency-msec=20"
                                 " 2>/dev/null | head -c " +
                                 std::to_string(bytes));
  std::vector<float> out;
  if (!raw) return out;
  out.resize(raw->size() / sizeof(float));
  std::memcpy(out.data(), raw->data(), out.size() * sizeof(float));
  return out;
}

// Works in two passes: the first finds the longest stretch of tone, the second measures frequency
// and level inside it only, so silence around it does not lower the rms.
ToneFound analyse(const std::vector<float>& stereo, int channel, std::uint32_t rate) {
  // The tone is the longest stretch of the channel without a gap: a gap is a run of quiet samples
  // far longer than a sine spends near zero (an underrun, or the start and end of the stream).
  constexpr std::size_t kGap = 16;
  const std::size_t frames = stereo.size() / 2;
  auto sample = [&](std::size_t i) { return stereo[2 * i + channel]; };
  std::size_t best_first = 0, best_last = 0, first = 0, quiet = kGap;
  bool in_tone = false;
  for (std::size_t i = 0; i < frames; ++i) {
    if (std::fabs(sample(i)) > 0.01f) {
      if (!in_tone) first = i;
      in_tone = true;
      quiet = 0;
      if (i - first > best_last - best_first) {
        best_first = first;
        // The end moves only on loud samples, so the quiet tail of a stretch is left out.
        best_last = i;
      }
    } else if (++quiet >= kGap) {
      in_tone = false;
    }
  }
  ToneFound found;
  // Silence, or a single loud sample, returns all zeros and avoids dividing by zero below.
  if (best_last <= best_first) return found;
  int crossings = 0;
  std::size_t first_crossing = 0, last_crossing = 0;
  double sum = 0;
  for (std::size_t i = best_first + 1; i <= best_last; ++i) {
    sum += static_cast<double>(sample(i)) * sample(i);
    if (sample(i - 1) < 0 && sample(i) >= 0) {
      if (crossings == 0) first_crossing = i;
      last_crossing = i;
      ++crossings;
    }
  }
  found.seconds = static_cast<double>(best_last - best_first) / rate;
  // Rising crossings come once a cycle, so n of them span n - 1 cycles: 11 crossings over 1091
  // samples at 48000 give about 440 Hz.
  if (crossings > 1)
    found.frequency = (crossings - 1) * static_cast<double>(rate) / (last_crossing - first_crossing);
  // The sum began one sample after best_first, so this difference is exactly the number of squares
  // added.
  found.rms = std::sqrt(sum / static_cast<double>(best_last - best_first));
  return found;
}

}  // namespace sondo_testing
