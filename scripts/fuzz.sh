#!/usr/bin/env bash
# Builds every fuzz target of fuzz/targets.txt with AFL++ (classic GCC instrumentation, with
# AddressSanitizer and UndefinedBehaviorSanitizer) into build/fuzz, then fuzzes each one headless
# for its share of a fixed time on its seeds in fuzz/seeds/<target>/. A crash, or an input that
# still hangs when run again alone, fails the run; the inputs stay in build/fuzz/out/<target>.
#
#   scripts/fuzz.sh [seconds]     total fuzzing time for all targets (default 60, or FUZZ_SECONDS)
#                                 with FUZZ_JOBS instances per target (default: the cores, at most 4)
#   scripts/fuzz.sh --build-only  only build the targets
#
# Adding a parser: write fuzz/<name>.cpp with LLVMFuzzerTestOneInput, put a few small inputs in
# fuzz/seeds/<name>/ and add its line to fuzz/targets.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="$root/build/fuzz"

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

names=()
declare -A sources
while IFS= read -r line; do
  [[ "$line" =~ ^([a-z0-9_]+):(.*)$ ]] || continue
  names+=("${BASH_REMATCH[1]}")
  sources[${BASH_REMATCH[1]}]="${BASH_REMATCH[2]}"
done < fuzz/targets.txt
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no targets in fuzz/targets.txt" >&2; exit 1; }

# Each source is compiled once, even when several targets need it, two at a time so that the
# build stays inside a 2-core machine's budget.
export AFL_USE_ASAN=1 AFL_USE_UBSAN=1 AFL_QUIET=1
cxxflags=(-std=c++23 -O1 -g1 -fno-omit-frame-pointer -I"$root/libs" -I"$root/apps" -I"$root")
mkdir -p "$out/obj"
object_of() { local o="${1//\//_}"; echo "$out/obj/${o%.cpp}.o"; }
compile() {
  local src=$1 obj
  obj=$(object_of "$src")
  if [ -f "$obj" ] && [ ! "$root/$src" -nt "$obj" ] &&
     [ -z "$(find "$root/libs" "$root/fuzz" -name '*.hpp' -newer "$obj" -print -quit)" ]; then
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
  afl-g++ "${cxxflags[@]}" "${objs[@]}" -o "$out/$n" -lpthread $(pkg-config --libs icu-uc libzip)
done
[ "$build_only" = 1 ] && exit 0

share=$(( total / ${#names[@]} ))
jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" -le 4 ] || jobs=4
[ "$jobs" -ge 1 ] || jobs=1
[ "$share" -ge 5 ] || share=5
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
  # secondary) and share what they find. AFL++ sets the sanitizer options it needs; options meant
  # for the test runs would confuse it.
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
  for stats in "$out/out/$n"/*/fuzzer_stats; do
    execs=$((execs + $(sed -n 's/^execs_done *: *//p' "$stats")))
  done
  echo "fuzz: $n: $execs runs, $(ls "$out/out/$n/main/queue" | wc -l) inputs in the main corpus"

  for crash in "$out/out/$n"/*/crashes/id:*; do
    [ -e "$crash" ] || continue
    echo "fuzz: $n crashed on $crash" >&2
    ASAN_OPTIONS=symbolize=1 "$out/$n" "$crash" 2>&1 | head -40 >&2 || true
    echo "fuzz: replay it with a report: fuzz_$n '$crash' from a -DTESKA_SANITIZE=ON build" >&2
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
done
if [ "$failed" != 0 ]; then
  echo "fuzz: FAILED (inputs kept in $out/out)" >&2
  exit 1
fi
echo "fuzz: no crash"
