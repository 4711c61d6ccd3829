// What a footswitch press costs on its way in, and what the MIDI hub costs while nothing happens.
//
//   bench_controllers --benchmark_counters_tabular=true
//
// BM_PressToDispatch: from the moment the MIDI system hands a message to the input callback
// (`MidiInput::rtmidi_callback`, called here as RtMidi calls it) to the moment the command engine
// has accepted the bound command, over 10,000 presses (counters median_us, p99_us, max_us). The
// engine is the program's own on the silent audio engine, with a twelve-song setlist selected; the
// presses cycle through 6144 switches, each pressed again only once past its repeat guard.
//
// BM_HubIdle/8 (needs a JACK server, e.g. `scripts/services.sh start jack <dir>` and
// JACK_DEFAULT_SERVER=$(cat <dir>/jack/server)): eight footswitch ports in another process, the
// hub with all of them open, then the share of one core this process uses while no message arrives
// (core_pct), over TESKA_BENCH_IDLE_SECONDS (default 5); /0 and /1 are the same with no port and
// with one.
#include <RtMidi.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "controllers/hub.hpp"
#include "bench/desktop_stage.hpp"
#include "desktop/state.hpp"

namespace {

using namespace kiv_desktop;
using Clock = std::chrono::steady_clock;

// The engine's accept, timed: the command sink the controller service is given, in front of the
// program's own.
class TimedSink final : public kiv_core::CommandSink {
 public:
  explicit TimedSink(std::shared_ptr<kiv_core::Engine> engine) : engine_(std::move(engine)) {}
  std::expected<void, kiv_core::CommandRefusal> dispatch(kiv_core::Command command,
                                                         kiv_core::CommandSource source) override {
    auto result = engine_->dispatch(std::move(command), std::move(source));
    if (result.accepted())
      accepted_at.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    accepted.fetch_add(1, std::memory_order_acq_rel);
    accepted.notify_one();
    return kiv_core::to_command_result(result);
  }
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<Clock::rep> accepted_at{0};

 private:
  std::shared_ptr<kiv_core::Engine> engine_;
};

void BM_PressToDispatch(benchmark::State& st) {
  teska_bench::DesktopStage stage{"teska-bench-midi"};
  auto& state = stage.state;

  auto sink = std::make_shared<TimedSink>(state->engine);
  auto service = std::make_shared<kiv_controllers::ControllerService>(state->engine->events(), sink);
  kiv_controllers::BindingMap map;
  std::vector<std::vector<unsigned char>> presses;
  for (std::uint8_t c = 0; c < 16; ++c) {
    for (std::uint8_t n = 0; n < 128; ++n) {
      map.emplace(kiv_core::MidiTrigger::note(c, n), kiv_core::ToggleClick{});
      map.emplace(kiv_core::MidiTrigger::control_change(c, n), kiv_core::ToggleClick{});
      map.emplace(kiv_core::MidiTrigger::program_change(c, n), kiv_core::ToggleClick{});
      presses.push_back({static_cast<unsigned char>(0x90 | c), n, 100});
      presses.push_back({static_cast<unsigned char>(0xB0 | c), n, 127});
      presses.push_back({static_cast<unsigned char>(0xC0 | c), n});
    }
  }
  service->replace_bindings(std::move(map));
  kiv_controllers::MidiInput input("bench", service);

  constexpr int kPresses = 10000;
  // A switch comes round again only once its last press is past the repeat guard, whatever the
  // machine's load did to the pacing.
  constexpr auto kAgain = std::chrono::milliseconds(260);
  std::vector<Clock::time_point> last(presses.size());
  std::vector<double> micros;
  micros.reserve(kPresses);
  for (auto _ : st) {
    micros.clear();
    for (int i = 0; i < kPresses; ++i) {
      const std::size_t slot = static_cast<std::size_t>(i) % presses.size();
      while (Clock::now() < last[slot] + kAgain) std::this_thread::yield();
      const auto before = sink->accepted.load(std::memory_order_acquire);
      const auto t0 = Clock::now();
      last[slot] = t0;
      kiv_controllers::MidiInput::rtmidi_callback(0.0, &presses[slot], &input);
      sink->accepted.wait(before, std::memory_order_acquire);
      const auto t1 = Clock::time_point(Clock::duration(sink->accepted_at.load(std::memory_order_acquire)));
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  st.counters["presses"] = static_cast<double>(micros.size());
  st.counters["median_us"] = micros[micros.size() / 2];
  st.counters["p99_us"] = micros[micros.size() * 99 / 100];
  st.counters["max_us"] = micros.back();
}
BENCHMARK(BM_PressToDispatch)->Iterations(1)->Unit(benchmark::kMillisecond);

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_HubIdle(benchmark::State& st) {
  const int ports_wanted = static_cast<int>(st.range(0));
  int ready[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0) {
    st.SkipWithError("no pipe");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // The footswitches in a process of their own, so that their cost is not counted.
    char ok = 1;
    try {
      std::vector<std::unique_ptr<RtMidiOut>> ports;
      for (int i = 0; i < ports_wanted; ++i) {
        ports.push_back(std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, "bench-fs-" + std::to_string(i)));
        ports.back()->openVirtualPort("out");
      }
      (void)::write(ready[1], &ok, 1);
      (void)::read(done[0], &ok, 1);
    } catch (...) {
      ok = 0;
      (void)::write(ready[1], &ok, 1);
    }
    ::_exit(0);
  }
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1 || ok != 1) {
    st.SkipWithError(
        "no JACK server: start one (scripts/services.sh start jack DIR) and set JACK_DEFAULT_SERVER");
    ::waitpid(child, nullptr, 0);
    return;
  }

  kiv_events::EventBus bus(256);
  auto events = bus.subscribe();
  class Nothing final : public kiv_core::CommandSink {
   public:
    std::expected<void, kiv_core::CommandRefusal> dispatch(kiv_core::Command,
                                                           kiv_core::CommandSource) override {
      return {};
    }
  };
  auto service = std::make_shared<kiv_controllers::ControllerService>(bus, std::make_shared<Nothing>());
  auto hub = kiv_controllers::start_midi_hub(service, bus, {{kiv_controllers::MidiApi::Jack}});
  int connected = 0;
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (connected < ports_wanted && Clock::now() < until) {
    auto next = events.recv_for(std::chrono::milliseconds(500));
    if (next && std::holds_alternative<kiv_events::ControllerConnected>(next->event)) {
      if (std::get<kiv_events::ControllerConnected>(next->event).port.value.starts_with("bench-fs-"))
        ++connected;
    }
  }
  const char* env = std::getenv("TESKA_BENCH_IDLE_SECONDS");
  const int seconds = env ? std::max(1, std::atoi(env)) : 5;
  double share = 0;
  for (auto _ : st) {
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    share = (cpu_seconds() - cpu0) / wall * 100.0;
  }
  hub.stop();
  (void)::write(done[1], &ok, 1);
  ::waitpid(child, nullptr, 0);
  st.counters["ports_open"] = connected;
  st.counters["core_pct"] = share;
}
// 8 is the figure asked for; 0 and 1 are its control runs (the hub alone, one port).
BENCHMARK(BM_HubIdle)->Arg(0)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
