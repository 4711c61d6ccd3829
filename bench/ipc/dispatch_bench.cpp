// What one IPC call costs the user-interface thread: reading the arguments, running the body and
// writing the answer, for the two calls the front end makes most (`engine_dispatch` on every
// press, `engine_snapshot` after every change of state and on the play head's redraws).
//
//   bench_ipc --benchmark_counters_tabular=true
//
// The counter core_pct_at_30Hz is the share of one core that `engine_snapshot` takes when the front
// end reads it thirty times a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/desktop_stage.hpp"
#include "desktop/commands/engine.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/state.hpp"

namespace {

using namespace kiv_desktop;

// The state with a twelve-song setlist selected and its second song playing, as on stage.
struct Stage {
  teska_bench::DesktopStage stage{"teska-bench-ipc"};
  std::shared_ptr<AppState> state = stage.state;
  std::unique_ptr<Dispatcher> dispatcher;

  Stage() {
    (void)state->playback->select_song_at(1);
    (void)state->playback->play();

    dispatcher = std::make_unique<Dispatcher>(program_commands(), state, state->tasks);
  }
};

Stage& stage() {
  static Stage s;
  return s;
}

// One call as the shell makes it: the argument text parsed, the command run, the answer written.
void run_call(benchmark::State& bench, std::string_view name, std::string_view args) {
  auto& s = stage();
  std::size_t bytes = 0;
  for (auto _ : bench) {
    s.dispatcher->dispatch("main", std::string(name), Payload::from_text(args), [&](Answer answer) {
      bytes = answer ? answer->size() : answer.error().size();
      benchmark::DoNotOptimize(answer);
    });
  }
  bench.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_EngineDispatch_SetVolume(benchmark::State& bench) {
  run_call(bench, "engine_dispatch", R"({"command":{"type":"SetVolume","level":0.8}})");
}

void BM_EngineDispatch_RefusedPause(benchmark::State& bench) {
  // Refused: the reason is answered, logged and published as CommandRejected.
  (void)stage().state->playback->pause();
  run_call(bench, "engine_dispatch", R"({"command":{"type":"Pause"}})");
  (void)stage().state->playback->play();
}

void BM_EngineSnapshot(benchmark::State& bench) {
  const auto start = std::chrono::steady_clock::now();
  run_call(bench, "engine_snapshot", "{}");
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  // One call of t seconds, thirty times a second, takes 30 t of a core.
  const double per_call = spent.count() / static_cast<double>(bench.iterations());
  bench.counters["core_pct_at_30Hz"] = 30.0 * per_call * 100.0;
}

// The parts of the snapshot's cost: gathering alone, and writing alone.
void BM_EngineSnapshot_Gather(benchmark::State& bench) {
  auto& s = stage();
  for (auto _ : bench) benchmark::DoNotOptimize(engine_snapshot(*s.state));
}

void BM_EngineSnapshot_Write(benchmark::State& bench) {
  const EngineSnapshot snap = engine_snapshot(*stage().state);
  for (auto _ : bench) {
    json::Writer w;
    write_engine_snapshot(w, snap);
    benchmark::DoNotOptimize(w.text());
  }
}

BENCHMARK(BM_EngineDispatch_SetVolume)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineDispatch_RefusedPause)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineSnapshot_Gather)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineSnapshot_Write)->Unit(benchmark::kMicrosecond);

}  // namespace
