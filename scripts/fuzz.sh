#!/usr/bin/env bash
# Fuzzes every target of fuzz/targets.txt in-process with libFuzzer, under AddressSanitizer and
# UndefinedBehaviorSanitizer.
#
# The targets are built in build/fuzz by clang 16 with libc++ 16 (-DTESKA_FUZZ=ON: only the
# parsers' libraries, every line instrumented for coverage). Each target starts from its seeds
# (fuzz/seeds/<name>) and the corpus kept in the tree (fuzz/corpus/<name>), and writes what it finds
# to build/fuzz/run/<name>/found. A crash, a leak, an input that runs out of memory, or an input
# that still does not finish within 30 s when run again alone (a time-out under load is not a hang)
# fails the run; the input is kept in build/fuzz/run/<name>/ and its report printed. The figures of
# each target (inputs per second, edges covered, corpus) go to artifacts/fuzz/figures.json.
#
#   scripts/fuzz.sh [seconds]          fuzz for <seconds> in all (default 60, or FUZZ_SECONDS): the
#                                      targets run FUZZ_JOBS at a time (default: the cores, at most
#                                      4), one instance each, and share the time evenly
#   scripts/fuzz.sh --merge [seconds]  the same, then merges what the runs found into
#                                      fuzz/corpus/<name>, minimised (libFuzzer -merge=1): only the
#                                      inputs that reach what the seeds do not
#   scripts/fuzz.sh --build-only       only build the targets
#
#   FUZZ_TARGETS   the targets to fuzz (default: all of fuzz/targets.txt)
#
# Adding a parser: write fuzz/<name>.cpp with LLVMFuzzerTestOneInput, put a few small inputs in
# fuzz/seeds/<name>/ and add its line to fuzz/targets.txt; fuzz/<name>.dict, when present, is its
# dictionary. An input that made a target fail goes, once mended, into fuzz/corpus/<name>/ (the
# ordinary builds replay every input there) and into a unit test of the parser.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Apart from the machine's /dev/shm (scripts/isolated.sh), where some targets keep scratch files.
if [ -z "${TESKA_ISOLATION_TRIED:-}" ]; then
  export TESKA_ISOLATION_TRIED=1
  exec bash scripts/isolated.sh bash "$0" "$@"
fi
build="$root/build/fuzz"
runs="$build/run"
figures="$root/artifacts/fuzz"

mode=fuzz
total=${FUZZ_SECONDS:-60}
case "${1:-}" in
  --build-only) mode=build ;;
  --merge) mode=merge; total=${2:-$total} ;;
  "") ;;
  *) total=$1 ;;
esac

for tool in clang-16 clang++-16; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (Debian package clang-16)" >&2; exit 1; }
done

names=()
while IFS= read -r line; do
  [[ "$line" =~ ^([a-z0-9_]+): ]] || continue
  names+=("${BASH_REMATCH[1]}")
done < fuzz/targets.txt
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a names <<< "$FUZZ_TARGETS"
fi
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no targets in fuzz/targets.txt" >&2; exit 1; }

echo "fuzz: building ${names[*]}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESKA_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
targets=()
for n in "${names[@]}"; do targets+=("fuzz_$n"); done
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}" > "$build.log" 2>&1 ||
  { tail -50 "$build.log" >&2; echo "fuzz: the build failed (build/fuzz.log)" >&2; exit 1; }
[ "$mode" = build ] && exit 0

jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" -le 4 ] || jobs=4
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le ${#names[@]} ] || jobs=${#names[@]}
share=$(( total * jobs / ${#names[@]} ))
[ "$share" -ge 5 ] || share=5

# The targets that read from disk (devices.json beside its signals' files) do so in memory.
scratch=$(mktemp -d /dev/shm/teska-fuzz-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"

# Leaks count as faults; undefined behaviour stops the input where it happens (the build does not
# recover from it), with its stack.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# fuzz_one <name>: fuzzes one target for $share seconds; its verdict goes to run/<name>/verdict.
fuzz_one() {
  local n=$1 dir="$runs/$1" exe="$build/fuzz/fuzz_$1"
  rm -rf "$dir"
  mkdir -p "$dir/found" "$root/fuzz/corpus/$n"
  local dict=()
  [ -f "$root/fuzz/$n.dict" ] && dict=(-dict="$root/fuzz/$n.dict")
  local status=0
  # -close_fd_mask=1: what the parsers print to standard output is no report. A run's input takes
  # at most 10 s (a hang otherwise) and 2 GiB.
  # The processor time the instance got is kept beside its log: on a shared machine its inputs per
  # second of processor time tell what it does on a free core.
  /usr/bin/time -f '%U %S' -o "$dir/cpu" \
    "$exe" "$dir/found" "$root/fuzz/corpus/$n" "$root/fuzz/seeds/$n" "${dict[@]}" \
    -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$dir/" > "$dir/log" 2>&1 || status=$?
  local verdict=ok
  if [ "$status" != 0 ]; then
    verdict=failed
    # A time-out under load is not a hang: only an input that still does not finish alone counts.
    local slow
    slow=$(find "$dir" -maxdepth 1 -name 'timeout-*' | head -1)
    if [ -n "$slow" ] && [ -z "$(find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' \) -print -quit)" ]; then
      if "$exe" -timeout=30 -close_fd_mask=1 "$slow" > "$dir/timeout.log" 2>&1; then
        verdict="ok (an input ran out of its 10 s under load, and finished in time alone: $slow)"
      fi
    fi
  fi
  echo "$verdict" > "$dir/verdict"
}

echo "fuzz: ${names[*]} for ${share}s each, $jobs at a time"
running=0
for n in "${names[@]}"; do
  [ -x "$build/fuzz/fuzz_$n" ] || { echo "fuzz: $build/fuzz/fuzz_$n is missing" >&2; exit 1; }
  [ -d "fuzz/seeds/$n" ] || { echo "fuzz: $n has no seeds in fuzz/seeds/$n" >&2; exit 1; }
  fuzz_one "$n" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

# stat <log> <name>: a final statistic of libFuzzer's, or the last figure after "<name>: " in its
# progress lines (cov: edges covered, ft: features, corp: inputs in the corpus).
final_stat() { sed -n "s/^stat::$2: *//p" "$1" | tail -1; }
progress() { grep -oE "(^|[[:space:]])$2: [0-9]+" "$1" | tail -1 | grep -oE '[0-9]+$' || true; }

mkdir -p "$figures"
failed=0
json="{"
for n in "${names[@]}"; do
  dir="$runs/$n"
  log="$dir/log"
  verdict=$(cat "$dir/verdict" 2>/dev/null || echo "failed")
  execs=$(final_stat "$log" number_of_executed_units); execs=${execs:-0}
  rate=$(final_stat "$log" average_exec_per_sec); rate=${rate:-0}
  rss=$(final_stat "$log" peak_rss_mb); rss=${rss:-0}
  added=$(final_stat "$log" new_units_added); added=${added:-0}
  edges=$(progress "$log" cov); edges=${edges:-0}
  features=$(progress "$log" ft); features=${features:-0}
  corpus=$(progress "$log" corp); corpus=${corpus:-0}
  cpu=$(awk '/^[0-9.]+ [0-9.]+$/ { printf "%.1f", $1 + $2 }' "$dir/cpu" 2>/dev/null); cpu=${cpu:-0}
  per_cpu=$(awk -v e="$execs" -v c="$cpu" 'BEGIN { printf "%.0f", (c > 0 ? e / c : 0) }')
  echo "fuzz: $n: $execs inputs in ${share}s, $rate per second ($per_cpu per second of processor time, ${cpu}s of it), $edges edges, $features features, $corpus inputs in the corpus ($added new): $verdict"
  json+="\"$n\": {\"seconds\": $share, \"execs\": $execs, \"execs_per_sec\": $rate, \"cpu_seconds\": $cpu, \"execs_per_cpu_sec\": $per_cpu, \"edges\": $edges, \"features\": $features, \"corpus\": $corpus, \"new_inputs\": $added, \"peak_rss_mb\": $rss}, "
  if [[ "$verdict" != ok* ]]; then
    failed=1
    echo "fuzz: $n FAILED; its report:" >&2
    grep -B2 -A40 -m1 -E '^==[0-9]+==ERROR|runtime error|ALARM|out-of-memory|deadly signal' "$log" >&2 || tail -40 "$log" >&2
    find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' -o -name 'timeout-*' \) \
      -exec echo "fuzz: $n: input kept in {}" \; >&2
  fi
done
printf '%s\n' "${json%, }}" > "$figures/figures.json"

if [ "$failed" != 0 ]; then
  echo "fuzz: FAILED (inputs and logs in $runs)" >&2
  exit 1
fi

if [ "$mode" = merge ]; then
  # The corpus in the tree is rebuilt from the kept corpus and what this run found, keeping only the
  # inputs that reach what the seeds and the inputs kept before them do not.
  for n in "${names[@]}"; do
    dir="$runs/$n"
    merged="$dir/merged"
    rm -rf "$merged"
    mkdir -p "$merged"
    cp "$root/fuzz/seeds/$n"/* "$merged/"
    seeds=$(ls "$root/fuzz/seeds/$n")
    "$build/fuzz/fuzz_$n" -merge=1 -close_fd_mask=1 -timeout=30 -rss_limit_mb=2048 \
      "$merged" "$root/fuzz/corpus/$n" "$dir/found" > "$dir/merge.log" 2>&1 ||
      { tail -20 "$dir/merge.log" >&2; echo "fuzz: merging $n failed" >&2; exit 1; }
    for s in $seeds; do rm -f "$merged/$s"; done
    rm -rf "$root/fuzz/corpus/$n"
    mv "$merged" "$root/fuzz/corpus/$n"
    echo "fuzz: $n: $(ls "$root/fuzz/corpus/$n" | wc -l) inputs kept in fuzz/corpus/$n"
  done
fi
echo "fuzz: no crash, leak or hang"
