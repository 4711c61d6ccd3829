// The audio engine as a whole: what its worker costs, how fast a song loads, how the next song takes
// over at the end of one, and whether a long playback on a null sink keeps up while every other core
// is busy. Figures are reported, never asserted.
//
// Songs are written when the benchmark starts, into a temporary folder removed at exit. The long
// playback runs 10 s by default; TESKA_ENGINE_LONG_SECONDS=300 makes it the five-minute run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/sondo_engine.hpp"
#include "bench/audio/bench_audio.hpp"
#include "bench/bench_support.hpp"
#include "shared/log.hpp"
#include "sondo/fake/fake_host.hpp"
#include "sondo/pulse/pulse_host.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/threads.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kiv_shared::TrackRole;

constexpr std::uint32_t kRate = 48000;

// The benchmark's songs go in a folder of its own.
const std::filesystem::path& folder() {
  return teska_bench::run_folder("engine-bench");
}

// A song with all three roles: music on the backing, a click every half second, a spoken-guide
// stand-in, each in a file of its own.
kiv_core::LoadRequest three_role_song(const std::string& name, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  const auto backing = folder() / (name + "-backing.wav");
  const auto click = folder() / (name + "-click.wav");
  const auto guide = folder() / (name + "-guide.wav");
  const auto music = teska_bench::music(kRate, 2, kRate);  // one second, repeated
  teska_bench::write_wav16(backing, kRate, 2, frames, [&](std::size_t, std::vector<float>& chunk) {
    std::copy_n(music.begin(), chunk.size(), chunk.begin());
  });
  teska_bench::write_wav16(click, kRate, 1, frames, [&](std::size_t first, std::vector<float>& chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const std::size_t at = (first + i) % (kRate / 2);
      chunk[i] =
          at < 480 ? 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * at / kRate)) : 0.0f;
    }
  });
  teska_bench::write_wav16(guide, kRate, 1, frames, [&](std::size_t first, std::vector<float>& chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] =
          0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 660.0 * double(first + i) / kRate));
  });
  kiv_core::LoadRequest r;
  r.tracks[TrackRole::Backing] = backing;
  r.tracks[TrackRole::Click] = click;
  r.tracks[TrackRole::Guide] = guide;
  return r;
}

// The time the worker thread "kiv-audio" has spent on a processor, in nanoseconds.
std::uint64_t worker_cpu_ns() {
  std::uint64_t ns = 0;
  teska_testing::for_each_thread("/proc/self/task", [&](const teska_testing::ThreadFigures& t) {
    if (t.name == "kiv-audio") ns = t.run_ns;
  });
  return ns;
}

// Tells when a log message has been seen.
class Watch : public kiv_shared::log::Subscriber {
 public:
  explicit Watch(std::string message) : message_(std::move(message)) {}
  bool enabled(kiv_shared::log::Level, std::string_view) const override { return true; }
  void on_event(const kiv_shared::log::Record& record) override {
    if (record.message == message_) seen_.fetch_add(1);
  }
  int seen() const { return seen_.load(); }

 private:
  std::string message_;
  std::atomic<int> seen_{0};
};

std::shared_ptr<Watch> watch(std::string message) {
  kiv_shared::log::uninstall();
  auto w = std::make_shared<Watch>(std::move(message));
  kiv_shared::log::install(w);
  return w;
}

template <class Pred>
bool wait_for(Pred done, std::chrono::milliseconds limit = 20s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

std::uint64_t decoded(const kiv_audio::SondoAudioEngine& engine) {
  const auto counters = engine.shared_state().counters.get();
  return counters.empty() ? 0 : counters.front()->decoded.load();
}

sondo::FakeEndpoint fake_interface(const char* id) {
  sondo::FakeEndpoint e;
  e.id = id;
  e.name = id;
  return e;
}

// The worker's processor time per second of a three-role song, played in real time on the fake
// host (whose render threads cost nothing here). Arguments: speed in percent, guitar removal on.
void BM_WorkerCpu(benchmark::State& state) {
  const float speed = static_cast<float>(state.range(0)) / 100.0f;
  const bool guitar = state.range(1) != 0;
  auto host = sondo::FakeHost::create({sondo::FakeClock::Timed, 480, 0.1});
  host->add_endpoint(fake_interface("pa"));
  auto engine = kiv_audio::start_audio_engine({host});
  engine->set_playback_rate(speed);
  engine->set_guitar_removal(guitar ? 1.0f : 0.0f);
  const double seconds = teska_bench::env_seconds("TESKA_ENGINE_CPU_SECONDS", 3.0);
  auto loaded = engine->load_song(three_role_song("cpu", seconds + 3.0));
  if (!loaded || !engine->play()) {
    state.SkipWithError("the song did not load");
    return;
  }
  wait_for([&] { return engine->status().position.value > kRate / 2; });
  double percent = 0;
  std::uint64_t underruns = 0;
  for (auto _ : state) {
    const auto u0 = engine->status().underruns;
    const auto cpu0 = worker_cpu_ns();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto cpu1 = worker_cpu_ns();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    percent = static_cast<double>(cpu1 - cpu0) / 1e9 / wall * 100.0;
    underruns = engine->status().underruns - u0;
    state.SetIterationTime(wall);
  }
  state.counters["worker_cpu_percent"] = percent;
  state.counters["underruns"] = static_cast<double>(underruns);
}
BENCHMARK(BM_WorkerCpu)
    ->ArgNames({"speed_pct", "guitar"})
    ->Args({100, 0})
    ->Args({75, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// From the call of load_song to the first block queued for the output, the song's files opened
// there or preloaded before. Each load replaces a stream that still holds audio, as a song change
// in the middle of a song does.
void BM_LoadToFirstBlock(benchmark::State& state) {
  const bool preloaded = state.range(0) != 0;
  auto host = sondo::FakeHost::create({sondo::FakeClock::Timed, 480, 0.1});
  host->add_endpoint(fake_interface("pa"));
  auto seen = watch("next song preloaded");
  auto engine = kiv_audio::start_audio_engine({host});
  const kiv_core::LoadRequest songs[] = {three_role_song("load-a", 20.0), three_role_song("load-b", 20.0)};
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& song = songs[next++ % 2];
    if (preloaded) {
      const int before = seen->seen();
      engine->preload(song);
      wait_for([&] { return seen->seen() > before; });
    }
    const auto t0 = Clock::now();
    auto loaded = engine->load_song(song);
    if (!loaded) {
      state.SkipWithError("the song did not load");
      break;
    }
    wait_for([&] { return decoded(*engine) > 0; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  engine.reset();
  kiv_shared::log::uninstall();
}
BENCHMARK(BM_LoadToFirstBlock)
    ->ArgNames({"preloaded"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The end of one song and the start of the next, preloaded, on the fake host in real time, driven as
// the playback service drives it (but polling every millisecond instead of every 33): the time from
// the song's end being seen to the next one playing, the silence heard in between, and the
// underruns of the switch (every period between the last frame and the load counts one).
void BM_PreloadHandOverAtSongEnd(benchmark::State& state) {
  auto host = sondo::FakeHost::create({sondo::FakeClock::Timed, 480, 4.0});
  host->add_endpoint(fake_interface("pa"));
  auto seen = watch("next song preloaded");
  auto engine = kiv_audio::start_audio_engine({host});
  const auto first = three_role_song("end-a", 1.0);
  const auto second = three_role_song("end-b", 3.0);
  double handover_ms = 0, gap_ms = 0;
  std::uint64_t switch_underruns = 0, after_underruns = 0;
  for (auto _ : state) {
    if (!engine->load_song(first) || !engine->play()) {
      state.SkipWithError("the song did not load");
      break;
    }
    const int before = seen->seen();
    engine->preload(second);
    wait_for([&] { return seen->seen() > before; });
    wait_for([&] { return engine->status().finished; }, 10s);
    const auto t0 = Clock::now();
    const auto u0 = engine->status().underruns;
    auto loaded = engine->load_song(second);
    if (!loaded || !engine->play()) {
      state.SkipWithError("the next song did not load");
      break;
    }
    wait_for([&] { return engine->status().playing; });
    const auto t1 = Clock::now();
    const auto u1 = engine->status().underruns;
    std::this_thread::sleep_for(500ms);
    after_underruns = engine->status().underruns - u1;
    switch_underruns = u1 - u0;
    handover_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());

    // The silence between the two songs in what the interface was given (the backing never rests
    // for more than a few frames).
    const auto out = host->last_stream()->take_float_output();
    std::size_t run = 0, longest = 0;
    bool started = false;
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
      const bool quiet = std::fabs(out[i]) < 1e-4f;
      started = started || !quiet;
      run = quiet && started ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    gap_ms = static_cast<double>(longest) * 1000.0 / kRate;
  }
  state.counters["handover_ms"] = handover_ms;
  state.counters["gap_ms"] = gap_ms;
  state.counters["underruns_at_switch"] = static_cast<double>(switch_underruns);
  state.counters["underruns_after"] = static_cast<double>(after_underruns);
  engine.reset();
  kiv_shared::log::uninstall();
}
BENCHMARK(BM_PreloadHandOverAtSongEnd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A PulseAudio server of the benchmark's own with two null sinks, "bench" and "bench_mon".
struct Server {
  teska_testing::PrivatePulseServer pulse;
  bool ready = pulse.start({"bench", "bench_mon"});
};

// Gaps heard in a recording of a sink's monitor: runs of at least 8 silent frames after the sound
// has started (the backing never rests that long), read as the recording streams in.
struct GapCount {
  std::size_t gaps = 0;
  std::size_t frames = 0;
};
GapCount record_gaps(const Server& server, const std::string& source, double seconds) {
  const auto bytes = static_cast<std::size_t>(seconds * kRate) * 2 * sizeof(float);
  const std::string command =
      teska_testing::with_pulse_server(server.pulse.address()) + "timeout " +
      std::to_string(static_cast<int>(seconds) + 30) + " parec -d " + source +
      " --format=float32le --rate=48000 --channels=2 --raw --latency-msec=20 2>/dev/null";
  GapCount count;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return count;
  std::vector<float> chunk(4800 * 2);
  std::size_t read_bytes = 0, quiet = 0;
  bool started = false;
  while (read_bytes < bytes) {
    const std::size_t want = std::min(chunk.size() * sizeof(float), bytes - read_bytes);
    const std::size_t got = std::fread(chunk.data(), 1, want, pipe);
    if (got == 0) break;
    read_bytes += got;
    for (std::size_t i = 0; i + 1 < got / sizeof(float); i += 2) {
      ++count.frames;
      if (std::fabs(chunk[i]) >= 1e-4f) {
        started = true;
        quiet = 0;
      } else if (started && ++quiet == 8) {
        ++count.gaps;
      }
    }
  }
  ::pclose(pipe);
  return count;
}

// A long playback of a three-role song on two null sinks (backing on one, click and guide on the
// other) while every other core is busy: underruns the engine counted, and gaps heard on the PA.
void BM_LongPlaybackOnNullSink(benchmark::State& state) {
  static Server server;
  if (!server.ready) {
    state.SkipWithError("could not start a private PulseAudio server");
    return;
  }
  const double seconds = teska_bench::env_seconds("TESKA_ENGINE_LONG_SECONDS", 10.0);
  auto request = three_role_song("long", seconds + 6.0);
  request.mix.pa = kiv_shared::OutputTarget{kiv_shared::AudioDeviceId{"bench"}, {0, 1}};
  request.mix.monitors = kiv_shared::OutputTarget{kiv_shared::AudioDeviceId{"bench_mon"}, {0, 1}};
  auto engine = kiv_audio::start_audio_engine({sondo::make_pulse_host({server.pulse.address()})});
  if (!engine->load_song(request) || !engine->play()) {
    state.SkipWithError("the song did not load");
    return;
  }
  // A new stream on an idle null sink is asked for little during its first seconds.
  wait_for([&] { return engine->status().position.value >= 3 * kRate; }, 30s);
  auto load = std::make_unique<teska_bench::Load>(teska_bench::other_cores());
  GapCount heard;
  std::uint64_t underruns = 0;
  for (auto _ : state) {
    const auto u0 = engine->status().underruns;
    const auto t0 = Clock::now();
    heard = record_gaps(server, "bench.monitor", seconds);
    underruns = engine->status().underruns - u0;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  load.reset();
  state.counters["seconds"] = seconds;
  state.counters["engine_underruns"] = static_cast<double>(underruns);
  state.counters["gaps_heard"] = static_cast<double>(heard.gaps);
  state.counters["seconds_recorded"] = static_cast<double>(heard.frames) / kRate;
}
BENCHMARK(BM_LongPlaybackOnNullSink)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
