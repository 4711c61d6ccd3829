// The engine on a real PulseAudio server with the null sinks "pa" and "monitors": what comes out of
// each sink, recorded from its monitor, and what the engine reports when a sink goes or the server
// hangs. A new stream on an idle null sink gets few requests for its first second or two, so the
// tests wait for the position to move instead of assuming when sound starts.
#include <gtest/gtest.h>

#include <thread>

#include <cmath>
#include <future>

#include "audio/sondo_engine.hpp"
#include "engine_support.hpp"
#include "libs/sondo/tests/pulse_support.hpp"
#include "sondo/pulse/pulse_host.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_audio;
using namespace engine_testing;
using kiv_shared::AudioDeviceId;
using kiv_shared::MixSettings;
using kiv_shared::OutputTarget;

namespace {

constexpr std::uint32_t kRate = 48000;

MixSettings pa_and_monitors(std::string pa = "pa") {
  MixSettings mix;
  mix.pa = OutputTarget{AudioDeviceId{std::move(pa)}, {0, 1}};
  mix.monitors = OutputTarget{AudioDeviceId{"monitors"}, {0, 1}};
  return mix;
}

// Waits until the song has moved on `frames` from where it is now.
bool advance(SondoAudioEngine& engine, std::uint64_t frames, std::chrono::milliseconds limit = 20s) {
  const auto from = engine.status().position.value;
  return eventually([&] { return engine.status().position.value >= from + frames; }, limit);
}

// The amplitude of a tone on one channel of a recording, measured over its longest stretch without
// a gap: on a loaded machine the server may let a stream run dry for a few milliseconds, which is
// the device host's buffer at work, not the level the engine set.
double level(const std::vector<float>& recording, std::size_t which, double hz) {
  const auto samples = channel(recording, 2, which);
  std::size_t best_first = 0, best_length = 0, first = 0, quiet = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    quiet = std::fabs(samples[i]) < 1e-4f ? quiet + 1 : 0;
    if (quiet >= 8) first = i + 1;
    if (i + 1 > first && i + 1 - first > best_length) {
      best_first = first;
      best_length = i + 1 - first;
    }
  }
  if (best_length < kRate * 3 / 10) return -1.0;
  return tone(std::span<const float>(samples).subspan(best_first, best_length), hz, kRate);
}

// Runs of at least 1 ms of silence on one channel of a recording, after its sound has started.
std::uint64_t gaps(const std::vector<float>& recording, std::size_t which) {
  const auto samples = channel(recording, 2, which);
  std::uint64_t count = 0;
  std::size_t quiet = 0;
  bool started = false;
  for (float v : samples) {
    if (std::fabs(v) >= 1e-3f) {
      started = true;
      quiet = 0;
    } else if (started && ++quiet == kRate / 1000) {
      ++count;
    }
  }
  return count;
}

class EngineOnPulse : public ::testing::Test {
 protected:
  EngineOnPulse() : engine(start_audio_engine({sondo::make_pulse_host(), std::chrono::seconds(5)})) {}

  teska_testing::ScopedCaptureLog log;
  teska_testing::TempDir dir{"teska-engine-pulse"};
  std::shared_ptr<SondoAudioEngine> engine;
};

}  // namespace

TEST_F(EngineOnPulse, AThreeRoleSongPlaysTheBackingOnThePaAndTheClickAndGuideOnTheMonitors) {
  engine->set_track_volume(TrackRole::Click, 0.5f);
  engine->set_track_volume(TrackRole::Guide, 0.8f);
  auto loaded =
      engine->load_song(request_for(write_song(dir.path(), "song", kRate, 12 * kRate), pa_and_monitors()));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->device, AudioDeviceId{"pa"});
  EXPECT_TRUE(loaded->warnings.empty());
  // A new stream on an idle null sink is hardly asked for audio at first, and its timing is not to be
  // trusted until it is: the two outputs start together once both run.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(engine->play());
  ASSERT_TRUE(advance(*engine, kRate));

  auto pa = std::async(std::launch::async, [] { return sondo_testing::record("pa.monitor", 1.5); });
  auto monitors =
      std::async(std::launch::async, [] { return sondo_testing::record("monitors.monitor", 1.5); });
  const auto on_pa = pa.get();
  const auto on_monitors = monitors.get();
  for (std::size_t ch : {0, 1}) {
    SCOPED_TRACE(ch);
    EXPECT_NEAR(level(on_pa, ch, kBackingHz), 0.5, 0.03);
    EXPECT_LT(level(on_pa, ch, kClickHz), 0.005);
    EXPECT_LT(level(on_pa, ch, kGuideHz), 0.005);
    EXPECT_LT(level(on_monitors, ch, kBackingHz), 0.005);
    EXPECT_NEAR(level(on_monitors, ch, kClickHz), 0.25, 0.02);
    EXPECT_NEAR(level(on_monitors, ch, kGuideHz), 0.4, 0.03);
  }

  // Switched off, the click is gone from the monitors at once, though the server holds a deep buffer.
  engine->set_track_enabled(TrackRole::Click, false);
  ASSERT_TRUE(advance(*engine, kRate / 10));
  const auto underruns = engine->status().underruns;
  const auto later = sondo_testing::record("monitors.monitor", 1.0);
  EXPECT_LT(level(later, 0, kClickHz), 0.005);
  EXPECT_NEAR(level(later, 0, kGuideHz), 0.4, 0.03);
  // A busy machine may starve the server now and then; every gap heard is counted.
  EXPECT_GE(engine->status().underruns - underruns, gaps(later, 0));
}

TEST_F(EngineOnPulse, ThePositionAdvancesAtTheSongsRateAndSpeed) {
  auto loaded =
      engine->load_song(request_for(write_song(dir.path(), "song", kRate, 20 * kRate), pa_and_monitors()));
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(engine->play());
  ASSERT_TRUE(advance(*engine, kRate / 2));  // past the null sink's slow start

  auto rate_over = [&](std::uint64_t frames) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto p0 = engine->status().position.value;
    EXPECT_TRUE(advance(*engine, frames));
    const auto p1 = engine->status().position.value;
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    return static_cast<double>(p1 - p0) / dt.count();
  };
  EXPECT_NEAR(rate_over(2 * kRate), kRate, kRate * 0.1);

  engine->set_playback_rate(0.75f);
  ASSERT_TRUE(eventually([&] { return log->contains("play head moved"); }));
  EXPECT_NEAR(rate_over(kRate), 0.75 * kRate, kRate * 0.1);
  // The position is what is heard on the first output, at the song's speed: behind what was handed
  // to the server by no more than its buffer.
  const auto counters = counters_of(*engine);
  ASSERT_FALSE(counters.empty());
  const auto position = static_cast<double>(engine->status().position.value);
  const auto written = static_cast<double>(counters.front()->base_song.load()) +
                       0.75 * static_cast<double>(counters.front()->played.load());
  EXPECT_LE(position, written);
  EXPECT_GE(position, written - 0.75 * kRate * 0.15);
}

TEST_F(EngineOnPulse, UnloadingASinkMidSongReportsTheLostInterfaceWithItsId) {
  sondo_testing::ScopedNullSink sink;
  ASSERT_TRUE(sink.loaded());
  MixSettings mix;
  mix.pa = OutputTarget{AudioDeviceId{sink.name()}, {0, 1}};
  mix.monitor_click = mix.monitor_guide = false;
  auto loaded = engine->load_song(request_for(write_song(dir.path(), "song", kRate, 10 * kRate), mix));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->device, AudioDeviceId{sink.name()});
  ASSERT_TRUE(engine->play());
  ASSERT_TRUE(advance(*engine, kRate / 4));

  ASSERT_TRUE(sink.unload());
  std::optional<AudioDeviceId> lost;
  ASSERT_TRUE(eventually(
      [&] {
        lost = engine->take_lost_device();
        return lost.has_value();
      },
      20s));
  EXPECT_EQ(*lost, AudioDeviceId{sink.name()});
  EXPECT_FALSE(engine->take_lost_device());
  EXPECT_FALSE(engine->take_stream_lost());
  EXPECT_FALSE(engine->status().playing);
}

TEST_F(EngineOnPulse, AHungServerFailsALoadWithinItsBoundAndThePollsStayQuick) {
  sondo_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start());
  const auto bound = std::chrono::milliseconds(1000);
  auto own = start_audio_engine({sondo::make_pulse_host({server.address(), bound}), bound});
  MixSettings mix;
  mix.pa = OutputTarget{AudioDeviceId{"stage"}, {0, 1}};
  const auto song = request_for(write_song(dir.path(), "song", kRate, 10 * kRate), mix);
  auto loaded = own->load_song(song);
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(own->play());
  ASSERT_TRUE(advance(*own, kRate / 4));

  server.pause();
  // The ticker's polls go on while the engine waits on the server.
  std::atomic<bool> loading{true};
  std::chrono::steady_clock::duration longest_poll{};
  std::thread ticker([&] {
    while (loading) {
      const auto t0 = std::chrono::steady_clock::now();
      own->status();
      own->take_faults();
      own->take_lost_device();
      own->take_stream_lost();
      longest_poll = std::max(longest_poll, std::chrono::steady_clock::now() - t0);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto again = own->load_song(song);
  const auto took = std::chrono::steady_clock::now() - t0;
  loading = false;
  ticker.join();
  server.resume();

  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text().rfind("the audio system could not be reached: ", 0), 0u)
      << again.error().text();
  EXPECT_LT(took, 3 * bound) << "one bound for the listing, and the one of a stream check queued before it";
  EXPECT_LT(longest_poll, bound / 2);
  own.reset();
  server.stop();
}

// A server that hangs, vanishes or restarts while a song plays: the engine never hangs (its status
// answers at once throughout). A server that vanishes or restarts loses the stream, reported within a
// few of its bounds so the transport stops and says so, and the song plays again on the server once
// it is back. A server that hangs keeps its connections: the outputs hold (the status says so, and
// no stream is lost) and the song plays on by itself once it runs again.
enum class ServerFault { Hangs, Vanishes, Restarts };

class EngineWithAFailingServerOnPulse : public ::testing::TestWithParam<ServerFault> {};

TEST_P(EngineWithAFailingServerOnPulse, MidSongTheStreamIsLostOrHeldAndTheSongPlaysAgainOnceTheServerIsBack) {
  teska_testing::ScopedCaptureLog log;
  teska_testing::TempDir dir("teska-failing-server");
  sondo_testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start());
  const auto bound = std::chrono::milliseconds(1000);
  auto own = start_audio_engine({sondo::make_pulse_host({server.address(), bound}), bound});
  MixSettings mix;
  mix.pa = OutputTarget{AudioDeviceId{"stage"}, {0, 1}};
  mix.monitor_click = mix.monitor_guide = false;
  const auto song = request_for(write_song(dir.path(), "song", kRate, 20 * kRate), mix);
  auto loaded = own->load_song(song);
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(own->play());
  ASSERT_TRUE(advance(*own, kRate / 4));

  if (GetParam() == ServerFault::Hangs) {
    server.pause();
    std::chrono::steady_clock::duration longest_poll{};
    bool lost = false;
    const auto t0 = std::chrono::steady_clock::now();
    const auto held = [&] {
      const auto p0 = std::chrono::steady_clock::now();
      const auto status = own->status();
      lost = own->take_stream_lost() || own->take_lost_device().has_value() || lost;
      longest_poll = std::max(longest_poll, std::chrono::steady_clock::now() - p0);
      return status.server_held;
    };
    ASSERT_TRUE(eventually(held, 20s)) << "the outputs were never said to hold";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4 * bound);
    // Held well past the bound that a stream unanswered while its server answers others is lost by.
    std::this_thread::sleep_for(3 * bound);
    EXPECT_TRUE(held());
    EXPECT_FALSE(lost) << "a hung server's streams are held, not lost";
    EXPECT_LT(longest_poll, bound / 2) << "a status read waited for the server";
    server.resume();
    const auto before = own->status().position;
    EXPECT_TRUE(eventually([&] { return !own->status().server_held && own->status().position.value > before.value; }, 10s))
        << "the song plays on once the server runs again";
    EXPECT_FALSE(own->take_stream_lost());
    EXPECT_TRUE(own->status().playing);
    own.reset();
    server.stop();
    return;
  }
  switch (GetParam()) {
    case ServerFault::Hangs: break;
    case ServerFault::Vanishes: server.kill(); break;
    case ServerFault::Restarts:
      server.stop();
      ASSERT_TRUE(server.start());
      break;
  }
  std::chrono::steady_clock::duration longest_poll{};
  bool lost = false;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        const auto p0 = std::chrono::steady_clock::now();
        const auto status = own->status();
        lost = own->take_stream_lost() || own->take_lost_device().has_value() || lost;
        longest_poll = std::max(longest_poll, std::chrono::steady_clock::now() - p0);
        return lost && !status.playing;
      },
      20s))
      << "the lost stream was never reported";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4 * bound);
  EXPECT_LT(longest_poll, bound / 2) << "a status read waited for the server";

  if (GetParam() == ServerFault::Vanishes) {
    ASSERT_TRUE(server.start());
  }
  // Back: the song loads and plays on the server again.
  ASSERT_TRUE(eventually([&] { return own->load_song(song).has_value(); }, 20s));
  ASSERT_TRUE(own->play());
  EXPECT_TRUE(advance(*own, kRate / 4));
  own.reset();
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Faults, EngineWithAFailingServerOnPulse,
                         ::testing::Values(ServerFault::Hangs, ServerFault::Vanishes, ServerFault::Restarts),
                         [](const ::testing::TestParamInfo<ServerFault>& param_info) {
                           switch (param_info.param) {
                             case ServerFault::Hangs: return std::string("Hangs");
                             case ServerFault::Vanishes: return std::string("Vanishes");
                             case ServerFault::Restarts: return std::string("Restarts");
                           }
                           return std::string("Other");
                         });
