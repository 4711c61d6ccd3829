// The seam between the device host's own rules and one sound system.
//
// Device, Devices and Stream hold the behaviour every sound system shares (argument checks, the
// offer list, the command queue, the render thread and its lifetime); a Host answers the questions
// only the sound system can answer. Two hosts exist: the PulseAudio host (pulse/) and the
// in-process fake host of the tests (fake/). Nothing here names a platform type.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sondo/config.hpp"
#include "sondo/device.hpp"
#include "sondo/error.hpp"
#include "sondo/stream.hpp"

namespace sondo {

struct EndpointListing {
  std::string id;
  DataFlow flow = DataFlow::Render;
};

// A device's mix format as the sound system states it.
struct MixFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<SampleFormat> format;  // absent: the system's format has no SampleFormat
  bool supported = true;               // the system accepts its own mix format for a stream
  BufferLimits buffer_limits;          // absent: the system does not say
  std::optional<std::chrono::nanoseconds> device_period;  // the system's default period, when known
};

// What a stream is asked to be, after the argument checks.
struct RenderRequest {
  OutputConfig config;
  SampleFormat format = SampleFormat::Float32;
  std::optional<std::chrono::nanoseconds> timeout;
};

// What the shared stream code offers a render engine. Render thread only.
class RenderContext {
 public:
  virtual ~RenderContext() = default;
  // The next command waiting, in order, or nothing.
  virtual std::optional<StreamCommand> take_command() noexcept = 0;
  // Fills `buffer` (a whole number of frames) with silence and hands it to the data callback.
  // Whatever the callback throws passes through (the render thread's body catches it).
  virtual void render(std::span<std::byte> buffer, const RenderTimes& times) = 0;
  // Calls the error callback with an error after which the stream goes on. Whatever the callback
  // throws passes through.
  virtual void report(const HostError& error) = 0;
  // Calls the error callback with the error that ends the loop; from the call on the stream takes
  // no more commands, so a caller told of the end finds it ended.
  virtual void fail(const HostError& error) = 0;
  virtual void count_underrun() noexcept = 0;
  virtual std::uint64_t underruns() const noexcept = 0;
  // Takes a pending request to rewrite (Stream::rewrite): true once per request.
  virtual bool take_rewrite() noexcept = 0;
  // Whether the data callback asked, for the buffer it was handed last, where the system was reading
  // when it had that buffer (RenderBuffer::ask_where_taken): true once per buffer asked about.
  virtual bool take_where_taken() noexcept = 0;
  // Takes a pending request to fill (Stream::fill_to): the moment asked for, once per request.
  virtual std::optional<StreamTime> take_fill() noexcept = 0;
  virtual void set_latency(std::chrono::nanoseconds latency) noexcept = 0;
  virtual const OutputConfig& config() const noexcept = 0;
  virtual SampleFormat format() const noexcept = 0;
  std::size_t bytes_per_frame() const noexcept { return sample_size(format()) * config().channels; }
};

// One stream's sound-system side, made on the caller's thread by Host::open_render and then owned
// by the stream's render thread.
class RenderEngine {
 public:
  virtual ~RenderEngine() = default;
  // Render thread. Runs the render loop until Terminate or a failure; a failure that ends the loop
  // is handed exactly once to ctx.fail before run returns.
  virtual void run(RenderContext& ctx) = 0;
  // Any thread, while run may be running: makes run look at the command queue soon.
  virtual void wake() noexcept = 0;
  virtual std::uint32_t buffer_frames() const noexcept = 0;
  virtual std::chrono::nanoseconds initial_latency() const noexcept = 0;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  virtual ~Host() = default;

  // "pulseaudio" or "fake".
  virtual std::string_view name() const noexcept = 0;
  // The render threads' name (at most 15 bytes).
  virtual const char* render_thread_name() const noexcept = 0;

  // Any thread. The active endpoints of both directions in the system's order. Errors carry the
  // context "Failed to enumerate audio endpoints".
  virtual std::expected<std::vector<EndpointListing>, HostError> list_endpoints() = 0;
  // Any thread. How many changes among its endpoints the system has told of since the host began
  // to follow them: an endpoint that appears, changes or goes, a new default, and the system lost,
  // gone silent or reached again. The first call starts following. Absent when the host cannot
  // follow them: a caller then lists again on its own time.
  virtual std::optional<std::uint64_t> endpoint_changes() { return std::nullopt; }
  // Any thread. The system let a question go unanswered past its bound and has not answered since
  // (it is there, but hung), as opposed to being absent or refusing.
  virtual bool silent() const noexcept { return false; }
  // Any thread, never waits on the system. A host that answers list_endpoints, current_default,
  // describe and mix_format from what the system last told of its endpoints (the news this host
  // follows, endpoint_changes), without asking it: what a caller that must never wait lists (the
  // window's thread). Its listing fails (HostNotAvailable) while the system cannot be reached, and
  // stays what the system last told while it is silent (there, but not answering). It opens no
  // stream. A host whose questions never wait (the fake host) answers itself.
  virtual std::shared_ptr<Host> known() { return shared_from_this(); }
  // Any thread. The id of the current default endpoint of `flow`; nothing when there is none or
  // the system cannot say.
  virtual std::optional<std::string> current_default(DataFlow flow) = 0;
  // Any thread. Described anew from the system.
  virtual std::expected<EndpointDescription, HostError> describe(std::string_view id, DataFlow flow) = 0;
  // Any thread. The device's mix format. Errors carry the context "Failed to get audio client" or
  // "Failed to get mix format".
  virtual std::expected<MixFormat, HostError> mix_format(const Device& device) = 0;
  // Any thread. Whether the system takes an input stream of this shape from the device.
  virtual bool accepts_capture(const Device& device, SampleFormat format, std::uint16_t channels,
                               std::uint32_t rate) = 0;
  // Any thread. Whether an output stream of this playable format can be opened on this host.
  virtual bool plays(SampleFormat) { return true; }
  // How much later than a stream's own reach (RenderTimes::changeable) a change should be timed so
  // that its render thread has woken to make it: the sound system's round trip and wake-up (none
  // for the fake host, whose streams render when told).
  virtual std::chrono::nanoseconds change_margin() const noexcept { return std::chrono::nanoseconds(0); }
  // How long after a stream starts the system's first account of when its frames are heard
  // (RenderTimes::reported_frame) comes at the latest: until then its estimate may be a buffer off,
  // so a change the stream must make at a given time is timed at least this far ahead. None for the
  // fake host, whose streams give one with their first period.
  virtual std::chrono::nanoseconds first_account_within() const noexcept { return std::chrono::nanoseconds(0); }
  // Whether a stream's RenderTimes::taking tells when the system begins to take its audio; until
  // its first callback says so, a new stream counts as not taken. (The fake host's streams are taken
  // from their first period, which the test drives.)
  virtual bool tells_taking() const noexcept { return false; }
  // Whether the render threads ask for real-time scheduling (the sound system's hosts do; the
  // fake host's threads, which only serve tests, do not).
  virtual bool wants_realtime() const noexcept { return false; }
  // Any thread. The clock the streams' RenderTimes are given on: the steady clock, unless the host
  // keeps a clock of its own (the fake host's manual clock).
  virtual StreamTime now() const;
  // The steady clock, as a StreamTime.
  static StreamTime steady_now();
  // Caller's thread. Sets up a stream that is not playing, on an output device, with a checked
  // request. Errors carry the contexts of the step that failed.
  virtual std::expected<std::unique_ptr<RenderEngine>, HostError> open_render(
      const Device& device, const RenderRequest& request) = 0;
};

// The offers of a device whose mix format is `mix` (shared by every host): per rate (output
// devices 8000..384000 Hz, input devices all rates, the mix rate appended when missing), every
// playable format that `accepts` allows (the host's own formats for an output device).
std::vector<FormatOffer> offers_for(
    DataFlow flow, const MixFormat& mix,
    const std::function<bool(SampleFormat, std::uint16_t, std::uint32_t)>& accepts);

// Frames in `period` at `rate`, truncated.
std::uint32_t frames_in(std::chrono::nanoseconds period, std::uint32_t rate) noexcept;

}  // namespace sondo
