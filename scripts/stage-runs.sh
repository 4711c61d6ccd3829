#!/usr/bin/env bash
# The engine on a loaded machine, run by hand: the stage benchmark (bench/engine/stage_bench.cpp)
# under each load, with real-time scheduling granted and refused, its figures kept with the
# machine's load beside them.
#   stage-runs.sh <build folder> <output folder> [seconds] [runs...]
# A run is <load>-<rt|nort>: load "none" (only what else runs on the machine), "cpu" (stress-ng
# --cpu), "cpu+vm" (adding --vm 2 --vm-bytes 1G), "rr5" (round-robin threads at real-time priority
# 5, busy 40 % of the time in bursts of 250 ms: the web view's IPC threads at their worst, at the
# desktop sound server's own priority) or "rrx" (the same threads, each busy burst of a random length
# up to 500 ms, so that breaks come at no fixed spacing); "rt" runs the benchmark's sound server
# real-time (SCHED_FIFO 5) and lets the engine and the pacat control ask for it; "nort" runs without
# the right to real-time scheduling (setpriv drops CAP_SYS_NICE, for the engine, its sound server
# and its pacat control alike). A run named more than once is run that many times. The default is every run for 300 s;
# the first one also measures at speed 0.75 and the command response times (TESKA_STAGE_FILTER, a
# benchmark filter, chooses for every run instead).
# Each run writes <output>/<run>[.<n>].json, .txt, .err (the breaks heard) and .uptime (the load
# before and after).
# The load shares the cores the benchmark runs on, as on a musician's laptop: the benchmark (the
# engine, its sound server, the recorders and the pacat control) on TESKA_STAGE_CORES (2-7 by
# default), stress-ng with one --cpu worker per core of TESKA_STAGE_LOAD_CORES (3-7 by default).
# Empty values leave the machine unsplit.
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
declare -A seen=()
stage_cores=${TESKA_STAGE_CORES-2-7}
load_cores=${TESKA_STAGE_LOAD_CORES-3-7}
for run in "${runs[@]}"; do
  seen[$run]=$(( ${seen[$run]:-0} + 1 ))
  name=$run
  [ "${seen[$run]}" -gt 1 ] && name="$run.${seen[$run]}"
  load=${run%-*}
  rt=${run##*-}
  filter='BM_Stage/speed_pct:100'
  [ "$first" = 1 ] && filter='.'
  filter=${TESKA_STAGE_FILTER:-$filter}
  first=0
  # The benchmark and the load go with this script however it ends (kill -9 included): nothing is
  # left loading the machine at a real-time priority.
  prefix=(setpriv --pdeathsig KILL)
  [ "$rt" = nort ] && prefix+=(--inh-caps=-sys_nice --bounding-set=-sys_nice)
  stress_pid=
  bench_load=$load
  if [ -n "$load_cores" ] && [ "$load" != none ]; then
    count=$(taskset -c "$load_cores" nproc)
    extra=()
    [ "$load" = cpu+vm ] && extra=(--vm 2 --vm-bytes 1G)
    [ "$load" = rr5 ] && extra=(--sched rr --sched-prio 5 --cpu-load 40 --cpu-load-slice 250)
    [ "$load" = rrx ] && extra=(--sched rr --sched-prio 5 --cpu-load 40 --cpu-load-slice 0)
    taskset -c "$load_cores" setpriv --pdeathsig KILL stress-ng --quiet --cpu "$count" "${extra[@]}" &
    stress_pid=$!
    bench_load=none
    sleep 1
  fi
  pin=()
  [ -n "$stage_cores" ] && pin=(taskset -c "$stage_cores")
  echo "--- $name ($seconds s)"
  { date -u; uptime; echo "benchmark cores ${stage_cores:-all}, load cores ${load_cores:-all}"; } > "$out/$name.uptime"
  server_rt=1
  [ "$rt" = nort ] && server_rt=0
  TESKA_STAGE_SERVER_RT=$server_rt TESKA_STAGE_SECONDS="$seconds" TESKA_STAGE_LOAD="$bench_load" "${pin[@]}" "${prefix[@]}" "$exe" \
    --benchmark_filter="$filter" --benchmark_out="$out/$name.json" --benchmark_out_format=json \
    --benchmark_color=false 2> "$out/$name.err" | tee "$out/$name.txt"
  uptime >> "$out/$name.uptime"
  if [ -n "$stress_pid" ]; then
    kill "$stress_pid"
    wait "$stress_pid" || true
  fi
done
