// Output streams: the shared stream rules (checks, commands, the render thread and its end), driven
// period by period on the fake host.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "sondo/fake/fake_host.hpp"
#include "sondo/stream.hpp"
#include "tests/support/alloc_counter.hpp"

using namespace sondo;
using namespace std::chrono_literals;

namespace {

// What a stream's error callback was handed, and on which thread.
struct Errors {
  // The callback records on the render thread while the test reads on its own, so both callback()
  // and all() take this lock.
  std::mutex mutex;
  std::condition_variable changed;
  // In order of arrival; tests index it to tell the first report from later ones.
  std::vector<HostError> seen;
  // Grows together with seen, so entry i names the thread that delivered error i.
  std::vector<std::string> threads;

  // The returned function keeps a pointer to this object, so an Errors must outlive the stream
  // that uses it. The tests declare it before the stream, which makes it the later one to be
  // destroyed.
  ErrorCallback callback() {
    return [this](const HostError& e) {
      // Linux limits a thread name to 16 bytes including the terminating null; with a smaller
      // buffer the call can fail and leave the name empty.
      std::array<char, 16> name{};
      ::pthread_getname_np(::pthread_self(), name.data(), name.size());
      std::lock_guard lock(mutex);
      seen.push_back(e);
      threads.emplace_back(name.data());
      changed.notify_all();
    };
  }
  // Returns a copy made under the lock, so a test can go through it while further errors arrive.
  std::vector<HostError> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// The order matters: "pa" comes first and so is the default output, and "monitors" is what a
// default stream moves to when "pa" is removed.
std::shared_ptr<FakeHost> two_outputs() {
  auto host = FakeHost::create();
  host->add_endpoint({.id = "pa", .name = "PA"});
  host->add_endpoint({.id = "monitors", .name = "Monitors"});
  return host;
}

// Makes the handle from the id without checking that the host has it. An unknown id such as "gone"
// therefore fails only when a stream is built.
Device endpoint(const std::shared_ptr<FakeHost>& host, std::string id) {
  return Device::endpoint(host, id, DataFlow::Render);
}

// The buffer size is left to the device. On the plain fake host that gives the 960 buffer frames
// checked in the underrun test.
const OutputConfig kStereo{2, 48000, SystemDefault{}};

// Leaves the buffer untouched, so what comes out is the silence the stream put there beforehand.
DataCallback silent() {
  return [](RenderBuffer&, const RenderTimes&) {};
}

}  // namespace

// Bad arguments, a capture device, an unusable format and a missing endpoint are each refused with
// their own text and kind, through the return value and not the error callback.
TEST(Streams, BuildChecksItsArgumentsInOrder) {
  auto host = two_outputs();
  host->add_endpoint({.id = "mic", .flow = DataFlow::Capture});
  struct Case {
    Device device;
    // The first row has two faults, 0 channels and 0 Hz. Getting the channel text shows that the
    // channel count is checked before the rate.
    OutputConfig config;
    SampleFormat format;
    // Only the missing endpoint has "Failed to build audio client: " in front; the other rows are
    // expected to show their bare text.
    std::string_view text;
    OutputErrorKind kind;
  } cases[] = {
      {endpoint(host, "pa"),
       {0, 0, SystemDefault{}},
       SampleFormat::Float32,
       "channel count must be at least 1",
       OutputErrorKind::InvalidArgument},
      {endpoint(host, "pa"),
       {2, 0, SystemDefault{}},
       SampleFormat::Float32,
       "sample rate must be at least 1 Hz",
       OutputErrorKind::InvalidArgument},
      {endpoint(host, "pa"),
       {2, 48000, FixedFrames{0}},
       SampleFormat::Float32,
       "buffer size must be greater than 0",
       OutputErrorKind::InvalidArgument},
      {Device::endpoint(host, "mic", DataFlow::Capture), kStereo, SampleFormat::Float32,
       "Device does not support output", OutputErrorKind::OperationNotSupported},
      {endpoint(host, "pa"), kStereo, SampleFormat::Dsd8,
       "Stream configuration could not be converted to a compatible format",
       OutputErrorKind::ConfigNotSupported},
      {endpoint(host, "gone"), kStereo, SampleFormat::Float32,
       "Failed to build audio client: Endpoint removed", OutputErrorKind::DeviceNotAvailable},
  };
  for (auto& c : cases) {
    auto stream = build_output_stream(c.device, c.config, c.format, silent(), [](const HostError&) {});
    ASSERT_FALSE(stream.has_value()) << c.text;
    EXPECT_EQ(stream.error().display(), c.text);
    EXPECT_EQ(stream.error().kind(), c.kind) << c.text;
  }
  // A refused build must leave nothing registered on the host, whichever check turned it down.
  EXPECT_TRUE(host->streams().empty());
}

TEST(Streams, DataCallbackGetsSilenceOfTheWholeFreeSpaceAndWhatItWritesComesOut) {
  auto host = two_outputs();
  // Atomic because the render thread writes it and the test thread reads it. The counter next can
  // be a plain float since only the callback touches it.
  std::atomic<int> dirty_buffers{0};
  std::atomic<std::size_t> last_samples{0};
  float next = 0;
  auto stream = build_output_stream(
      endpoint(host, "pa"), {2, 48000, FixedFrames{480}}, SampleFormat::Float32,
      [&](RenderBuffer& buffer, const RenderTimes&) {
        // Samples are interleaved over the channels: 480 frames of stereo make 960 floats.
        auto samples = buffer.as<float>();
        // Has to come before the loop that writes. Earlier periods left non-zero values, so zeros
        // here show that the buffer is silenced anew for each period.
        for (float s : samples)
          if (s != 0.0f) ++dirty_buffers;
        // The numbering runs on across periods, so a lost, repeated or swapped sample shows up as
        // a wrong value at its position.
        for (float& s : samples) s = (next += 1.0f);
        last_samples = samples.size();
      },
      [](const HostError&) {});
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  // last_stream() is the device side of the newest stream, so fetch it before building another
  // one.
  auto fake = host->last_stream();
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->device_id(), "pa");

  // Built, not playing: no period reaches the callback.
  EXPECT_EQ(fake->run(3), 0u);
  ASSERT_TRUE(stream->play().has_value());
  // run() returns how many periods reached the callback, and it comes back only after they are
  // done; the checks that follow depend on that.
  EXPECT_EQ(fake->run(3), 3u);
  EXPECT_EQ(last_samples, 960u);
  EXPECT_EQ(stream->periods(), 3u);

  auto out = fake->take_float_output();
  ASSERT_EQ(out.size(), 3u * 960u);
  // The first period holds 1 to 960 and the second starts at out[960] with 961, so the join
  // between periods is checked too.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(i + 1)) << i;
  EXPECT_EQ(dirty_buffers, 0);

  // A free space of 441 frames of stereo hands over 882 samples; a full buffer calls nothing.
  EXPECT_TRUE(fake->run_with_free(441));
  EXPECT_EQ(last_samples, 882u);
  EXPECT_FALSE(fake->run_with_free(0));
  // Three periods from run(3) and one from the 441 free frames; the call with no free space does
  // not count.
  EXPECT_EQ(stream->periods(), 4u);
}

TEST(Streams, SilenceIsOfTheStreamsFormatWhenTheCallbackWritesNothing) {
  auto host = two_outputs();
  // One channel of one-byte samples at 16 frames makes 16 bytes a period, hence 32 bytes after
  // two.
  auto stream = build_output_stream(endpoint(host, "pa"), {1, 8000, FixedFrames{16}}, SampleFormat::Uint8,
                                    silent(), [](const HostError&) {});
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(stream->play().has_value());
  ASSERT_EQ(host->last_stream()->run(2), 2u);
  auto out = host->last_stream()->take_output();
  ASSERT_EQ(out.size(), 32u);
  // Unsigned samples rest at the middle of their range. A buffer filled with zero bytes would be
  // full negative deflection, not silence.
  for (auto b : out) EXPECT_EQ(std::to_integer<int>(b), 0x80);
}

TEST(Streams, CallbacksRunOnTheNamedRenderThreadWithExactTimes) {
  auto host = two_outputs();
  // Filled on the render thread without a lock; the test reads it only after run() has returned.
  std::vector<std::string> threads;
  std::vector<RenderTimes> times;
  auto stream = build_output_stream(
      endpoint(host, "pa"), {2, 48000, FixedFrames{480}}, SampleFormat::Float32,
      [&](RenderBuffer&, const RenderTimes& t) {
        std::array<char, 16> name{};
        ::pthread_getname_np(::pthread_self(), name.data(), name.size());
        threads.emplace_back(name.data());
        times.push_back(t);
      },
      [](const HostError&) {});
  ASSERT_TRUE(stream->play().has_value());
  ASSERT_EQ(host->last_stream()->run(3), 3u);
  EXPECT_EQ(threads, std::vector<std::string>(3, FakeHost::kRenderThreadName));
  ASSERT_EQ(times.size(), 3u);
  // Nothing is queued ahead: each period is heard as it is written, and is the next on the timeline.
  for (std::size_t i = 0; i < times.size(); ++i) {
    // A period of 480 frames at 48000 Hz lasts 10 ms, so the third callback comes at 20 ms with
    // frame 960.
    EXPECT_EQ(times[i].callback.since_origin, std::chrono::milliseconds(10 * i));
    EXPECT_EQ(times[i].playback, times[i].callback);
    EXPECT_EQ(times[i].changeable, times[i].callback);
    EXPECT_EQ(times[i].frame, 480 * i);
  }
  // The clock stands at the end of the third period, 10 ms after the last callback began.
  EXPECT_EQ(host->now().since_origin, 30ms);
}

// A device that keeps three periods queued: a rewrite hands the callback the queued part again,
// from the frame the device plays next, and what is heard switches there without a gap.
TEST(Streams, ARewriteHandsTheQueuedAudioAgainFromTheFramePlayedNext) {
  auto host = FakeHost::create({FakeClock::Manual, 480, 4.0, 3});
  host->add_endpoint({.id = "pa", .name = "PA"});
  struct Call {
    std::uint64_t frame;
    std::size_t frames;
  };
  std::vector<Call> calls;
  // Changed by the test thread between runs and read by the callback, hence atomic.
  std::atomic<int> generation{1};
  auto stream = build_output_stream(
      endpoint(host, "pa"), {1, 48000, FixedFrames{480}}, SampleFormat::Float32,
      [&](RenderBuffer& buffer, const RenderTimes& t) {
        // Mono, so index i is also frame t.frame + i. Frame 5 of generation 1 is written as
        // 100005, and values of this size are exact in a float.
        auto out = buffer.as<float>();
        calls.push_back({t.frame, out.size()});
        // Each sample tells its frame and the generation that wrote it.
        for (std::size_t i = 0; i < out.size(); ++i)
          out[i] = static_cast<float>(generation.load() * 100000 + static_cast<int>(t.frame + i));
      },
      [](const HostError&) {});
  ASSERT_TRUE(stream->play().has_value());
  auto fake = host->last_stream();
  ASSERT_EQ(fake->run(2), 2u);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].frame, 0u);
  EXPECT_EQ(calls[0].frames, 4 * 480u) << "the queue and the period played";
  // The first call covered frames 0 to 1919, three periods for the queue and one that was played.
  // After that each period only tops up the 480 frames just used.
  EXPECT_EQ(calls[1].frame, 4 * 480u);
  EXPECT_EQ(calls[1].frames, 480u);

  // Must be set before the rewrite, so that the audio handed over again is already written as
  // generation 2.
  generation = 2;
  stream->rewrite();
  ASSERT_EQ(fake->run(2), 2u);
  // Two more runs make just two more calls: the rewrite is folded into the next period and gets no
  // call of its own.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].frame, 2 * 480u) << "from the frame played next";
  // After two periods 960 frames were heard and 2400 written. The call covers the 1440 still
  // queued plus the next 480, which makes 1920 and ends at frame 2880, where the following call
  // begins.
  EXPECT_EQ(calls[2].frames, 4 * 480u);
  EXPECT_EQ(calls[3].frame, 6 * 480u);

  const auto heard = fake->take_float_output();
  // Only what was played counts, four periods. The generation 1 audio that was queued from frame
  // 960 on is replaced before it is heard: sample 959 is 100959 and sample 960 is 200960.
  ASSERT_EQ(heard.size(), 4 * 480u);
  for (std::size_t i = 0; i < heard.size(); ++i)
    ASSERT_EQ(heard[i], static_cast<float>((i < 960 ? 100000 : 200000) + static_cast<int>(i))) << i;
}

// Two devices whose clocks run 100 ppm apart, played in step: each one's times follow its own clock,
// and the host's clock is the one ahead.
TEST(Streams, EachDeviceKeepsItsOwnClockAndTheHostTheLatest) {
  auto host = FakeHost::create({FakeClock::Manual, 480, 1.0});
  host->add_endpoint({.id = "pa", .name = "PA"});
  host->add_endpoint({.id = "fast", .name = "Fast", .clock_ppm = 100.0});
  std::vector<RenderTimes> pa_times, fast_times;
  // Makes a callback that records into the vector it is given. It holds a reference, so the
  // vectors are declared before the streams.
  auto on = [](std::vector<RenderTimes>& into) {
    return [&into](RenderBuffer&, const RenderTimes& t) { into.push_back(t); };
  };
  auto pa = build_output_stream(endpoint(host, "pa"), {2, 48000, FixedFrames{480}}, SampleFormat::Float32,
                                on(pa_times), [](const HostError&) {});
  auto fast = build_output_stream(endpoint(host, "fast"), {2, 48000, FixedFrames{480}}, SampleFormat::Float32,
                                  on(fast_times), [](const HostError&) {});
  ASSERT_TRUE(pa->play() && fast->play());
  // Both streams advance together, so the result is 10000 periods for each of the two.
  ASSERT_EQ(host->run_periods(10000), 20000u);  // 100 s of each
  // The time at which the last period began, not ended: 9999 periods of 10 ms, or 99.99 s on this
  // device's clock.
  const auto last_pa = pa_times.back().callback.since_origin;
  const auto last_fast = fast_times.back().callback.since_origin;
  EXPECT_EQ(pa_times.back().frame, fast_times.back().frame);
  // The fast clock gets through the same frames in 99.99 / 1.0001 s, so the gap is about 10 ms.
  // The tolerance is one microsecond.
  EXPECT_NEAR(std::chrono::duration<double>(last_pa - last_fast).count(), 99.99 * (1 - 1 / 1.0001), 1e-6)
      << "the fast device reached the same frame 100 ppm sooner";
  EXPECT_EQ(host->now().since_origin, std::chrono::seconds(100)) << "the end of what the slower device played";
}

TEST(Streams, PlayStartsOnceAndPauseStops) {
  auto host = two_outputs();
  auto stream = build_output_stream(endpoint(host, "pa"), kStereo, SampleFormat::Float32, silent(),
                                    [](const HostError&) {});
  auto fake = host->last_stream();
  ASSERT_TRUE(stream->play().has_value());
  // A repeated play succeeds but does not start the device again, as the start count of 1 below
  // shows.
  ASSERT_TRUE(stream->play().has_value());
  EXPECT_EQ(fake->run(1), 1u);
  EXPECT_EQ(fake->starts(), 1u);
  // An empty result means the command was accepted. A command that cannot be delivered is handed
  // back instead, as the test with injected errors shows.
  EXPECT_FALSE(send_stream_command(*stream, StreamCommand::Pause).has_value());
  EXPECT_EQ(fake->run(1), 0u);
  EXPECT_FALSE(fake->playing());
  ASSERT_TRUE(stream->play().has_value());
  EXPECT_EQ(fake->run(1), 1u);
  // Resuming after a pause is a real start of the device, unlike the repeated play above.
  EXPECT_EQ(fake->starts(), 2u);
}

TEST(Streams, RenderThreadAllocatesNothingPerPeriod) {
  auto host = two_outputs();
  std::vector<std::size_t> per_period;
  // Room for more than the 40 periods recorded. Without it the vector would grow inside the
  // callback and its own allocations would be counted.
  per_period.reserve(64);
  auto stream = build_output_stream(
      endpoint(host, "pa"), kStereo, SampleFormat::Float32,
      [&](RenderBuffer& buffer, const RenderTimes&) {
        // Counts what the render thread allocated since the previous period, this host's loop included.
        per_period.push_back(teska_testing::thread_allocations());
        // Reset after the record is stored, so the next reading covers the rest of this callback
        // and everything the thread does until the next one.
        teska_testing::reset_thread_allocations();
        for (float& s : buffer.as<float>()) s = 0.25f;
      },
      [](const HostError&) {});
  ASSERT_TRUE(stream->play().has_value());
  for (int i = 0; i < 40; ++i) ASSERT_EQ(host->last_stream()->run(1), 1u);
  ASSERT_EQ(per_period.size(), 40u);
  // Starts at 1 because the first reading also includes whatever the thread allocated before its
  // first period.
  for (std::size_t i = 1; i < per_period.size(); ++i) EXPECT_EQ(per_period[i], 0u) << "period " << i;
}

TEST(Streams, EachInjectedKindReachesTheErrorCallbackOnceAndEndsAllButRouteAndUnderrun) {
  for (std::size_t k = 0; k < kOutputErrorKindCount; ++k) {
    // Works because the kinds are numbered from 0 without gaps, which the table in the error tests
    // checks.
    const auto kind = static_cast<OutputErrorKind>(k);
    // Most kinds end the stream, so each one gets a new host and stream.
    auto host = two_outputs();
    Errors errors;
    auto stream = build_output_stream(endpoint(host, "pa"), kStereo, SampleFormat::Float32, silent(),
                                      errors.callback());
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(stream->play().has_value());
    auto fake = host->last_stream();
    fake->inject(HostError::owned(kind, "injected"));
    auto seen = errors.all();
    ASSERT_EQ(seen.size(), 1u) << k;
    EXPECT_EQ(seen[0].kind(), kind);
    EXPECT_EQ(seen[0].display(), "injected");
    EXPECT_EQ(errors.threads[0], FakeHost::kRenderThreadName);

    // These two kinds only inform: the stream keeps playing. After any other kind, periods stop
    // and commands are refused.
    const bool goes_on = kind == OutputErrorKind::RouteChanged || kind == OutputErrorKind::UnderrunOverrun;
    EXPECT_EQ(fake->run(1), goes_on ? 1u : 0u) << k;
    EXPECT_EQ(fake->ended(), !goes_on) << k;
    auto played = stream->play();
    if (goes_on) {
      EXPECT_TRUE(played.has_value());
    } else {
      ASSERT_FALSE(played.has_value()) << k;
      EXPECT_EQ(played.error().display(), "Stream command channel closed");
      // The refusal has this kind whatever was injected; the original reason reaches the user only
      // through the error callback.
      EXPECT_EQ(played.error().kind(), OutputErrorKind::ConfigInvalidated);
      // The command comes back to the caller because no render thread is left to take it.
      EXPECT_EQ(send_stream_command(*stream, StreamCommand::Pause), StreamCommand::Pause);
    }
  }
}

// Waiting for the render thread from inside one of its own callbacks would never end, so a drop
// made there has to return at once and let the thread finish by itself.
TEST(Streams, DroppingFromItsOwnCallbacksReturnsWithoutWaiting) {
  auto host = two_outputs();
  // Optionals let a callback destroy the very stream that is calling it. They are declared first
  // so that the lambdas can refer to them before the streams exist.
  std::optional<Stream> from_error, from_data;
  std::atomic<int> data_calls{0};

  from_error = *build_output_stream(endpoint(host, "pa"), kStereo, SampleFormat::Float32, silent(),
                                    [&](const HostError&) { from_error.reset(); });
  auto error_side = host->last_stream();
  ASSERT_TRUE(from_error->play().has_value());
  // RouteChanged alone would let the stream go on, so the end seen below can only come from the
  // drop in the callback.
  error_side->inject(HostError::fixed(OutputErrorKind::RouteChanged, "Default audio device changed"));
  EXPECT_FALSE(from_error.has_value());
  EXPECT_EQ(error_side->run(1), 0u);
  EXPECT_TRUE(error_side->ended());

  from_data = *build_output_stream(
      endpoint(host, "monitors"), kStereo, SampleFormat::Float32,
      [&](RenderBuffer&, const RenderTimes&) {
        ++data_calls;
        from_data.reset();
      },
      [](const HostError&) {});
  auto data_side = host->last_stream();
  ASSERT_TRUE(from_data->play().has_value());
  // Three periods are asked for, but only the one in which the stream is dropped counts.
  EXPECT_EQ(data_side->run(3), 1u);
  EXPECT_EQ(data_calls, 1);
  EXPECT_TRUE(data_side->ended());
}

TEST(Streams, AfterTheDropNeitherCallbackRuns) {
  auto host = two_outputs();
  // Shared by both callbacks, so a late call of either kind would raise it above the two periods
  // played.
  std::atomic<int> calls{0};
  auto stream = build_output_stream(
      endpoint(host, "pa"), kStereo, SampleFormat::Float32,
      [&](RenderBuffer&, const RenderTimes&) { ++calls; }, [&](const HostError&) { ++calls; });
  auto fake = host->last_stream();
  ASSERT_TRUE(stream->play().has_value());
  ASSERT_EQ(fake->run(2), 2u);
  { auto dropped = std::move(*stream); }
  EXPECT_TRUE(fake->ended());
  EXPECT_EQ(fake->run(2), 0u);
  // Injecting into an ended stream is allowed and reaches nobody.
  fake->inject(HostError::of_kind(OutputErrorKind::DeviceBusy));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(host->streams().empty());
}

TEST(Streams, UnderrunsAreCountedNotReported) {
  auto host = two_outputs();
  Errors errors;
  auto stream =
      build_output_stream(endpoint(host, "pa"), kStereo, SampleFormat::Float32, silent(), errors.callback());
  // The stream was never started; the count is kept regardless and does not go through the error
  // callback.
  host->last_stream()->underrun(3);
  EXPECT_EQ(stream->underruns(), 3u);
  EXPECT_TRUE(errors.all().empty());
  EXPECT_EQ(stream->buffer_frames(), 960u);
  EXPECT_EQ(stream->latency(), 0ms) << "nothing is queued ahead of what is heard";
}

TEST(Streams, LosingTheDeviceEndsAFixedStreamWhileADefaultStreamMovesOn) {
  auto host = two_outputs();
  Errors fixed_errors, default_errors;
  auto fixed = build_output_stream(endpoint(host, "pa"), kStereo, SampleFormat::Float32, silent(),
                                   fixed_errors.callback());
  // Taken before the second build, after which last_stream() returns the other stream.
  auto fixed_side = host->last_stream();
  auto on_default = build_output_stream(*default_output_device(host), kStereo, SampleFormat::Float32,
                                        silent(), default_errors.callback());
  auto default_side = host->last_stream();
  ASSERT_TRUE(fixed->play() && on_default->play());
  EXPECT_EQ(default_side->device_id(), "pa");

  // "pa" is both the endpoint named by the first stream and the current default. One removal
  // therefore ends the first stream and only reroutes the second.
  ASSERT_TRUE(host->remove_endpoint("pa"));
  ASSERT_EQ(fixed_errors.all().size(), 1u);
  EXPECT_EQ(fixed_errors.all()[0].kind(), OutputErrorKind::DeviceNotAvailable);
  EXPECT_TRUE(fixed_side->ended());

  ASSERT_EQ(default_errors.all().size(), 1u);
  EXPECT_EQ(default_errors.all()[0].kind(), OutputErrorKind::RouteChanged);
  EXPECT_EQ(default_errors.all()[0].display(), "Default audio device changed");
  EXPECT_EQ(default_side->device_id(), "monitors");
  // The same stream plays on at its new device without being built or started again.
  EXPECT_EQ(default_side->run(2), 2u);

  // A change to another default is told once per change; losing the last output ends the stream.
  host->add_endpoint({.id = "spare"});
  host->set_default(DataFlow::Render, "spare");
  EXPECT_EQ(default_errors.all().size(), 2u);
  EXPECT_EQ(default_side->device_id(), "spare");
  host->remove_endpoint("monitors");
  // "monitors" is no longer the default and this stream has left it, so its removal is not
  // reported.
  EXPECT_EQ(default_errors.all().size(), 2u);
  host->remove_endpoint("spare");
  ASSERT_EQ(default_errors.all().size(), 3u);
  // No output is left to move to, so the third report is a lost device and not another route
  // change.
  EXPECT_EQ(default_errors.all()[2].kind(), OutputErrorKind::DeviceNotAvailable);
  EXPECT_TRUE(default_side->ended());
}

TEST(Streams, ALostHostEndsStreamsAndAFailedBuildLeavesTheHostUsable) {
  auto host = two_outputs();
  Errors errors;
  auto stream =
      build_output_stream(endpoint(host, "pa"), kStereo, SampleFormat::Float32, silent(), errors.callback());
  // The stream was built but never played, and it is still told that the host is gone.
  host->set_available(false);
  ASSERT_EQ(errors.all().size(), 1u);
  EXPECT_EQ(errors.all()[0].kind(), OutputErrorKind::HostNotAvailable);
  auto refused =
      build_output_stream(endpoint(host, "pa"), kStereo, SampleFormat::Float32, silent(), errors.callback());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), OutputErrorKind::HostNotAvailable);
  host->set_available(true);

  // Holds for one build only: the next attempt fails as busy, and the one after it succeeds with
  // the same arguments.
  host->fail_next(FakeOperation::Build, HostError::fixed(OutputErrorKind::DeviceBusy, "busy"));
  auto busy =
      build_output_stream(endpoint(host, "pa"), kStereo, SampleFormat::Float32, silent(), errors.callback());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind(), OutputErrorKind::DeviceBusy);
  auto again =
      build_output_stream(endpoint(host, "pa"), kStereo, SampleFormat::Float32, silent(), errors.callback());
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->play().has_value());
  // Only the newest stream counts here, since the first one ended with the lost host.
  EXPECT_EQ(host->run_periods(2), 2u);
}

TEST(Streams, TheTimedClockDrivesPeriodsByItself) {
  // At 48000 Hz, 96 frames are 2 ms, so 50 periods take about a tenth of a second. No run() is
  // called; the host's own clock has to bring the periods.
  auto host = FakeHost::create({.clock = FakeClock::Timed, .default_period_frames = 96});
  host->add_endpoint({.id = "pa"});
  std::mutex mutex;
  std::condition_variable enough;
  int periods = 0;
  auto stream = build_output_stream(
      endpoint(host, "pa"), kStereo, SampleFormat::Float32,
      [&](RenderBuffer&, const RenderTimes&) {
        std::lock_guard lock(mutex);
        // Equality wakes the test once, though the periods go on; the wait below tests for at
        // least 50 because the count may have passed it by then.
        if (++periods == 50) enough.notify_all();
      },
      [](const HostError&) {});
  ASSERT_TRUE(stream->play().has_value());
  // Declared after the stream and so released before the stream is destroyed, which lets a
  // callback waiting for the mutex finish first.
  std::unique_lock lock(mutex);
  // The condition is checked before sleeping, so a 50th period that came early is not missed. The
  // ten seconds are spent only when the test fails.
  EXPECT_TRUE(enough.wait_for(lock, 10s, [&] { return periods >= 50; }));
}
