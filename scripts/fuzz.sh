#!/usr/bin/env bash
# Fuzzes every target of fuzz/targets.txt with AFL++, then replays what it found under the
# sanitizers.
#
# Throughput first: each target is built by AFL++ (classic GCC instrumentation) without sanitizers,
# instrumenting only the parser under test and linking everything else statically from the release
# build's libraries, so a run costs little more than the fork itself; it is fuzzed headless for its
# share of a fixed time on its seeds in fuzz/seeds/<target>/. Then every input it kept (the corpus,
# crashes and hangs) is run again by the same entry point built with AddressSanitizer and
# UndefinedBehaviorSanitizer (fuzz_<target> of the sanitizer build). A crash in either pass, or an
# input that still hangs when run again alone, fails the run; the inputs stay in
# build/fuzz/out/<target>. The runs per second of each target go to artifacts/fuzz/figures.json.
#
#   scripts/fuzz.sh [seconds]     total fuzzing time for all targets (default 60, or FUZZ_SECONDS)
#                                 with FUZZ_JOBS instances per target (default: the cores, at most 4)
#   scripts/fuzz.sh --build-only  only build the targets
#
#   FUZZ_LIBS    the build folder whose libraries the targets link (default build/release)
#   FUZZ_REPLAY  the folder of the sanitizer-built fuzz_<target> executables (default build/asan/fuzz)
#
# Adding a parser: write fuzz/<name>.cpp with LLVMFuzzerTestOneInput, put a few small inputs in
# fuzz/seeds/<name>/ and add its line to fuzz/targets.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="$root/build/fuzz"
libs="${FUZZ_LIBS:-$root/build/release}"
replay="${FUZZ_REPLAY:-$root/build/asan/fuzz}"
figures="$root/artifacts/fuzz"

build_only=0
total=${FUZZ_SECONDS:-60}
case "${1:-}" in
  --build-only) build_only=1 ;;
  "") ;;
  *) total=$1 ;;
esac

for tool in afl-g++ afl-fuzz; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (Debian package afl++)" >&2; exit 1; }
done
archives=()
for lib in controllers/libkiv_controllers.a project/libkiv_project.a core/libkiv_core.a events/libkiv_events.a shared/libkiv_shared.a; do
  [ -f "$libs/libs/$lib" ] || { echo "fuzz: $libs/libs/$lib is missing: build the release first" >&2; exit 1; }
  archives+=("$libs/libs/$lib")
done

names=()
declare -A sources
while IFS= read -r line; do
  [[ "$line" =~ ^([a-z0-9_]+):(.*)$ ]] || continue
  names+=("${BASH_REMATCH[1]}")
  sources[${BASH_REMATCH[1]}]="${BASH_REMATCH[2]}"
done < fuzz/targets.txt
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no targets in fuzz/targets.txt" >&2; exit 1; }

# Each instrumented source is compiled once, even when several targets need it, two at a time so
# that the build stays inside a 2-core machine's budget.
export AFL_QUIET=1
unset AFL_USE_ASAN AFL_USE_UBSAN
cxxflags=(-std=c++23 -O2 -I"$root/libs" -I"$root/apps" -I"$root")
mkdir -p "$out/obj"
object_of() { local o="${1//\//_}"; echo "$out/obj/${o%.cpp}.o"; }
compile() {
  local src=$1 obj
  obj=$(object_of "$src")
  if [ -f "$obj" ] && [ ! "$root/$src" -nt "$obj" ] &&
     [ -z "$(find "$root/libs" "$root/apps" "$root/fuzz" -name '*.hpp' -newer "$obj" -print -quit)" ]; then
    return 0
  fi
  afl-g++ "${cxxflags[@]}" -c "$root/$src" -o "$obj.tmp" && mv "$obj.tmp" "$obj"
}
all_sources=$( (echo fuzz/driver.cpp; for n in "${names[@]}"; do echo "fuzz/$n.cpp ${sources[$n]}"; done) |
  tr ' ' '\n' | sed '/^$/d' | sort -u)
echo "fuzz: building ${names[*]}"
pids=()
build_failed=0
for src in $all_sources; do
  compile "$src" &
  pids+=($!)
  if [ "$(jobs -rp | wc -l)" -ge 2 ]; then wait -n || build_failed=1; fi
done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
# `wait -n` may have reaped a failure already; a missing object tells the rest.
for src in $all_sources; do [ -f "$(object_of "$src")" ] || build_failed=1; done
[ "$build_failed" = 0 ] || { echo "fuzz: the build failed" >&2; exit 1; }
for n in "${names[@]}"; do
  objs=("$(object_of "fuzz/$n.cpp")" "$(object_of fuzz/driver.cpp)")
  for s in ${sources[$n]}; do objs+=("$(object_of "$s")"); done
  # Static: a forked run then copies no shared libraries' mappings, which on this kind of machine
  # is most of what a run costs. The instrumented objects come first, so the archives only add what
  # they do not define. A target that needs a system library Debian ships only shared (libzip) is
  # linked against the shared system libraries instead, with our own archives still static.
  if ! afl-g++ "${cxxflags[@]}" -static "${objs[@]}" "${archives[@]}" -o "$out/$n" \
      -licui18n -licuuc -licudata -lpthread -ldl 2> "$out/$n.link.log"; then
    afl-g++ "${cxxflags[@]}" "${objs[@]}" "${archives[@]}" -o "$out/$n" \
      -lpthread $(pkg-config --libs icu-uc libzip) 2>> "$out/$n.link.log" ||
      { cat "$out/$n.link.log" >&2; echo "fuzz: linking $n failed" >&2; exit 1; }
    echo "fuzz: $n is linked against shared system libraries"
  fi
done
[ "$build_only" = 1 ] && exit 0

share=$(( total / ${#names[@]} ))
jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" -le 4 ] || jobs=4
[ "$jobs" -ge 1 ] || jobs=1
[ "$share" -ge 5 ] || share=5
mkdir -p "$figures"
figures_json="{"
failed=0
for n in "${names[@]}"; do
  seeds="$root/fuzz/seeds/$n"
  [ -d "$seeds" ] || { echo "fuzz: $n has no seeds in fuzz/seeds/$n" >&2; exit 1; }
  dict=()
  [ -f "$root/fuzz/$n.dict" ] && dict=(-x "$root/fuzz/$n.dict")
  rm -rf "$out/out/$n"
  mkdir -p "$out/out"
  echo "fuzz: $n for ${share}s with $jobs instances"
  # Forking is slow on virtual machines, so the instances run side by side (one main, the others
  # secondary) and share what they find. Options meant for the sanitizer runs would confuse AFL++.
  pids=()
  for ((j = 0; j < jobs; j++)); do
    if [ "$j" = 0 ]; then role=(-M main); else role=(-S "s$j"); fi
    env -u ASAN_OPTIONS -u UBSAN_OPTIONS \
      AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1 \
      afl-fuzz -m none -t 2000 -V "$share" "${role[@]}" "${dict[@]}" -i "$seeds" -o "$out/out/$n" -- "$out/$n" \
      > "$out/out/$n.$j.log" 2>&1 &
    pids+=($!)
  done
  for ((j = 0; j < jobs; j++)); do
    if ! wait "${pids[$j]}"; then
      tail -30 "$out/out/$n.$j.log" >&2
      echo "fuzz: afl-fuzz failed for $n" >&2
      exit 1
    fi
  done
  execs=0
  seconds=0
  for stats in "$out/out/$n"/*/fuzzer_stats; do
    execs=$((execs + $(sed -n 's/^execs_done *: *//p' "$stats")))
    s=$(sed -n 's/^run_time *: *//p' "$stats")
    [ "$s" -gt "$seconds" ] && seconds=$s
  done
  [ "$seconds" -gt 0 ] || seconds=1
  rate=$(awk -v e="$execs" -v s="$seconds" 'BEGIN { printf "%.1f", e / s }')
  per=$(awk -v r="$rate" -v j="$jobs" 'BEGIN { printf "%.1f", r / j }')
  kept=$(ls "$out/out/$n/main/queue" | wc -l)
  echo "fuzz: $n: $execs runs in ${seconds}s, $rate per second ($per per instance), $kept inputs in the main corpus"
  figures_json+="\"$n\": {\"execs\": $execs, \"seconds\": $seconds, \"instances\": $jobs, \"execs_per_sec\": $rate, \"execs_per_sec_per_instance\": $per, \"corpus\": $kept}, "

  for crash in "$out/out/$n"/*/crashes/id:*; do
    [ -e "$crash" ] || continue
    echo "fuzz: $n crashed on $crash" >&2
    failed=1
  done
  # A timeout under load is not a hang: only an input that still does not finish alone counts.
  for hang in "$out/out/$n"/*/hangs/id:*; do
    [ -e "$hang" ] || continue
    if ! timeout 20 "$out/$n" "$hang" >/dev/null 2>&1; then
      echo "fuzz: $n hangs on $hang" >&2
      failed=1
    fi
  done

  # Everything kept, once more under the sanitizers: what the fast pass could not see (a read past
  # a buffer that happens not to crash, undefined behaviour) stops the run here.
  if [ ! -x "$replay/fuzz_$n" ]; then
    echo "fuzz: $replay/fuzz_$n is missing: build the sanitizer tree (-DTESKA_SANITIZE=ON) first" >&2
    exit 1
  fi
  inputs=$(find "$out/out/$n" -type f \( -path '*/queue/id:*' -o -path '*/crashes/id:*' -o -path '*/hangs/id:*' \) | sort)
  count=$(printf '%s\n' "$inputs" | sed '/^$/d' | wc -l)
  bad=$(printf '%s\n' "$inputs" | sed '/^$/d' | (
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # In batches in one process each; a batch that fails is run input by input to name the culprit.
    xargs -r -d '\n' -n 100 sh -c 'timeout 120 "$0" "$@" >/dev/null 2>&1 ||
      for f in "$@"; do timeout 20 "$0" "$f" >/dev/null 2>&1 || echo "$f"; done' "$replay/fuzz_$n"))
  if [ -n "$bad" ]; then
    while IFS= read -r f; do
      echo "fuzz: $n fails under the sanitizers on $f" >&2
      ASAN_OPTIONS=symbolize=1 "$replay/fuzz_$n" "$f" 2>&1 | head -40 >&2 || true
    done <<< "$bad"
    failed=1
  else
    echo "fuzz: $n: $count inputs replayed under the sanitizers"
  fi
done
printf '%s\n' "${figures_json%, }}" > "$figures/figures.json"
if [ "$failed" != 0 ]; then
  echo "fuzz: FAILED (inputs kept in $out/out)" >&2
  exit 1
fi
echo "fuzz: no crash"
