// An in-process host for tests: endpoints the test configures, data callbacks driven with fixed
// periods on each stream's own render thread, and every failure on demand.
//
// Two clocks: with FakeClock::Manual nothing renders until the test says so (FakeStream::run,
// FakeHost::run_periods), which makes tests of the layers above exact; with FakeClock::Timed each
// playing stream renders one period per period of wall-clock time, like a sound card. The manual
// clock is virtual: a device's time is the frames it has played at its own rate, and the host's
// `now` is the latest time any of its devices has reached, so streams played in step (run_periods)
// share one time base. A device may run fast or slow by a few parts per million (clock_ppm), as
// two real sound cards do against each other.
//
// A stream may keep audio queued ahead of what its device plays (FakeHostOptions::queue_periods), as
// a sound server does; a rewrite (Stream::rewrite) then hands the data callback that queued part
// again.
//
// Render threads are named "sondo_fake_out". Every wait of the test side is bounded, so a callback
// that never returns fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sondo/host.hpp"

namespace sondo {

struct FakeEndpoint {
  std::string id;
  std::string name = "Fake interface";  // "" makes describe_device fail ("Failed to retrieve device name")
  DataFlow flow = DataFlow::Render;
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::optional<SampleFormat> mix_format = SampleFormat::Float32;  // absent: a format with no SampleFormat
  bool mix_format_supported = true;
  BufferLimits buffer_limits{};
  std::optional<std::chrono::nanoseconds> device_period = std::chrono::milliseconds(10);
  std::vector<std::uint32_t> capture_rates{};  // rates an input accepts; empty: all
  std::optional<std::string> driver{};
  EndpointKind kind = EndpointKind::Speaker;
  EndpointBus bus = EndpointBus::Usb;
  // How much faster than nominal the device's clock runs, in parts per million (negative: slower).
  double clock_ppm = 0.0;
  // How far the times the device reports may stray from the truth, either way (a sound server's
  // timing estimates jitter); each report strays by its own amount, the same on every run.
  std::chrono::nanoseconds timing_jitter{0};
  // The device's underruns leave its timeline where it was (RenderTimes::gaps_keep_time), as a
  // sound server that never waits to refill does; `stall` still shifts it.
  bool gaps_keep_time = false;
};

enum class FakeClock : std::uint8_t { Manual, Timed };

struct FakeHostOptions {
  FakeClock clock = FakeClock::Manual;
  // The period of a stream built with the system's default buffer; a FixedFrames request sets the
  // period itself. The device buffer holds two periods.
  std::uint32_t default_period_frames = 480;
  // What each stream keeps of its output for take_output: the most recent seconds.
  double capture_seconds = 4.0;
  // Periods each stream keeps written ahead of the one its device plays; 0: a period is played as
  // soon as it is written.
  std::uint32_t queue_periods = 0;
};

// The operations a test can make fail once (FakeHost::fail_next).
enum class FakeOperation : std::uint8_t { Listing, Describe, Config, Build };

class FakeHost;

// A test's view of one stream built on the fake host.
class FakeStream {
 public:
  ~FakeStream();

  // The endpoint the stream plays on now (a default-device stream moves with the default).
  std::string device_id() const;
  bool on_default_device() const noexcept { return follows_default_; }
  const OutputConfig& config() const noexcept { return config_; }
  SampleFormat format() const noexcept { return format_; }
  std::uint32_t period_frames() const noexcept { return period_frames_; }
  std::uint32_t buffer_frames() const noexcept;

  bool playing() const;
  // The render loop has ended (a failure, or the handle was dropped).
  bool ended() const;
  // Times the stream was started (a Play while already playing does not count).
  std::uint64_t starts() const;
  // Periods that reached the data callback.
  std::uint64_t periods() const;

  // Manual clock: renders `count` periods on the render thread and answers how many reached the
  // data callback (none while the stream is not playing or after it ended). Waits for them.
  std::size_t run(std::size_t count = 1);
  // Manual clock: one buffer event that finds `free_frames` frames free (0: a full buffer, which
  // calls no data callback; at most buffer_frames). Answers whether the data callback ran.
  bool run_with_free(std::uint32_t free_frames);
  // Manual clock: renders the periods that start before `time` on this device's own clock (a
  // device running fast renders more of them). Answers how many reached the data callback.
  std::size_t run_until(StreamTime time);
  // Manual clock: the device plays `frames` frames of silence without asking for them (it lost
  // time: an underrun); the frames written for that time are dropped.
  void lose(std::uint32_t frames);
  // Manual clock: the device plays `frames` frames of silence and then what it held, from where it
  // was: everything after is heard that much later (a server that shifts a stream after an
  // underrun). Counted as an underrun.
  void stall(std::uint32_t frames);
  // The same without an underrun reported: the device's audio is heard `frames` frames later from
  // now on, and nothing says so but the times (a stream its server started or moved late).
  void shift(std::uint32_t frames);
  // From now on the times the device reports are `bias` later than the truth, with nothing heard
  // moving (a server's interpolated estimate that wandered off); its own account of where it reads
  // (RenderTimes::reported_frame) stays true.
  void misreport(std::chrono::nanoseconds bias);
  // The device's next `count` accounts of where it reads (RenderTimes::reported_heard) come `late`
  // with nothing heard moving (a server busy just after a gap, answering late), each saying it may
  // be `within` off the truth (RenderTimes::reported_within: a server that answers coarsely).
  void delay_accounts(std::chrono::nanoseconds late, std::size_t count, std::chrono::nanoseconds within = {});
  // From the next period on the stream is told that the desktop's mixer has it at `level`.
  void set_outside(const OutsideLevel& level);
  // From the next period on the stream tells that its system has lately taken `took` to take in
  // what it was sent (RenderTimes::turnaround: a server a busy machine holds up).
  void answer_slowly(std::chrono::nanoseconds took);
  // The next write the stream asks about (RenderTimes::write_taken: a rewrite, or a buffer whose
  // callback asked) reaches the device only once it has played `frames` frames past the write's
  // first frame (a server a busy machine held up): for those frames it plays what it held there
  // before, silence where it held nothing, and its answer says where it was reading.
  void land_late(std::uint32_t frames);
  // When the end of what the device has played is heard, on the host's clock.
  StreamTime clock() const;
  // Reports `error` on the render thread, as the system would. The loop ends after it, except for
  // RouteChanged and UnderrunOverrun. Waits until it is reported.
  void inject(const HostError& error);
  // Manual clock: the system stops answering (the stream is told its audio is not taken,
  // UnderrunOverrun), and runs again after `frames` frames of its clock (RenderTimes::returns),
  // keeping what the stream had queued or having played it all at once (`kept`). Nothing renders
  // in between.
  void stand_still();
  void run_again(std::uint32_t frames, bool kept);
  // Counts `count` underruns on the stream; `from`: where the last one began on the stream's
  // timeline, told only now (a server busy when it ran dry tells of it late).
  void underrun(std::size_t count = 1, std::optional<std::uint64_t> from = std::nullopt);

  // The bytes rendered since the last take (at most capture_seconds of them).
  std::vector<std::byte> take_output();
  // The same as floats, for Float32 streams.
  std::vector<float> take_float_output();

  struct State;

 private:
  friend class FakeHost;
  FakeStream(std::shared_ptr<State> state, OutputConfig config, SampleFormat format,
             std::uint32_t period_frames, std::uint32_t queue_periods, bool follows_default)
      : state_(std::move(state)),
        config_(config),
        format_(format),
        period_frames_(period_frames),
        queue_periods_(queue_periods),
        follows_default_(follows_default) {}

  std::shared_ptr<State> state_;
  OutputConfig config_;
  SampleFormat format_;
  std::uint32_t period_frames_;
  std::uint32_t queue_periods_;
  bool follows_default_;
};

class FakeHost final : public Host {
 public:
  static std::shared_ptr<FakeHost> create(FakeHostOptions options = {});
  explicit FakeHost(FakeHostOptions options);
  ~FakeHost() override;

  static constexpr const char* kRenderThreadName = "sondo_fake_out";

  // Any thread: the endpoints.
  // Appends an endpoint in listing order; the first endpoint of a direction becomes its default.
  void add_endpoint(FakeEndpoint endpoint);
  // Removes an endpoint. Its streams report DeviceNotAvailable and end. When it was the default,
  // the first remaining endpoint of its direction becomes the default (default-device streams
  // report RouteChanged and move there); with none left they report DeviceNotAvailable and end.
  bool remove_endpoint(std::string_view id);
  // Makes another endpoint (or none) the default of `flow`; default-device streams of that
  // direction report RouteChanged once and move.
  void set_default(DataFlow flow, std::optional<std::string> id);
  // Takes the whole host away (false) or brings it back (true). While away, every operation fails
  // with HostNotAvailable and live streams report it and end.
  void set_available(bool available);
  // The next call of `operation` fails with `error`.
  void fail_next(FakeOperation operation, HostError error);

  // Any thread: the streams.
  // Streams whose render loop still runs (not dropped, not ended by a failure), in build order.
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  // The stream built last, dropped or not; null before the first.
  std::shared_ptr<FakeStream> last_stream() const;
  // Manual clock: every live stream renders `count` periods, in step: one period of each stream,
  // then the next. Answers the total that reached data callbacks.
  std::size_t run_periods(std::size_t count = 1);
  // Manual clock: the host's virtual time moves on to `time` (the streams render nothing for it).
  void advance_to(StreamTime time);
  // Manual clock: every live stream renders what its device plays before `time`.
  std::size_t run_until(StreamTime time);

  // Host.
  std::string_view name() const noexcept override { return "fake"; }
  const char* render_thread_name() const noexcept override { return kRenderThreadName; }
  std::expected<std::vector<EndpointListing>, HostError> list_endpoints() override;
  std::optional<std::string> current_default(DataFlow flow) override;
  std::expected<EndpointDescription, HostError> describe(std::string_view id, DataFlow flow) override;
  std::expected<MixFormat, HostError> mix_format(const Device& device) override;
  bool accepts_capture(const Device& device, SampleFormat format, std::uint16_t channels,
                       std::uint32_t rate) override;
  std::expected<std::unique_ptr<RenderEngine>, HostError> open_render(const Device& device,
                                                                      const RenderRequest& request) override;
  StreamTime now() const override;
  // Every endpoint added or removed, every new default and the host taken away or brought back.
  std::optional<std::uint64_t> endpoint_changes() override { return changes_.load(std::memory_order_acquire); }
  // Render threads: a device's clock has reached `time`.
  void reached(StreamTime time);

 private:
  std::optional<HostError> take_failure(FakeOperation operation);
  const FakeEndpoint* find(std::string_view id) const;
  std::optional<std::string> default_locked(DataFlow flow) const;

  const FakeHostOptions options_;
  mutable std::mutex mutex_;
  std::vector<FakeEndpoint> endpoints_;
  std::optional<std::string> default_output_;
  std::optional<std::string> default_input_;
  bool available_ = true;
  std::map<FakeOperation, HostError> failures_;
  std::vector<std::weak_ptr<FakeStream>> streams_;
  std::shared_ptr<FakeStream> last_;
  std::atomic<std::int64_t> virtual_now_ns_{0};  // manual clock
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace sondo
