// From `TimelineCueReached` on the bus to the hub's write request: the whole road of a timeline cue
// above the radio (the cue player's thread wakes on the bus, looks the cue up in the song under the
// project lock, dispatches `SendDeviceSignal` to the command engine, whose device sink asks the
// device service, which copies the signal and queues the write for the hub). Each cue is announced
// alone and its request awaited before the next, so every figure is one cue's latency. Reported:
// the median and the 99th percentile over 10,000 cues (TESKA_CUE_COUNT), idle and beside a load on
// every other core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "bluetooth/cue_player.hpp"
#include "bluetooth/memory_hub.hpp"
#include "bluetooth/queue.hpp"
#include "bluetooth/service.hpp"
#include "bluetooth/sinks.hpp"
#include "core/engine.hpp"
#include "core/lockdown.hpp"
#include "core/model/song.hpp"
#include "core/project_service.hpp"
#include "events/bus.hpp"
#include "playback/service.hpp"
#include "tests/support/memory_project_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A song holds this many cues, one every 100 ms, as a dense show might.
constexpr int kCuesPerSong = 100;

struct Stage {
  kiv_events::EventBus bus{256};
  std::shared_ptr<kiv_core::Lockdown> lockdown = std::make_shared<kiv_core::Lockdown>();
  std::shared_ptr<kiv_core::ProjectService> project =
      std::make_shared<kiv_core::ProjectService>(bus, lockdown);
  kiv_bluetooth::MemoryHub hub;
  std::shared_ptr<kiv_bluetooth::DeviceService> devices =
      kiv_bluetooth::DeviceService::create(bus, hub.starter());
  std::shared_ptr<kiv_playback::PlaybackService> playback =
      std::make_shared<kiv_playback::PlaybackService>(bus, kiv_playback::SelectionPolicy::AdvanceSelection);
  std::shared_ptr<kiv_core::Engine> engine;
  kiv_shared::SongId song;
  std::vector<kiv_shared::TimelineEventId> cues;
  std::jthread player;

  Stage() {
    kiv_core::Device mask{kiv_shared::DeviceId::generate(), "Mask", {}};
    kiv_core::Signal glow;
    glow.id = kiv_shared::SignalId::generate();
    glow.name = "Glow";
    glow.characteristic = *kiv_shared::Uuid::parse("0000fa02-0000-1000-8000-00805f9b34fb");
    glow.bytes = kiv_core::Bytes(20, 0xc0);
    mask.signals.signals.push_back(glow);
    devices->load({mask}, {{mask.id, kiv_bluetooth::PeripheralId{"AA:BB:CC:DD:EE:01"}}});

    kiv_core::Project show;
    show.show.id = kiv_shared::ShowId::generate();
    auto entry =
        kiv_core::SongEntry{*kiv_shared::RelativePath::parse("song"), kiv_core::Song::create("Song")};
    for (int i = 0; i < kCuesPerSong; ++i) {
      const auto id = kiv_shared::TimelineEventId::generate();
      entry.song.timeline.insert(
          kiv_core::TimelineEvent{id, kiv_shared::Frames{4800ull * static_cast<std::uint64_t>(i)},
                                  kiv_core::DeviceSignalCue{mask.id, glow.id}});
      cues.push_back(id);
    }
    song = entry.song.id;
    show.songs.emplace(song, std::move(entry));
    (void)project->open_project(std::make_shared<teska_testing::MemoryProjectStore>(show, "Library"));

    engine = std::make_shared<kiv_core::Engine>(bus, playback, lockdown, kiv_core::FeatureRegistry{});
    engine->set_device_sink(std::make_shared<kiv_bluetooth::EngineDevices>(devices));
    auto subscription = std::make_shared<kiv_events::Subscription>(bus.subscribe());
    auto cue_player = std::make_shared<kiv_bluetooth::CuePlayer>(project, engine);
    player = std::jthread(
        [subscription, cue_player](std::stop_token stop) { cue_player->run(*subscription, stop); });
    (void)hub.take_requests();
  }
};

void measure(benchmark::State& state, bool loaded) {
  const auto count = static_cast<std::size_t>(teska_bench::env_seconds("TESKA_CUE_COUNT", 10000));
  Stage stage;
  std::unique_ptr<teska_bench::Load> load;
  if (loaded) load = std::make_unique<teska_bench::Load>(teska_bench::other_cores());
  std::vector<double> micros;
  micros.reserve(count);
  std::size_t lost = 0;
  for (auto _ : state) {
    micros.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const auto& cue = stage.cues[i % stage.cues.size()];
      const auto start = Clock::now();
      stage.bus.publish(kiv_events::TimelineCueReached{stage.song, cue});
      const auto request = stage.hub.wait_request(std::chrono::seconds(5));
      const auto end = Clock::now();
      if (!request) {
        ++lost;
        continue;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  std::ranges::sort(micros);
  const auto at = [&](double q) {
    return micros.empty() ? 0.0
                          : micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["cues"] = static_cast<double>(micros.size());
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.empty() ? 0.0 : micros.back();
}

// The control: the same two thread hand-overs (the bus to a listener thread, a queue back) with
// nothing done in between, so that what the road itself costs stands apart from waking threads.
void control(benchmark::State& state, bool loaded) {
  const auto count = static_cast<std::size_t>(teska_bench::env_seconds("TESKA_CUE_COUNT", 10000));
  kiv_events::EventBus bus(256);
  auto [sender, receiver] = kiv_bluetooth::unbounded_queue<int>();
  auto subscription = std::make_shared<kiv_events::Subscription>(bus.subscribe());
  std::jthread echo([subscription, sender = std::move(sender)](std::stop_token stop) {
    while (subscription->recv(stop)) (void)sender.send(1);
  });
  std::unique_ptr<teska_bench::Load> load;
  if (loaded) load = std::make_unique<teska_bench::Load>(teska_bench::other_cores());
  std::vector<double> micros;
  micros.reserve(count);
  const kiv_events::TimelineCueReached cue{kiv_shared::SongId::generate(),
                                           kiv_shared::TimelineEventId::generate()};
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto start = Clock::now();
      bus.publish(cue);
      if (!receiver.recv_for(std::chrono::seconds(5))) continue;
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::ranges::sort(micros);
  const auto at = [&](double q) {
    return micros.empty() ? 0.0
                          : micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.empty() ? 0.0 : micros.back();
}

void BM_ControlBusAndQueueHandOver(benchmark::State& state) {
  control(state, false);
}
void BM_ControlBusAndQueueHandOverBesideALoad(benchmark::State& state) {
  control(state, true);
}

void BM_CueToHubWriteRequest(benchmark::State& state) {
  measure(state, false);
}
void BM_CueToHubWriteRequestBesideALoad(benchmark::State& state) {
  measure(state, true);
}

BENCHMARK(BM_CueToHubWriteRequest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CueToHubWriteRequestBesideALoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ControlBusAndQueueHandOver)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ControlBusAndQueueHandOverBesideALoad)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
