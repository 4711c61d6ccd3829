// The PulseAudio host against real servers: the test fixture's server with the null sinks "pa" and
// "monitors", servers of the tests' own that are stopped and hung, and no server at all.
#include <gtest/gtest.h>
#include <pulse/introspect.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "pulse_support.hpp"
#include "sondo/device.hpp"
#include "sondo/pulse/connection.hpp"
#include "sondo/pulse/pulse_host.hpp"
#include "sondo/step_deadline.hpp"
#include "sondo/stream.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pipewire_session.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

using namespace sondo;
using namespace sondo_testing;
using namespace std::chrono_literals;

namespace {

const OutputConfig kStereo{2, 48000, SystemDefault{}};

std::optional<Device> find_endpoint(const std::shared_ptr<Host>& host, std::string_view id) {
  auto devices = Devices::create(host);
  if (!devices) return std::nullopt;
  while (auto device = devices->next())
    if (device->endpoint_id() == id) return device;
  return std::nullopt;
}

Device sink(const std::shared_ptr<Host>& host, std::string id) {
  return Device::endpoint(host, std::move(id), DataFlow::Render);
}

std::expected<Stream, HostError> play_tone(const Device& device, ToneProbe& probe,
                                           const OutputConfig& config = kStereo) {
  auto stream = build_output_stream(device, config, SampleFormat::Float32, probe.data_callback(),
                                    probe.error_callback());
  if (stream) {
    if (auto played = stream->play(); !played) return std::unexpected(played.error());
  }
  return stream;
}

// Ends every stream playing on `sink_name`, as another client of the server may.
bool kill_inputs_of(const std::string& sink_name) {
  const auto deadline = pulse::Clock::now() + 5s;
  auto connection = pulse::Connection::open("", "sondo test", deadline);
  if (!connection) return false;
  pa_context* context = (*connection)->context();
  struct Found {
    std::uint32_t sink = PA_INVALID_INDEX;
    std::vector<std::uint32_t> inputs;
  } found;
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol == 0) static_cast<Found*>(userdata)->sink = info->index;
  };
  if ((*connection)
          ->wait(::pa_context_get_sink_info_by_name(context, sink_name.c_str(), on_sink, &found), deadline) ||
      found.sink == PA_INVALID_INDEX)
    return false;
  auto on_input = [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* f = static_cast<Found*>(userdata);
    if (eol == 0 && info->sink == f->sink) f->inputs.push_back(info->index);
  };
  if ((*connection)->wait(::pa_context_get_sink_input_info_list(context, on_input, &found), deadline) ||
      found.inputs.empty())
    return false;
  for (auto input : found.inputs)
    if ((*connection)->wait(::pa_context_kill_sink_input(context, input, nullptr, nullptr), deadline))
      return false;
  return true;
}

// Decibels between two levels.
double db(double a, double b) {
  return 20 * std::log10(a / b);
}

// Writes on the left the low 15 bits of each frame's place on the stream's timeline (exact in the
// null sink's 16-bit samples) and on the right the generation that wrote it, so that a recording
// shows which frame of which generation was heard.
class TimelineProbe {
 public:
  struct Rewrite {
    std::uint64_t frame = 0;     // where the rewritten buffer starts
    std::uint64_t replaced = 0;  // frames of queued audio it replaces
    RenderTimes times;
  };

  DataCallback callback() {
    return [this](RenderBuffer& buffer, const RenderTimes& t) {
      auto out = buffer.as<float>();
      const int g = generation.load();
      for (std::size_t i = 0; i < out.size() / 2; ++i) {
        out[2 * i] = static_cast<float>((t.frame + i) % 32768) / 32768.0f;
        out[2 * i + 1] = 0.125f * static_cast<float>(g);
      }
      std::lock_guard lock(mutex_);
      if (t.frame < end_ && !rewrite_) rewrite_ = Rewrite{t.frame, end_ - t.frame, t};
      end_ = std::max(end_, t.frame + out.size() / 2);
      underruns_ = t.underruns;
      if (late_at_ && t.frame >= *late_at_) {
        late_at_.reset();
        // A render thread held up far beyond the stream's buffer.
        std::this_thread::sleep_for(300ms);
      }
    };
  }
  std::uint64_t end() const {
    std::lock_guard lock(mutex_);
    return end_;
  }
  std::optional<Rewrite> rewrite() const {
    std::lock_guard lock(mutex_);
    return rewrite_;
  }
  std::uint64_t underruns() const {
    std::lock_guard lock(mutex_);
    return underruns_;
  }
  void late_once_at(std::uint64_t frame) {
    std::lock_guard lock(mutex_);
    late_at_ = frame;
  }
  bool wait_for_end(std::uint64_t frames) const {
    const auto until = pulse::Clock::now() + 20s;
    while (end() < frames)
      if (pulse::Clock::now() > until) return false;
      else std::this_thread::sleep_for(5ms);
    return true;
  }

  std::atomic<int> generation{1};

 private:
  mutable std::mutex mutex_;
  std::uint64_t end_ = 0;
  std::optional<Rewrite> rewrite_;
  std::optional<std::uint64_t> late_at_;
  std::uint64_t underruns_ = 0;
};

struct Heard {
  std::uint32_t low = 0;  // the frame's low 15 bits
  int generation = 0;     // 0: silence
};
std::vector<Heard> heard_frames(const std::vector<float>& stereo) {
  std::vector<Heard> out(stereo.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].low = static_cast<std::uint32_t>(std::lround(stereo[2 * i] * 32768.0f)) % 32768;
    out[i].generation = static_cast<int>(std::lround(stereo[2 * i + 1] / 0.125f));
  }
  return out;
}

}  // namespace

TEST(SondoDevicesOnPulse, ListsTheNullSinksWithTheirNamesAndFormats) {
  auto host = pulse_host();
  auto devices = Devices::create(host);
  ASSERT_TRUE(devices.has_value()) << devices.error().display();
  std::map<std::string, std::string> outputs;
  while (auto device = devices->next()) {
    auto id = device->id();
    ASSERT_TRUE(id.has_value());
    // A sink's monitor records what the sink plays: it is not an input of the machine.
    EXPECT_FALSE(id->ends_with(".monitor")) << *id;
    if (!is_output(*device)) continue;
    auto described = describe_device(*device);
    ASSERT_TRUE(described.has_value()) << *id;
    outputs[*id] = described->name;
    if (*id == "pa" || *id == "monitors") {
      EXPECT_EQ(described->direction, EndpointDirection::Output);
      EXPECT_EQ(described->bus, EndpointBus::Virtual);
      auto format = device->default_config();
      ASSERT_TRUE(format.has_value()) << format.error().display();
      EXPECT_EQ(format->channels, 2);
      EXPECT_EQ(format->sample_rate, 48000u);
      EXPECT_EQ(format->format, SampleFormat::Int16);
      auto offers = device->output_configs();
      ASSERT_TRUE(offers.has_value());
      // 16 rates × the five formats the server plays: no 64-bit ones.
      EXPECT_EQ(offers->size(), 80u);
      std::vector<SampleFormat> formats;
      for (const auto& offer : *offers)
        if (std::ranges::find(formats, offer.format) == formats.end()) formats.push_back(offer.format);
      for (const auto offered : formats) {
        auto stream = build_output_stream(
            *device, kStereo, offered, [](RenderBuffer&, const RenderTimes&) {}, [](const HostError&) {});
        EXPECT_TRUE(stream.has_value()) << "an offered format is refused: " << stream.error().display();
      }
    }
  }
  EXPECT_EQ(outputs["pa"], "PA");
  EXPECT_EQ(outputs["monitors"], "Monitors");

  auto fallback = default_output_device(host);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(*fallback->id(), "pa");
  EXPECT_EQ(describe_device(*fallback)->name, "PA");
  EXPECT_EQ(fallback->default_config()->sample_rate, 48000u);
}

TEST(SondoDevicesOnPulse, DescribesASinkFromItsPropertiesAndFollowsTheDefault) {
  ScopedDefaultSink restore;
  ScopedNullSink stage("device.description=Stage device.bus=usb device.form_factor=headset");
  ASSERT_TRUE(stage.loaded());
  auto host = pulse_host();
  auto device = find_endpoint(host, stage.name());
  ASSERT_TRUE(device.has_value());
  auto described = describe_device(*device);
  ASSERT_TRUE(described.has_value()) << described.error().display();
  EXPECT_EQ(described->name, "Stage");
  EXPECT_EQ(described->kind, EndpointKind::Headset);
  EXPECT_EQ(described->bus, EndpointBus::Usb);

  auto fallback = default_output_device(host);
  ASSERT_TRUE(fallback.has_value());
  ASSERT_TRUE(pactl("set-default-sink " + stage.name()));
  EXPECT_EQ(*fallback->id(), stage.name());
  EXPECT_EQ(describe_device(*fallback)->name, "Stage");

  ASSERT_TRUE(stage.unload());
  auto gone = describe_device(*device);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(), "Failed to retrieve device name");
  EXPECT_EQ(gone.error().kind(), OutputErrorKind::DeviceNotAvailable);
  auto gone_format = device->default_config();
  ASSERT_FALSE(gone_format.has_value());
  EXPECT_EQ(gone_format.error().display(), "Failed to get mix format: No such entity (pulse error 5)");
}

TEST(SondoStreamsOnPulse, AToneWrittenByTheCallbackComesOutOfTheSink) {
  auto host = pulse_host();
  ToneProbe probe({440.0, 660.0}, {0.5f, 0.25f}, 48000);
  auto stream = play_tone(sink(host, "monitors"), probe);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  // A new stream on an idle null sink is asked for little at first: wait until it runs.
  ASSERT_TRUE(probe.wait_for_frames(72000));
  auto recorded = record("monitors.monitor", 1.5);
  ASSERT_EQ(recorded.size(), 144000u);

  auto left = analyse(recorded, 0, 48000);
  auto right = analyse(recorded, 1, 48000);
  EXPECT_GT(left.seconds, 0.4);
  EXPECT_NEAR(left.frequency, 440.0, 4.4);
  EXPECT_NEAR(db(left.rms, 0.5 / std::sqrt(2.0)), 0.0, 0.5);
  EXPECT_GT(right.seconds, 0.4);
  EXPECT_NEAR(right.frequency, 660.0, 6.6);
  EXPECT_NEAR(db(right.rms, 0.25 / std::sqrt(2.0)), 0.0, 0.5);

  EXPECT_EQ(probe.thread_name(), "sondo_pulse_out");
  EXPECT_EQ(probe.allocations_after_warm_up(), 0u);
  EXPECT_TRUE(probe.times_in_order());
  EXPECT_GT(stream->buffer_frames(), 0u);
  EXPECT_GT(stream->latency(), 0ns);
  EXPECT_TRUE(probe.errors().empty());
}

// The stream's buffer is deep, yet a rewrite replaces what is queued from the server's read position
// on at once: the new audio follows the last old frame heard with nothing lost or repeated, exactly
// where the stream said, within 50 ms of the request.
TEST(SondoStreamsOnPulse, ARewriteReplacesTheQueuedAudioFromTheFrameHeardNext) {
  auto host = pulse_host();
  TimelineProbe probe;
  auto stream = build_output_stream(sink(host, "pa"), kStereo, SampleFormat::Float32, probe.callback(),
                                    [](const HostError&) {});
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ASSERT_TRUE(stream->play().has_value());
  // A new stream on an idle null sink is asked for little at first.
  ASSERT_TRUE(probe.wait_for_end(2 * 48000));
  auto recording = std::async(std::launch::async, [] { return record("pa.monitor", 1.5); });
  std::this_thread::sleep_for(700ms);
  const StreamTime asked = host->now();
  probe.generation = 2;
  stream->rewrite();
  const auto heard = heard_frames(recording.get());

  const auto rewrite = probe.rewrite();
  ASSERT_TRUE(rewrite.has_value()) << "no buffer started before the end of what was written";
  EXPECT_GT(rewrite->replaced, 48000u * 20 / 1000) << "queued audio was replaced";
  EXPECT_LT(rewrite->times.playback.since_origin - asked.since_origin, 50ms) << "heard within 50 ms";
  const auto first_new = std::find_if(heard.begin(), heard.end(), [](const Heard& h) { return h.generation == 2; });
  ASSERT_NE(first_new, heard.end());
  ASSERT_NE(first_new, heard.begin());
  const Heard last_old = *(first_new - 1);
  EXPECT_EQ(last_old.generation, 1);
  EXPECT_EQ((last_old.low + 1) % 32768, first_new->low) << "no frame lost or repeated at the switch";
  EXPECT_EQ(first_new->low, rewrite->frame % 32768) << "the new audio is heard where the stream put it";
  EXPECT_EQ(probe.underruns(), 0u) << "a rewrite is no underrun";
}

// With no prebuffering, a period that comes far too late is played as silence and its late frames
// are dropped: the frames after the gap are heard at their own place on the timeline, as if the
// stream had never stopped, and the underrun is reported to the callback.
TEST(SondoStreamsOnPulse, AFarLatePeriodIsAGapAndTheTimelineHolds) {
  auto host = pulse_host();
  TimelineProbe probe;
  auto stream = build_output_stream(sink(host, "pa"), kStereo, SampleFormat::Float32, probe.callback(),
                                    [](const HostError&) {});
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ASSERT_TRUE(stream->play().has_value());
  ASSERT_TRUE(probe.wait_for_end(2 * 48000));
  auto recording = std::async(std::launch::async, [] { return record("pa.monitor", 1.5); });
  std::this_thread::sleep_for(400ms);
  probe.late_once_at(probe.end());
  const auto heard = heard_frames(recording.get());
  ASSERT_TRUE(probe.wait_for_end(probe.end() + 4800));

  const auto gap = std::find_if(heard.begin() + 1, heard.end(), [](const Heard& h) { return h.generation == 0; });
  ASSERT_NE(gap, heard.end()) << "the late period was heard as a gap";
  const auto after = std::find_if(gap, heard.end(), [](const Heard& h) { return h.generation != 0; });
  ASSERT_NE(after, heard.end());
  const auto silent = static_cast<std::uint32_t>(after - gap);
  EXPECT_GT(silent, 48000u * 150 / 1000);
  EXPECT_EQ((gap - 1)->low + 1 + silent, after->low + (after->low < (gap - 1)->low ? 32768u : 0u))
      << "after the gap the frames are heard at their own place";
  EXPECT_GE(probe.underruns(), 1u);
}

TEST(SondoStreamsOnPulse, UnloadingItsSinkEndsAFixedStreamWithDeviceNotAvailable) {
  auto host = pulse_host();
  ScopedNullSink lost;
  ToneProbe probe({440.0, 440.0}, {0.5f, 0.5f}, 48000);
  auto stream = play_tone(sink(host, lost.name()), probe);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ASSERT_TRUE(probe.wait_for_frames(4800));
  ASSERT_TRUE(lost.unload());

  ASSERT_TRUE(probe.wait_for_errors(1));
  auto errors = probe.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind(), OutputErrorKind::DeviceNotAvailable);
  EXPECT_EQ(errors[0].display(), "Entity killed (pulse error 12)");
  // The stream never wandered to another sink: its thread has ended.
  auto played = stream->play();
  ASSERT_FALSE(played.has_value());
  EXPECT_EQ(played.error().display(), "Stream command channel closed");

  // The host is usable for the next stream.
  ToneProbe next({440.0, 440.0}, {0.1f, 0.1f}, 48000);
  auto another = play_tone(sink(host, "pa"), next);
  ASSERT_TRUE(another.has_value()) << another.error().display();
  EXPECT_TRUE(next.wait_for_frames(4800));
}

TEST(SondoStreamsOnPulse, AStreamKilledWhileItsSinkStaysMustBeRebuilt) {
  auto host = pulse_host();
  ScopedNullSink stage;
  ToneProbe probe({440.0, 440.0}, {0.2f, 0.2f}, 48000);
  auto stream = play_tone(sink(host, stage.name()), probe);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ASSERT_TRUE(probe.wait_for_frames(4800));

  // Another program ends the stream; the sink stays.
  ASSERT_TRUE(kill_inputs_of(stage.name()));

  ASSERT_TRUE(probe.wait_for_errors(1));
  EXPECT_EQ(probe.errors()[0].kind(), OutputErrorKind::ConfigInvalidated);
  EXPECT_EQ(probe.errors()[0].display(), "Entity killed (pulse error 12)");
  EXPECT_FALSE(stream->play().has_value());
}

TEST(SondoStreamsOnPulse, ADefaultDeviceStreamIsToldOfEachNewDefaultAndMovesThere) {
  ScopedDefaultSink restore;
  ASSERT_TRUE(pactl("set-default-sink pa"));
  auto host = pulse_host();
  ScopedNullSink stage;
  ScopedNullSink spare;
  ToneProbe probe({440.0, 660.0}, {0.5f, 0.5f}, 48000);
  auto fallback = default_output_device(host);
  ASSERT_TRUE(fallback.has_value());
  auto stream = play_tone(*fallback, probe);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ASSERT_TRUE(probe.wait_for_frames(24000));

  // Losing a sink that is not the default tells the stream nothing.
  ASSERT_TRUE(spare.unload());
  ASSERT_TRUE(pactl("set-default-sink " + stage.name()));
  ASSERT_TRUE(probe.wait_for_errors(1));
  ASSERT_TRUE(probe.wait_for_frames(72000));
  auto recorded = record(stage.name() + ".monitor", 1.5);
  auto left = analyse(recorded, 0, 48000);
  EXPECT_GT(left.seconds, 0.4);
  EXPECT_NEAR(left.frequency, 440.0, 4.4);

  // A new default source is no concern of an output stream.
  auto source = pactl("get-default-source");
  ASSERT_TRUE(source.has_value());
  ASSERT_TRUE(pactl("set-default-source " + stage.name() + ".monitor"));
  ASSERT_TRUE(pactl("set-default-source " + *source));

  ASSERT_TRUE(pactl("set-default-sink pa"));
  ASSERT_TRUE(probe.wait_for_errors(2));
  // Back on "pa": every event before this change has been told by now.
  auto back = analyse(record("pa.monitor", 1.5), 1, 48000);
  EXPECT_GT(back.seconds, 0.4);
  EXPECT_NEAR(back.frequency, 660.0, 6.6);
  auto errors = probe.errors();
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.kind(), OutputErrorKind::RouteChanged);
    EXPECT_EQ(e.display(), "Default audio device changed");
  }
}

TEST(SondoStreamsOnPulse, ASinkGoneBetweenListingAndOpeningAnswersDeviceNotAvailable) {
  auto host = pulse_host();
  std::optional<Device> device;
  {
    ScopedNullSink brief;
    device = find_endpoint(host, brief.name());
    ASSERT_TRUE(device.has_value());
  }
  ToneProbe probe({440.0, 440.0}, {0.1f, 0.1f}, 48000);
  auto stream = play_tone(*device, probe);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), OutputErrorKind::DeviceNotAvailable);
  EXPECT_EQ(stream.error().display(), "Failed to build audio client: No such entity (pulse error 5)");

  auto next = play_tone(sink(host, "pa"), probe);
  ASSERT_TRUE(next.has_value()) << next.error().display();
}

TEST(SondoStreamsOnPulse, FormatsTheServerRefusesAnswerConfigNotSupported) {
  auto host = pulse_host();
  struct Case {
    OutputConfig config;
    SampleFormat format;
    std::string_view text;
  } cases[] = {
      {kStereo, SampleFormat::Int64, "Stream configuration is not supported in shared mode"},
      {kStereo, SampleFormat::Float64, "Stream configuration is not supported in shared mode"},
      {{2, 768000, SystemDefault{}},
       SampleFormat::Float32,
       "Stream configuration is not supported in shared mode"},
      {{33, 48000, SystemDefault{}},
       SampleFormat::Float32,
       "Stream configuration is not supported in shared mode"},
      {kStereo, SampleFormat::Uint16, "Stream configuration could not be converted to a compatible format"},
  };
  for (const auto& c : cases) {
    auto stream = build_output_stream(
        sink(host, "pa"), c.config, c.format, [](RenderBuffer&, const RenderTimes&) {},
        [](const HostError&) {});
    ASSERT_FALSE(stream.has_value()) << c.text;
    EXPECT_EQ(stream.error().display(), c.text);
    EXPECT_EQ(stream.error().kind(), OutputErrorKind::ConfigNotSupported);
  }
  // Every format a stream may ask for otherwise plays.
  for (auto format : {SampleFormat::Uint8, SampleFormat::Int16, SampleFormat::Int24, SampleFormat::Int32}) {
    std::atomic<int> periods{0};
    auto stream = build_output_stream(
        sink(host, "pa"), {1, 44100, FixedFrames{441}}, format,
        [&](RenderBuffer&, const RenderTimes&) { ++periods; }, [](const HostError&) {});
    ASSERT_TRUE(stream.has_value()) << static_cast<int>(format) << ": " << stream.error().display();
  }
}

TEST(SondoHostOnPulse, AServerRestartEndsTheStreamAndTheHostReconnects) {
  PrivatePulseServer server;
  ASSERT_TRUE(server.start());
  auto host = make_pulse_host({.server = server.address()});
  ToneProbe probe({440.0, 440.0}, {0.2f, 0.2f}, 48000);
  auto stream = play_tone(sink(host, "stage"), probe);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ASSERT_TRUE(probe.wait_for_frames(4800));

  server.stop();
  ASSERT_TRUE(probe.wait_for_errors(1));
  EXPECT_EQ(probe.errors()[0].kind(), OutputErrorKind::HostNotAvailable);
  EXPECT_EQ(probe.errors()[0].display(), "Connection terminated (pulse error 11)");
  auto down = Devices::create(host);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind(), OutputErrorKind::HostNotAvailable);
  EXPECT_EQ(down.error().display(),
            "Failed to enumerate audio endpoints: Connection refused (pulse error 6)");

  ASSERT_TRUE(server.start());
  EXPECT_TRUE(find_endpoint(host, "stage").has_value());
  ToneProbe again({440.0, 440.0}, {0.2f, 0.2f}, 48000);
  auto next = play_tone(sink(host, "stage"), again);
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_TRUE(again.wait_for_frames(4800));
}

// The host follows the server's own news of its interfaces: a sink loaded or unloaded, a new
// default, the server gone, hung or back each move the count, and a quiet server moves nothing.
TEST(SondoHostOnPulse, TheEndpointCountMovesWithTheServersNewsAndOnlyThen) {
  PrivatePulseServer server;
  ASSERT_TRUE(server.start());
  auto host = make_pulse_host({.server = server.address()});
  const auto first = host->endpoint_changes();
  ASSERT_TRUE(first.has_value());
  const auto count = [&] { return *host->endpoint_changes(); };
  // Reached once: from then on the count moves only with news.
  const auto wait_move = [&](std::uint64_t from, std::chrono::milliseconds limit = 3000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count() == from && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return count() != from;
  };
  ASSERT_TRUE(*first > 0 || wait_move(0)) << "the server was reached";
  std::this_thread::sleep_for(300ms);
  auto before = count();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(count(), before) << "a quiet server, asked a few times a second, moves nothing";

  struct Step {
    const char* what;
    std::function<void()> make;
  };
  std::optional<ScopedNullSink> plugged;
  const std::vector<Step> steps{
      {"a sink plugged in", [&] { plugged.emplace(std::string{}, server.address()); }},
      {"a new default", [&] { ASSERT_TRUE(pactl("set-default-sink " + plugged->name(), server.address())); }},
      {"a sink unplugged", [&] { ASSERT_TRUE(plugged->unload()); }},
      {"the server killed", [&] { server.kill(); }},
      {"the server back", [&] { ASSERT_TRUE(server.start()); }},
      {"the server hung", [&] { server.pause(); }},
      {"the server answering again", [&] { server.resume(); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    before = count();
    step.make();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_move(before, 5000ms));
    std::cout << "[ figure ] endpoint news after " << step.what << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
              << " ms\n";
    std::this_thread::sleep_for(300ms);
  }
}

// Everything the listing questions answer of a host's endpoints, as text: each endpoint with its
// direction, description and formats, and the two defaults; or why there is none.
std::string answers_of(const std::shared_ptr<Host>& host) {
  auto devices = Devices::create(host);
  if (!devices) return "unreachable (" + std::string(kind_text(devices.error().kind())) + ")";
  std::ostringstream out;
  while (auto device = devices->next()) {
    out << device->endpoint_id() << (is_output(*device) ? " out" : " in");
    if (auto d = describe_device(*device))
      out << " '" << d->name << "' " << d->driver.value_or("-") << " kind " << static_cast<int>(d->kind)
          << " bus " << static_cast<int>(d->bus);
    else
      out << " " << d.error().display();
    if (auto f = device->default_config())
      out << " " << f->channels << "x" << f->sample_rate << " format " << static_cast<int>(f->format);
    else
      out << " " << f.error().display();
    if (auto offers = device->supported_configs())
      out << " offers " << offers->size();
    else
      out << " " << offers.error().display();
    out << "\n";
  }
  const auto id_of = [](std::optional<Device> d) { return d ? d->id().value_or("?") : std::string("none"); };
  out << "default out " << id_of(default_output_device(host)) << ", in " << id_of(default_input_device(host));
  return out.str();
}

// The host keeps what the server last told of its endpoints (Host::known): it answers every listing
// question as the server does and follows each piece of news without asking; while the server hangs
// it answers at once with what the server last told, the host is found silent within a second and a
// quarter and every other call then gives the server the short bound only; while the server is away
// its listing fails as the server's would; a server hung before it is first reached is silent, with
// nothing known, and never taken for one that is away.
TEST(SondoHostOnPulse, TheKnownEndpointsAnswerAsTheServerDoesAndNeverWaitOnIt) {
  PrivatePulseServer server;
  ASSERT_TRUE(server.start({"pa", "monitors"}));
  auto host = make_pulse_host({.server = server.address(), .timeout = 3000ms});
  const auto as_the_server = [&] {
    std::string known, live;
    const bool same = teska_testing::eventually(
        [&] { return (known = answers_of(host->known())) == (live = answers_of(host)); }, 5000ms);
    EXPECT_TRUE(same) << "known:\n" << known << "\nthe server:\n" << live;
    return known;
  };
  EXPECT_NE(as_the_server().find("pa out 'Null Output'"), std::string::npos);

  std::optional<ScopedNullSink> plugged;
  const std::vector<std::pair<const char*, std::function<void()>>> news{
      {"a sink plugged in",
       [&] {
         plugged.emplace("device.description=Stage device.bus=usb device.form_factor=headset",
                         server.address());
       }},
      {"a new default", [&] { ASSERT_TRUE(pactl("set-default-sink " + plugged->name(), server.address())); }},
      {"a sink unplugged", [&] { ASSERT_TRUE(plugged->unload()); }},
  };
  for (const auto& [what, make] : news) {
    SCOPED_TRACE(what);
    make();
    as_the_server();
  }
  const std::string told = as_the_server();

  const auto ms_of = [](auto call) {
    const auto began = pulse::Clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(pulse::Clock::now() - began);
  };
  server.pause();
  const auto paused = pulse::Clock::now();
  EXPECT_TRUE(teska_testing::eventually([&] { return host->known()->silent(); }, 3000ms));
  std::cout << "[ figure ] a hung server found silent after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(pulse::Clock::now() - paused).count()
            << " ms\n";
  std::string while_hung;
  EXPECT_LT(ms_of([&] { while_hung = answers_of(host->known()); }), 200ms)
      << "the known endpoints never wait";
  EXPECT_EQ(while_hung, told) << "what the server last told stands while it hangs";
  EXPECT_TRUE(host->silent());
  EXPECT_LT(ms_of([&] { EXPECT_FALSE(Devices::create(host).has_value()); }), 1000ms)
      << "found silent, the server is given the short bound by every caller";

  server.resume();
  EXPECT_TRUE(teska_testing::eventually([&] { return !host->known()->silent(); }, 3000ms));
  EXPECT_EQ(as_the_server(), told);

  server.kill();
  EXPECT_TRUE(teska_testing::eventually(
      [&] {
        return answers_of(host->known()) ==
               "unreachable (" + std::string(kind_text(OutputErrorKind::HostNotAvailable)) + ")";
      },
      3000ms))
      << answers_of(host->known());
  EXPECT_FALSE(host->known()->silent()) << "away is not silent";
  ASSERT_TRUE(server.start({"pa", "monitors"}));
  EXPECT_NE(as_the_server().find("pa out 'Null Output'"), std::string::npos);

  // Hung before it is first reached: silent, with nothing known yet, never away; then known at once
  // when it answers.
  server.pause();
  auto fresh = make_pulse_host({.server = server.address(), .timeout = 3000ms});
  EXPECT_TRUE(teska_testing::eventually([&] { return fresh->known()->silent(); }, 3000ms));
  EXPECT_EQ(answers_of(fresh->known()),
            "unreachable (" + std::string(kind_text(OutputErrorKind::HostNotAvailable)) + ")");
  server.resume();
  EXPECT_TRUE(
      teska_testing::eventually([&] { return answers_of(fresh->known()) == answers_of(fresh); }, 3000ms));
}

TEST(SondoHostOnPulse, AHungServerIsAnErrorWithinTheBoundNeverAHang) {
  PrivatePulseServer server;
  ASSERT_TRUE(server.start());
  auto host = make_pulse_host({.server = server.address(), .timeout = 1000ms});
  ToneProbe probe({440.0, 440.0}, {0.2f, 0.2f}, 48000);
  auto stream = play_tone(sink(host, "stage"), probe);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  // A stream that does not play yet is asked nothing by the server; a live server still answers it.
  ToneProbe idle_probe({440.0, 440.0}, {0.2f, 0.2f}, 48000);
  auto idle = build_output_stream(sink(host, "stage"), kStereo, SampleFormat::Float32,
                                  idle_probe.data_callback(), idle_probe.error_callback());
  ASSERT_TRUE(idle.has_value()) << idle.error().display();
  // Three times the bound of quiet for the idle stream, counted in frames of the playing one.
  ASSERT_TRUE(probe.wait_for_frames(3 * 48000));
  EXPECT_TRUE(idle_probe.errors().empty());
  ASSERT_TRUE(find_endpoint(host, "stage").has_value());

  server.pause();
  ASSERT_TRUE(idle_probe.wait_for_errors(1));
  EXPECT_EQ(idle_probe.errors()[0].display(), "Timeout (pulse error 8)");
  // The playing stream first says that its audio is not taken; nothing has told the host that the
  // whole server stands still (nothing else asked it), so the stream is one its server let go.
  ASSERT_TRUE(probe.wait_for_errors(2));
  EXPECT_EQ(probe.errors()[0].kind(), OutputErrorKind::UnderrunOverrun);
  EXPECT_EQ(probe.errors()[0].display(), "The sound server stopped answering");
  EXPECT_EQ(probe.errors()[1].kind(), OutputErrorKind::HostNotAvailable);
  EXPECT_EQ(probe.errors()[1].display(), "Timeout (pulse error 8)");
  auto listing = Devices::create(host);
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().display(), "Failed to enumerate audio endpoints: Timeout (pulse error 8)");
  EXPECT_EQ(listing.error().kind(), OutputErrorKind::HostNotAvailable);
  auto build = build_output_stream(
      sink(host, "stage"), kStereo, SampleFormat::Float32, [](RenderBuffer&, const RenderTimes&) {},
      [](const HostError&) {});
  ASSERT_FALSE(build.has_value());
  EXPECT_EQ(build.error().kind(), OutputErrorKind::HostNotAvailable);
  EXPECT_FALSE(default_output_device(host).has_value());

  server.resume();
  EXPECT_TRUE(find_endpoint(host, "stage").has_value());
}

// A server that stands still while a stream plays, the host following its news (so it knows the
// whole server silent): the stream says its audio is not taken and holds, well past the bound, and
// plays on once the server runs again, told as one gap.
TEST(SondoHostOnPulse, AStreamOnAServerThatStandsStillHoldsAndPlaysOnWhenItRunsAgain) {
  PrivatePulseServer server;
  ASSERT_TRUE(server.start());
  auto host = make_pulse_host({.server = server.address(), .timeout = 1000ms});
  ASSERT_TRUE(host->endpoint_changes().has_value());
  ToneProbe probe({440.0, 440.0}, {0.2f, 0.2f}, 48000);
  auto stream = play_tone(sink(host, "stage"), probe);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ASSERT_TRUE(probe.wait_for_frames(48000));

  server.pause();
  ASSERT_TRUE(probe.wait_for_errors(1));
  EXPECT_EQ(probe.errors()[0].kind(), OutputErrorKind::UnderrunOverrun);
  EXPECT_TRUE(teska_testing::eventually([&] { return host->silent(); }, 3000ms));
  const std::uint64_t underruns = stream->underruns();
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(probe.errors().size(), 1u) << "held, not failed, three bounds on";
  const std::uint64_t held_at = probe.frames();

  server.resume();
  EXPECT_TRUE(probe.wait_for_frames(held_at + 48000)) << "it plays on once the server runs again";
  EXPECT_EQ(probe.errors().size(), 1u);
  EXPECT_EQ(stream->underruns(), underruns + 1) << "the silence is one gap";
}

TEST(SondoHostOnPulse, LosingTheLastSinkEndsADefaultDeviceStream) {
  PrivatePulseServer server;
  ASSERT_TRUE(server.start());
  auto host = make_pulse_host({.server = server.address()});
  auto fallback = default_output_device(host);
  ASSERT_TRUE(fallback.has_value());
  ToneProbe probe({440.0, 440.0}, {0.2f, 0.2f}, 48000);
  auto stream = play_tone(*fallback, probe);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ASSERT_TRUE(probe.wait_for_frames(4800));

  auto modules = pactl("list short modules", server.address());
  ASSERT_TRUE(modules.has_value());
  auto line = modules->find("module-null-sink");
  ASSERT_NE(line, std::string::npos);
  auto start = modules->rfind('\n', line);
  auto id = modules->substr(start == std::string::npos ? 0 : start + 1);
  ASSERT_TRUE(pactl("unload-module " + id.substr(0, id.find('\t')), server.address()));

  // The default went away with no other to take its place: the server ends the stream, which
  // reports the interface lost and stops.
  ASSERT_TRUE(probe.wait_for_errors(1));
  ASSERT_FALSE(stream->play().has_value());
  auto errors = probe.errors();
  EXPECT_EQ(errors.back().kind(), OutputErrorKind::DeviceNotAvailable);
  EXPECT_EQ(errors.back().display(), "Entity killed (pulse error 12)");
  for (std::size_t i = 0; i + 1 < errors.size(); ++i)
    EXPECT_EQ(errors[i].kind(), OutputErrorKind::RouteChanged);
  EXPECT_FALSE(default_output_device(host).has_value());
}

TEST(SondoHost, WithNoServerAtAllEveryQuestionAnswersHostNotAvailable) {
  // The usual server, named by the environment, is not there.
  std::optional<teska_testing::ScopedEnv> nowhere(std::in_place, "PULSE_SERVER",
                                                  "unix:/nonexistent/sondo/pulse.sock");
  auto host = make_pulse_host();
  auto devices = Devices::create(host);
  auto fallback = default_output_device(host);
  auto format = Device::default_of(host, DataFlow::Render).default_config();
  auto stream = build_output_stream(
      Device::default_of(host, DataFlow::Render), kStereo, SampleFormat::Float32,
      [](RenderBuffer&, const RenderTimes&) {}, [](const HostError&) {});
  nowhere.reset();

  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().display(),
            "Failed to enumerate audio endpoints: Connection refused (pulse error 6)");
  EXPECT_EQ(devices.error().kind(), OutputErrorKind::HostNotAvailable);
  EXPECT_FALSE(fallback.has_value());
  ASSERT_FALSE(format.has_value());
  EXPECT_EQ(format.error().display(), "Failed to get audio client: Connection refused (pulse error 6)");
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().display(), "Failed to build audio client: Connection refused (pulse error 6)");
  EXPECT_EQ(stream.error().kind(), OutputErrorKind::HostNotAvailable);
}

// A step of several calls on a server that never answers ends by the step's bound, though each call
// may wait far longer on its own: the calls after the step's end give up at once.
TEST(SondoHost, EveryCallOfAStepEndsByTheStepsBound) {
  teska_testing::TempDir folder("sondo-mute-step");
  const auto path = (folder.path() / "mute.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  auto host = make_pulse_host({.server = "unix:" + path, .timeout = 20s});
  const auto began = std::chrono::steady_clock::now();
  {
    const StepDeadline step(began + 300ms);
    auto devices = Devices::create(host);
    auto stream = build_output_stream(
        Device::endpoint(host, "pa", DataFlow::Render), kStereo, SampleFormat::Float32,
        [](RenderBuffer&, const RenderTimes&) {}, [](const HostError&) {});
    auto again = Devices::create(host);
    EXPECT_FALSE(devices.has_value());
    EXPECT_FALSE(stream.has_value());
    EXPECT_FALSE(again.has_value());
  }
  const auto took = std::chrono::steady_clock::now() - began;
  ::close(listener);
  // Each call alone may wait 20 s.
  EXPECT_LT(took, 5s);
}

TEST(SondoStepDeadline, TheEarliestBoundInForceHoldsAndEndsWithItsScope) {
  using Clock = StepDeadline::Clock;
  const auto t0 = Clock::now();
  EXPECT_EQ(StepDeadline::current(), std::nullopt);
  EXPECT_EQ(StepDeadline::cut(t0 + 9s), t0 + 9s);
  {
    const StepDeadline outer(t0 + 5s);
    struct Case {
      Clock::time_point inner, in_force;
    };
    const Case cases[] = {{t0 + 2s, t0 + 2s}, {t0 + 7s, t0 + 5s}};
    for (const Case& c : cases) {
      {
        const StepDeadline inner(c.inner);
        EXPECT_EQ(inner.at(), c.in_force);
        EXPECT_EQ(StepDeadline::current(), c.in_force);
        EXPECT_EQ(StepDeadline::cut(t0 + 9s), c.in_force);
        EXPECT_EQ(StepDeadline::cut(t0 + 1s), t0 + 1s);
      }
      EXPECT_EQ(StepDeadline::current(), t0 + 5s);
    }
    // Another thread has no bound of this one's.
    std::thread([] { EXPECT_EQ(StepDeadline::current(), std::nullopt); }).join();
  }
  EXPECT_EQ(StepDeadline::current(), std::nullopt);
}

TEST(SondoHost, AServerThatNeverAnswersTimesOut) {
  // A socket that takes connections into its queue and never says a word.
  teska_testing::TempDir folder("sondo-mute");
  const auto path = (folder.path() / "mute.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  auto host = make_pulse_host({.server = "unix:" + path, .timeout = 300ms});
  auto devices = Devices::create(host);
  auto stream = build_output_stream(
      Device::endpoint(host, "pa", DataFlow::Render), kStereo, SampleFormat::Float32,
      [](RenderBuffer&, const RenderTimes&) {}, [](const HostError&) {});
  ::close(listener);

  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().display(), "Failed to enumerate audio endpoints: Timeout (pulse error 8)");
  EXPECT_EQ(devices.error().kind(), OutputErrorKind::HostNotAvailable);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().display(), "Failed to build audio client: Timeout (pulse error 8)");
}

namespace {

// A stream on a server as the desktop's mixer sees it.
struct InputSeen {
  std::uint32_t index = PA_INVALID_INDEX;
  bool muted = false;
  double volume = 0;    // the quietest channel against 100 %
  std::string memory;   // the key the server's stream memory keeps it under, when it says
};

// The stream on `server` whose client is named `name`, as the server reports it.
std::optional<InputSeen> input_named(const std::string& server, const std::string& name) {
  const auto deadline = pulse::Clock::now() + 5s;
  auto connection = pulse::Connection::open(server, "sondo test", deadline);
  if (!connection) return std::nullopt;
  struct Query {
    std::string name;
    std::optional<InputSeen> seen;
  } query{name, std::nullopt};
  auto on_input = [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (eol != 0 || !info->proplist) return;
    const char* client = ::pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
    if (!client || q->name != client) return;
    InputSeen seen;
    seen.index = info->index;
    seen.muted = info->mute != 0;
    seen.volume = static_cast<double>(::pa_cvolume_min(&info->volume)) / PA_VOLUME_NORM;
    if (const char* key = ::pa_proplist_gets(info->proplist, "module-stream-restore.id")) seen.memory = key;
    q->seen = seen;
  };
  if ((*connection)->wait(::pa_context_get_sink_input_info_list((*connection)->context(), on_input, &query), deadline))
    return std::nullopt;
  return query.seen;
}

// A server set up as desktops run it, PulseAudio with its stream memory or PipeWire with its
// session manager's, with the sinks "pa" and "monitors".
enum class DesktopServer { PulseAudio, PipeWire };

class DesktopServerOnPulse : public ::testing::TestWithParam<DesktopServer> {
 protected:
  void SetUp() override {
    const std::vector<std::string> sinks{"pa", "monitors"};
    if (GetParam() == DesktopServer::PulseAudio) {
      ASSERT_TRUE(pulse_.start(sinks));
      address_ = pulse_.address();
    } else {
      ASSERT_TRUE(pipewire_.start(sinks)) << "see the logs in " << pipewire_.folder();
      address_ = pipewire_.address();
    }
  }
  // A stream named `name` playing on `sink` until the probe's owner drops it.
  std::expected<Stream, HostError> named_stream(const std::shared_ptr<Host>& host, const std::string& sink_name,
                                                const std::string& name, ToneProbe& probe) {
    OutputConfig config = kStereo;
    config.name = name;
    return play_tone(sink(host, sink_name), probe, config);
  }
  // Waits until the server lists the stream of that name, then answers what it says of it.
  std::optional<InputSeen> seen(const std::string& name) {
    for (int i = 0; i < 100; ++i) {
      if (auto found = input_named(address_, name)) return found;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  PrivatePulseServer pulse_;
  teska_testing::PrivatePipewireSession pipewire_;
  std::string address_;
};

}  // namespace

// One output muted and turned down in the mixer while it plays: the stream is told so, and when it
// opens again, as when the program is started again, it opens at full level whatever the server
// remembered; another output, named apart, was never touched.
TEST_P(DesktopServerOnPulse, EachStreamIsRememberedApartAndOpensAtFullLevel) {
  auto host = make_pulse_host({.server = address_});
  {
    ToneProbe monitors({440.0, 440.0}, {0.2f, 0.2f}, 48000);
    auto stream = named_stream(host, "monitors", "TESKA — Monitors", monitors);
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    ASSERT_TRUE(monitors.wait_for_frames(4800));
    EXPECT_TRUE(monitors.outside().full());
    const auto input = seen("TESKA — Monitors");
    ASSERT_TRUE(input.has_value());
    if (GetParam() == DesktopServer::PulseAudio) {
      EXPECT_EQ(input->memory, "sink-input-by-application-name:TESKA — Monitors");
    }

    const std::string index = std::to_string(input->index);
    ASSERT_TRUE(pactl("set-sink-input-mute " + index + " 1", address_));
    ASSERT_TRUE(pactl("set-sink-input-volume " + index + " 30%", address_));
    EXPECT_TRUE(monitors.wait_for_outside({true, 0.3f})) << monitors.outside().muted << " " << monitors.outside().volume;
    ASSERT_TRUE(pactl("set-sink-input-mute " + index + " 0", address_));
    EXPECT_TRUE(monitors.wait_for_outside({false, 0.3f}));
    ASSERT_TRUE(pactl("set-sink-input-mute " + index + " 1", address_));
    EXPECT_TRUE(monitors.wait_for_outside({true, 0.3f}));
    // Left so: the server remembers the monitors muted at 30 %.
  }
  std::this_thread::sleep_for(500ms);

  ToneProbe pa({440.0, 440.0}, {0.2f, 0.2f}, 48000);
  auto pa_stream = named_stream(host, "pa", "TESKA — PA", pa);
  ASSERT_TRUE(pa_stream.has_value()) << pa_stream.error().display();
  ToneProbe monitors({440.0, 440.0}, {0.2f, 0.2f}, 48000);
  auto monitors_stream = named_stream(host, "monitors", "TESKA — Monitors", monitors);
  ASSERT_TRUE(monitors_stream.has_value()) << monitors_stream.error().display();
  ASSERT_TRUE(pa.wait_for_frames(4800));
  ASSERT_TRUE(monitors.wait_for_frames(4800));
  for (const char* name : {"TESKA — PA", "TESKA — Monitors"}) {
    SCOPED_TRACE(name);
    const auto input = seen(name);
    ASSERT_TRUE(input.has_value());
    EXPECT_FALSE(input->muted);
    EXPECT_NEAR(input->volume, 1.0, 0.01);
  }
  EXPECT_TRUE(pa.outside().full());
  EXPECT_TRUE(monitors.wait_for_outside({false, 1.0f}));
  // What comes out is the tone at the level it was written.
  const auto heard = analyse(record("pa.monitor", 1.0, address_), 0, 48000);
  EXPECT_NEAR(db(heard.rms, 0.2 / std::sqrt(2.0)), 0.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopServerOnPulse,
                         ::testing::Values(DesktopServer::PulseAudio, DesktopServer::PipeWire),
                         [](const auto& param) { return param.param == DesktopServer::PulseAudio ? "PulseAudio" : "PipeWire"; });

// A server that let one question go unanswered past the bound is given a short bound until it
// answers again: a hung server costs every later call a moment, not the whole bound, and one that
// answers again is used at once.
TEST(SondoHostOnPulse, AfterOneUnansweredQuestionAHungServerCostsEachCallAMoment) {
  PrivatePulseServer server;
  ASSERT_TRUE(server.start());
  auto host = make_pulse_host({.server = server.address(), .timeout = 3000ms});
  ASSERT_TRUE(find_endpoint(host, "stage").has_value());
  server.pause();
  const auto timed = [&](auto call) {
    const auto began = pulse::Clock::now();
    call();
    return pulse::Clock::now() - began;
  };
  EXPECT_GE(timed([&] { EXPECT_FALSE(Devices::create(host).has_value()); }), 2900ms);
  for (int i = 0; i < 3; ++i)
    EXPECT_LT(timed([&] { EXPECT_FALSE(Devices::create(host).has_value()); }), 1000ms);
  ToneProbe probe({440.0, 440.0}, {0.2f, 0.2f}, 48000);
  EXPECT_LT(timed([&] { EXPECT_FALSE(play_tone(sink(host, "stage"), probe).has_value()); }), 1000ms);

  server.resume();
  ASSERT_TRUE(find_endpoint(host, "stage").has_value());
  auto stream = play_tone(sink(host, "stage"), probe);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_TRUE(probe.wait_for_frames(4800));
  // Answering again, it has its whole bound again.
  server.pause();
  EXPECT_GE(timed([&] { EXPECT_FALSE(Devices::create(host).has_value()); }), 2900ms);
}
