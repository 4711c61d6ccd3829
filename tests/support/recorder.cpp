/*
 * Records a source through PulseAudio's threaded mainloop: the loop's own thread appends audio to
 * samples_ and readings to clock_, while the test's thread queries them, both under mutex_.
 * start() makes the loop, then the context, then the stream, and stop() takes them all down.
 * Frames are numbered from the start of the recording, so samples_ begins at frame forgotten_.
 * frame_at() and moment_of() take the median of what the nearby readings suggest, so that a few
 * readings taken late do not move the answer.
 */
#include "tests/support/recorder.hpp"

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "tests/support/hearing.hpp"

namespace teska_testing {

namespace {

constexpr double kRate = kSongRate;
// The readings a moment is found from lie within this of it.
constexpr double kNearSeconds = 2.0;

void signal(void* self) {
  ::pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(self), 0);
}

// Reorders `v`, which must not be empty. An even count gives the upper of the two middle values: 3
// for {1, 2, 3, 4}.
double median_of(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

Recorder::Recorder(std::string server, std::string source, std::uint16_t channels, double seconds)
    : server_(std::move(server)), source_(std::move(source)), channels_(channels) {
  // Room made beforehand spares on_read() from copying the whole recording, with the mutex held,
  // each time the vector would grow. For 60 seconds of stereo that is 60 * 48000 * 2 = 5,760,000
  // floats.
  samples_.reserve(static_cast<std::size_t>(seconds * kRate) * channels);
}

Recorder::~Recorder() {
  stop();
}

bool Recorder::start() {
  loop_ = ::pa_threaded_mainloop_new();
  if (!loop_ || ::pa_threaded_mainloop_start(loop_) < 0) return false;
  ::pa_threaded_mainloop_lock(loop_);
  // The loop's thread is already running, so libpulse may be called only under the loop's lock.
  // When this fails, what was made stays in the members for stop() to release.
  const bool ok = connect();
  ::pa_threaded_mainloop_unlock(loop_);
  return ok;
}

bool Recorder::wait_until_recording(std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Audio can arrive before the stream has any timing, and frame_at() would then have no
      // reading to work from, so both are awaited.
      if (!samples_.empty() && !clock_.empty()) return true;
    }
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the recorder's thread fills it
  }
}

void Recorder::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!loop_) return;
  ::pa_threaded_mainloop_lock(loop_);
  // Disconnecting needs the lock while the loop's thread runs, but the lock must be released
  // before the loop is stopped, since that waits for the thread to finish.
  if (stream_) ::pa_stream_disconnect(stream_);
  if (context_) ::pa_context_disconnect(context_);
  ::pa_threaded_mainloop_unlock(loop_);
  ::pa_threaded_mainloop_stop(loop_);
  // No callback can run any more, so the references are dropped without the lock.
  if (stream_) ::pa_stream_unref(stream_);
  if (context_) ::pa_context_unref(context_);
  ::pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
  stream_ = nullptr;
  context_ = nullptr;
}

double Recorder::frame_at(Clock::time_point t) const {
  std::lock_guard lock(mutex_);
  std::vector<double> guesses;
  for (const auto& [when, frame] : clock_) {
    const double apart = std::chrono::duration<double>(t - when).count();
    // Each reading is carried forward or back at the nominal rate: frame 96000 read half a second
    // before `t` suggests 96000 + 0.5 * 48000 = 120000.
    if (std::fabs(apart) <= kNearSeconds) guesses.push_back(frame + apart * kRate);
  }
  return guesses.empty() ? -1 : median_of(guesses);
}

// The inverse of frame_at(). Guesses are kept as seconds from the first reading so that a median
// can be taken of them: if frame 96000 was read 2 s after it, frame 120000 is put at 2.5 s.
Recorder::Clock::time_point Recorder::moment_of(double frame) const {
  std::lock_guard lock(mutex_);
  std::vector<double> guesses;  // seconds since the first reading
  if (clock_.empty()) return {};
  const auto origin = clock_.front().first;
  for (const auto& [when, at] : clock_) {
    const double apart = (frame - at) / kRate;
    if (std::fabs(apart) <= kNearSeconds)
      guesses.push_back(std::chrono::duration<double>(when - origin).count() + apart);
  }
  if (guesses.empty()) return {};
  return origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(median_of(guesses)));
}

std::vector<float> Recorder::take_samples() {
  std::lock_guard lock(mutex_);
  return std::move(samples_);
}

std::uint64_t Recorder::frames() const {
  std::lock_guard lock(mutex_);
  return forgotten_ + samples_.size() / channels_;
}

std::vector<float> Recorder::samples_between(std::uint64_t from, std::uint64_t to) const {
  std::lock_guard lock(mutex_);
  const std::uint64_t have = forgotten_ + samples_.size() / channels_;
  // Limits the range to the frames held: with frames 1000 to 5000 held, 500 to 9000 becomes 1000
  // to 5000. `to` is clamped against the new `from`, so a reversed range comes out empty.
  from = std::clamp(from, forgotten_, have);
  to = std::clamp(to, from, have);
  return {samples_.begin() + static_cast<std::ptrdiff_t>((from - forgotten_) * channels_),
          samples_.begin() + static_cast<std::ptrdiff_t>((to - forgotten_) * channels_)};
}

void Recorder::forget_before(std::uint64_t frame) {
  std::lock_guard lock(mutex_);
  // The comparison keeps the unsigned subtraction from wrapping when `frame` was already let go.
  // With forgotten_ at 1000 and 4000 frames held, a `frame` of 3000 drops 2000 and moves
  // forgotten_ to 3000.
  const std::uint64_t drop =
      std::min<std::uint64_t>(frame > forgotten_ ? frame - forgotten_ : 0, samples_.size() / channels_);
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop * channels_));
  forgotten_ += drop;
  // The readings older than the frames kept are of no more use.
  std::erase_if(clock_,
                [&](const auto& reading) { return reading.second + kNearSeconds * kRate < forgotten_; });
}

// With the loop's lock held.
bool Recorder::connect() {
  context_ = ::pa_context_new(::pa_threaded_mainloop_get_api(loop_), "test recorder");
  if (!context_) return false;
  ::pa_context_set_state_callback(
      context_, [](pa_context*, void* loop) { signal(loop); }, loop_);
  // Without autospawn, a missing server is a failure instead of a reason for libpulse to start
  // one.
  if (::pa_context_connect(context_, server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  // The wait releases the loop's lock while it sleeps, which lets the state callback run and
  // signal. Intermediate states signal too, so the state is read again after each wake.
  for (;;) {
    const auto now = ::pa_context_get_state(context_);
    if (now == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(now)) return false;
    ::pa_threaded_mainloop_wait(loop_);
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSongRate, static_cast<std::uint8_t>(channels_)};
  // The source's own channel order, never remixed (the default maps for four and six channels are
  // others).
  pa_channel_map map;
  if (channels_ == 4)
    ::pa_channel_map_parse(&map, "front-left,front-right,rear-left,rear-right");
  else if (channels_ == 6)
    ::pa_channel_map_parse(&map, "front-left,front-right,rear-left,rear-right,front-center,lfe");
  else
    ::pa_channel_map_init_auto(&map, channels_, PA_CHANNEL_MAP_DEFAULT);
  stream_ = ::pa_stream_new(context_, "test recording", &spec, &map);
  if (!stream_) return false;
  ::pa_stream_set_state_callback(
      stream_, [](pa_stream*, void* loop) { signal(loop); }, loop_);
  ::pa_stream_set_read_callback(
      stream_, [](pa_stream*, std::size_t, void* self) { static_cast<Recorder*>(self)->on_read(); }, this);
  ::pa_stream_set_overflow_callback(
      stream_, [](pa_stream*, void* self) { static_cast<Recorder*>(self)->overflows_.fetch_add(1); }, this);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Pieces of 5 ms, 240 frames, make the reads and so the clock readings frequent.
  attr.fragsize = static_cast<std::uint32_t>(::pa_usec_to_bytes(5000, &spec));
  // The two timing flags keep the stream's time up to date by themselves, so on_read() can ask for
  // it without waiting on the server.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                     PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_NO_REMIX_CHANNELS);
  if (::pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) return false;
  for (;;) {
    const auto now = ::pa_stream_get_state(stream_);
    if (now == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(now)) return false;
    ::pa_threaded_mainloop_wait(loop_);
  }
}

// Runs on the loop's thread, as the stream's read callback.
void Recorder::on_read() {
  // The recording must not fall behind on a loaded machine (the server drops what overflows its
  // queue, and the recording would come out short): real-time when this process may.
  thread_local bool raised = false;
  if (!raised) {
    raised = true;
    const sched_param param{.sched_priority = 10};
    (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
  }
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (::pa_stream_readable_size(stream_) > 0) {
    // Zero bytes means an empty buffer, which must not be dropped; a hole has a length but no
    // data, and is.
    if (::pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
    // Taken right beside the stream's time and before the mutex, so that waiting for a reader of
    // the recording cannot pull the two apart.
    const auto now = Clock::now();
    pa_usec_t heard = 0;
    const bool timed = ::pa_stream_get_time(stream_, &heard) == 0;
    {
      std::lock_guard lock(mutex_);
      const std::size_t count = bytes / sizeof(float);
      if (data) {
        const auto* f = static_cast<const float*>(data);
        samples_.insert(samples_.end(), f, f + count);
      } else {
        // Silence of the hole's length keeps later frames in step with the clock.
        samples_.insert(samples_.end(), count, 0.0f);  // a hole in the recording
        holes_.fetch_add(1);
      }
      // Microseconds to frames: 2,500,000 become 120000.
      if (timed) clock_.emplace_back(now, static_cast<double>(heard) * kRate / 1e6);
    }
    ::pa_stream_drop(stream_);
  }
}

// `channels` must not be zero. For stereo, a `which` of 1 takes samples 1, 3, 5 and so on.
std::vector<float> channel(const std::vector<float>& samples, std::uint16_t channels, std::uint16_t which) {
  std::vector<float> out;
  out.reserve(samples.size() / channels);
  for (std::size_t i = which; i < samples.size(); i += channels) out.push_back(samples[i]);
  return out;
}

}  // namespace teska_testing
