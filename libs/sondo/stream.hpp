// Output streams: one render thread per stream calls the caller's data callback once per period
// with the free part of the device buffer, and hands every failure to the error callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include "sondo/config.hpp"
#include "sondo/device.hpp"
#include "sondo/error.hpp"

namespace sondo {

// The system chooses the buffer.
struct SystemDefault {
  friend bool operator==(const SystemDefault&, const SystemDefault&) = default;
};
// A buffer of this many frames (more than 0).
struct FixedFrames {
  std::uint32_t frames = 0;
  friend bool operator==(const FixedFrames&, const FixedFrames&) = default;
};
using BufferRequest = std::variant<SystemDefault, FixedFrames>;

struct OutputConfig {
  std::uint16_t channels = 0;     // at least 1
  std::uint32_t sample_rate = 0;  // frames per second, at least 1
  BufferRequest buffer = SystemDefault{};
  // How the stream is named where the desktop lists its streams (the system mixer), and what the
  // sound server remembers its volume and mute by: one name per output ("TESKA — PA"), so that
  // muting one output from outside never mutes another. Empty: the program's own name.
  std::string name{};
};

// What was done to a stream from outside the program, in the desktop's system mixer: muted, or
// its volume set below full (1.0 is the mixer's 100 %).
struct OutsideLevel {
  bool muted = false;
  float volume = 1.0f;
  bool full() const noexcept { return !muted && volume >= 1.0f; }
  friend bool operator==(const OutsideLevel&, const OutsideLevel&) = default;
};

enum class StreamCommand : std::uint8_t { Play, Pause, Terminate };

// A moment on the monotonic clock, as time since its origin.
struct StreamTime {
  std::chrono::nanoseconds since_origin{0};
  friend auto operator<=>(const StreamTime&, const StreamTime&) = default;
};

struct RenderTimes {
  StreamTime callback;  // when the callback was called, on the host's clock (Host::now)
  StreamTime playback;  // when the first frame handed over will be heard
  // The first frame's place on the stream's timeline: frames since the stream started, the time the
  // device played on without data (an underrun) included, so that frame k is always heard k frames
  // after frame 0. A buffer that starts before the end of what was handed over earlier replaces
  // that part of it (a rewrite, see Stream::rewrite).
  std::uint64_t frame = 0;
  // When the earliest frame a rewrite could still replace will be heard: how soon a change asked for
  // now can be heard at best.
  StreamTime changeable;
  // Times the device ran out of data since the stream was built (Stream::underruns).
  std::uint64_t underruns = 0;
  // The sound system's own account, when it gives one: frame `reported_frame` of the timeline is
  // heard at `reported_heard`, from where the system was reading the stream and how long its output
  // holds what it read, both taken at one moment. Unlike `playback`, which is interpolated between
  // such accounts and wanders with the interpolation, it moves only when what is heard moves; a
  // report that arrived late only makes it later. Absent: the system gave none yet.
  std::optional<std::uint64_t> reported_frame;
  StreamTime reported_heard;
  // How far from the truth that account may be, either way. 0: the system's account is exact as it
  // gave it (a late one only later). More: the system answers coarsely (it takes the stream a period
  // at a time and says nothing of its output) and the host's account is what its recent answers
  // bracket, the best it knows now; it narrows as answers come.
  std::chrono::nanoseconds reported_within{0};
  // The frame of the timeline at which the system last ran out of data (where its latest underrun
  // began), when it says. Absent: not known (no underrun yet, or the system does not say).
  std::optional<std::uint64_t> gap_from_frame;
  // An underrun on this stream leaves its timeline where it was: the system played silence for the
  // frames that came late and drops them when they come, so the accounts it gave before the gap
  // still hold after it. False: the system may have shifted the stream with the gap.
  bool gaps_keep_time = false;
  // After an underrun the system is asked, right behind the write that refills it, when it had
  // that write: it takes in what it is sent in order, so by `taken_by` it held every frame before
  // `taken_frame`, and the silence had ended. (A system too busy to read what it was sent had it
  // late, long after the writes were made.) `tells_when_taken`: the host asks; `taken_frame` is
  // absent until the first answer, and `taken_by` is 0 when an answer did not say when.
  bool tells_when_taken = false;
  std::optional<std::uint64_t> taken_frame;
  StreamTime taken_by;
  // The buffer belongs to a rewrite (Stream::rewrite) that began at this frame: the rewrite's first
  // buffer starts there, and one the host hands over in several buffers goes on in the next ones.
  // Absent for a buffer that follows what was handed over before.
  std::optional<std::uint64_t> rewrite_from;
  // The system is asked, right behind a write, how far it had got when it had it: after every
  // rewrite (as a whole), and after a buffer whose callback asked (RenderBuffer::ask_where_taken).
  // The last answer: the write that began at frame `from` reached the system while it was sounding
  // frame `reading` (what it had read ahead of that and could still take back, it takes the write's
  // frames for). What that write placed before `reading` came too late to be heard. Absent until an
  // answer tells, and for a host that does not ask.
  struct WriteTaken {
    std::uint64_t from = 0;
    std::uint64_t reading = 0;
  };
  std::optional<WriteTaken> write_taken;
  // How long a change sent now may take, at the most, to be in the system's hands: what the system
  // has lately taken, at the most, to take in what the stream sent it (its slowest answer of late),
  // once for a host that sends a change at once, twice for one that must first ask the system where
  // it reads. A server that a busy machine keeps from running holds what it is sent meanwhile, and
  // may do so again at any moment: a change that must be in its hands by a given moment is sent at
  // least that long before it. 0 for a host that cannot tell.
  std::chrono::nanoseconds turnaround{0};
  // The system stood still under the stream (it stopped answering, and the stream was told its audio
  // is not taken, UnderrunOverrun) and runs again: how many times since the stream was built, told
  // from the first buffer after each return on. `return_kept`, of the last: the system still held
  // audio the stream had given it and plays on from where its sound stopped, at the moment it runs
  // again (a system that resumes its output where it stopped); false: it had played or dropped all
  // of it, and the stream's sound goes on only with what is written from this buffer on, whose
  // first frame is where that sound stopped on the stream's timeline.
  std::uint64_t returns = 0;
  bool return_kept = false;
  // The system takes the stream's audio: it has begun reading what the stream was given. A device
  // just made, or waking from suspend, reads nothing for a while (up to seconds) after the stream
  // starts: until it does, nothing written is heard, and neither the accounts nor the estimates say
  // when it will be. A host that cannot tell says true.
  bool taking = true;
  // The stream's level as the desktop's mixer has it now (full unless someone changed it there).
  OutsideLevel outside;
};

// The free part of the device buffer, already filled with the format's silence: interleaved
// samples of the stream's format and channel count, a whole number of frames.
class RenderBuffer {
 public:
  RenderBuffer(std::byte* data, std::size_t samples, SampleFormat format) noexcept
      : data_(data), samples_(samples), format_(format) {}

  SampleFormat format() const noexcept { return format_; }
  std::size_t samples() const noexcept { return samples_; }
  // Asks the host to find out, right behind the write of this buffer, where the system was reading
  // when it had it (RenderTimes::write_taken): whether the buffer's first frames came in time to be
  // heard. A rewrite is asked about as a whole in any case; a host that cannot ask does nothing.
  void ask_where_taken() noexcept { asked_ = true; }
  bool asked_where_taken() const noexcept { return asked_; }
  std::span<std::byte> bytes() const noexcept { return {data_, samples_ * sample_size(format_)}; }

  // The same memory as samples of the stream's type. Empty when T is not the stream's format.
  template <class T>
  std::span<T> as() const noexcept {
    if (!matches<T>()) return {};
    return {reinterpret_cast<T*>(data_), samples_};
  }

 private:
  template <class T>
  bool matches() const noexcept {
    if constexpr (std::is_same_v<T, float>)
      return format_ == SampleFormat::Float32;
    else if constexpr (std::is_same_v<T, double>)
      return format_ == SampleFormat::Float64;
    else if constexpr (std::is_same_v<T, std::int16_t>)
      return format_ == SampleFormat::Int16;
    else if constexpr (std::is_same_v<T, std::int32_t>)
      return format_ == SampleFormat::Int32 || format_ == SampleFormat::Int24;
    else if constexpr (std::is_same_v<T, std::int64_t>)
      return format_ == SampleFormat::Int64;
    else if constexpr (std::is_same_v<T, std::uint8_t>)
      return format_ == SampleFormat::Uint8;
    else
      return false;
  }

  std::byte* data_;
  std::size_t samples_;
  SampleFormat format_;
  bool asked_ = false;
};

// Render thread only. Must not block, lock, allocate or log: it runs once per device period.
using DataCallback = std::function<void(RenderBuffer& buffer, const RenderTimes& times)>;
// Render thread only, behind a mutex. An error of any kind but RouteChanged and UnderrunOverrun
// ends the stream: by the time the callback is called, play already fails, and neither callback is
// called again.
using ErrorCallback = std::function<void(const HostError& error)>;

namespace detail {
class StreamShared;
}

// A stream's Stream::rewrite, callable from any thread for as long as the handle exists, also after
// the stream is gone (it then does nothing). Copyable; never waits.
class RewriteTrigger {
 public:
  RewriteTrigger() = default;
  void rewrite() const noexcept;

 private:
  friend class Stream;
  explicit RewriteTrigger(std::shared_ptr<detail::StreamShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::StreamShared> shared_;
};

// The caller's handle of one output stream. Dropping it stops the render thread and waits for it
// to end (without waiting when dropped from the stream's own callbacks); afterwards neither
// callback runs again.
class Stream {
 public:
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Any thread. Starts the stream. Fails with "Stream command channel closed"
  // (ConfigInvalidated) when the render thread has ended.
  std::expected<void, HostError> play();

  // Any thread, never waiting. Asks the render thread to hand the data callback, at once, a buffer
  // that starts at the earliest frame still waiting to be heard, so that what was handed over
  // before can be replaced without waiting for the device's buffer to drain. It may start a little
  // before that frame, where the host's account of where the system reads lags behind it: what the
  // buffer places there is not heard (a callback that renders those frames again as it rendered
  // them before changes nothing heard). A host that cannot replace queued audio hands over the next
  // buffer as usual.
  void rewrite() noexcept;
  // A handle that rewrites this stream from any thread.
  RewriteTrigger rewrite_trigger() const noexcept;
  // Any thread, never waiting. Asks the render thread to hand the device, once, what it needs beyond
  // what it has so that its audio runs until it is heard at `until` (the data callback goes on from
  // where it was): several streams of one system filled to one moment run out of audio at that same
  // moment, should the system stop asking for more. A host that cannot tell when its audio is heard
  // does nothing.
  void fill_to(StreamTime until) noexcept;

  // Any thread: figures measured on the stream.
  // Times the device ran out of data since the stream was built.
  std::uint64_t underruns() const noexcept;
  // The delay from the callback to the sound, as last reported by the system.
  std::chrono::nanoseconds latency() const noexcept;
  // Size of the device buffer in frames.
  std::uint32_t buffer_frames() const noexcept;
  // Periods rendered (data callback calls) since the stream was built.
  std::uint64_t periods() const noexcept;

 private:
  friend std::expected<Stream, HostError> build_output_stream(const Device&, const OutputConfig&,
                                                              SampleFormat, DataCallback, ErrorCallback,
                                                              std::optional<std::chrono::nanoseconds>);
  friend std::optional<StreamCommand> send_stream_command(Stream& stream, StreamCommand command);

  explicit Stream(std::shared_ptr<detail::StreamShared> shared, std::thread thread) noexcept;
  void drop() noexcept;

  std::shared_ptr<detail::StreamShared> shared_;
  std::thread thread_;
};

// Sets up a stream on `device` that does not play until told to. `timeout` bounds the waits on the
// sound server during the build (never longer than the host's own bound).
std::expected<Stream, HostError> build_output_stream(const Device& device, const OutputConfig& config,
                                                     SampleFormat format, DataCallback data_callback,
                                                     ErrorCallback error_callback,
                                                     std::optional<std::chrono::nanoseconds> timeout = {});

// Any thread. Hands the command to the render thread and wakes it; answers the command back when
// the render thread no longer takes commands.
std::optional<StreamCommand> send_stream_command(Stream& stream, StreamCommand command);

}  // namespace sondo
