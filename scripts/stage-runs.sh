#!/usr/bin/env bash
# The engine on a loaded machine, run by hand: the stage benchmark (bench/engine/stage_bench.cpp)
# under each load, with real-time scheduling granted and refused, its figures kept with the
# machine's load beside them.
#   stage-runs.sh <build folder> <output folder> [seconds] [runs...]
# A run is <load>-<rt|nort>: load "cpu" (stress-ng --cpu on every other core) or "cpu+vm" (adding
# --vm 2); "nort" runs without the right to real-time scheduling (setpriv drops CAP_SYS_NICE, for
# the engine and for its pacat control alike). The default is every run for 300 s; the first one
# also measures at speed 0.75 and the command response times (TESKA_STAGE_FILTER, a benchmark filter,
# chooses for every run instead).
# Each run writes <output>/<run>.json, <run>.txt and <run>.uptime (the load before and after).
# TESKA_STAGE_CORES and TESKA_STAGE_LOAD_CORES (taskset core lists, e.g. 2 and 3-7) split the
# machine: the benchmark (the engine, its sound server and the pacat control) on the first, the load
# (stress-ng with one --cpu worker per core of the second) on the second only.
set -euo pipefail
build=${1:-build/release}
out=${2:-artifacts/stage}
seconds=${3:-300}
shift $(( $# > 3 ? 3 : $# ))
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(cpu-rt cpu+vm-rt cpu-nort cpu+vm-nort)
exe="$build/bench/engine/bench_stage"
[ -x "$exe" ] || { echo "no $exe: build the bench_stage target" >&2; exit 1; }
mkdir -p "$out"
first=1
for run in "${runs[@]}"; do
  load=${run%-*}
  rt=${run##*-}
  filter='BM_Stage/speed_pct:100'
  [ "$first" = 1 ] && filter='.'
  filter=${TESKA_STAGE_FILTER:-$filter}
  first=0
  prefix=()
  [ "$rt" = nort ] && prefix=(setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice)
  stress_pid=
  bench_load=$load
  if [ -n "${TESKA_STAGE_LOAD_CORES:-}" ]; then
    count=$(taskset -c "$TESKA_STAGE_LOAD_CORES" nproc)
    vm=()
    [ "$load" = cpu+vm ] && vm=(--vm 2)
    taskset -c "$TESKA_STAGE_LOAD_CORES" stress-ng --quiet --cpu "$count" "${vm[@]}" &
    stress_pid=$!
    bench_load=none
    sleep 1
  fi
  pin=()
  [ -n "${TESKA_STAGE_CORES:-}" ] && pin=(taskset -c "$TESKA_STAGE_CORES")
  echo "--- $run ($seconds s)"
  { date -u; uptime; echo "engine cores ${TESKA_STAGE_CORES:-all}, load cores ${TESKA_STAGE_LOAD_CORES:-the others}"; } > "$out/$run.uptime"
  TESKA_STAGE_SECONDS="$seconds" TESKA_STAGE_LOAD="$bench_load" "${pin[@]}" "${prefix[@]}" "$exe" \
    --benchmark_filter="$filter" --benchmark_out="$out/$run.json" --benchmark_out_format=json \
    --benchmark_color=false | tee "$out/$run.txt"
  uptime >> "$out/$run.uptime"
  if [ -n "$stress_pid" ]; then
    kill "$stress_pid"
    wait "$stress_pid" || true
  fi
done
