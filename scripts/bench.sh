#!/usr/bin/env bash
# Runs every benchmark executable of a build briefly and keeps the figures.
#   bench.sh <build folder> <output folder>
# Each bench_<name> writes <output>/<name>.json (Google Benchmark's JSON) and its console table to
# <output>/<name>.txt. The figures are reported, not asserted.
set -euo pipefail
build=${1:-build/release}
out=${2:-artifacts/bench}
mkdir -p "$out"
found=0
while IFS= read -r exe; do
  found=1
  name=$(basename "$exe"); name=${name#bench_}
  echo "--- $name"
  "$exe" --benchmark_min_time="${TESKA_BENCH_MIN_TIME:-0.05}" \
    --benchmark_out="$out/$name.json" --benchmark_out_format=json | tee "$out/$name.txt"
done < <(find "$build/bench" -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
[ "$found" = 1 ] || echo "no benchmarks built"
