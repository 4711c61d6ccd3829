#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: the C++ tests (with the
# private sound server, JACK, D-Bus and display they need), the same unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets for a short fixed time, the
# front end's unit tests and browser journeys, and the benchmarks (figures in artifacts/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
# One compile more than there are cores keeps each core busy while another job reads or links.
build_jobs=$(( jobs + 1 ))

step() { printf '\n=== %s\n' "$*"; }

# The short forms of the soaks and the long benchmarks: long enough to show a fault, short enough
# for the CI budget. Set them higher by hand for the figures (README).
export SONDO_BENCH_SECONDS=${SONDO_BENCH_SECONDS:-2}
export TESKA_ENGINE_CPU_SECONDS=${TESKA_ENGINE_CPU_SECONDS:-1}
export TESKA_ENGINE_LONG_SECONDS=${TESKA_ENGINE_LONG_SECONDS:-5}
export TESKA_BLE_IDLE_SECONDS=${TESKA_BLE_IDLE_SECONDS:-2}
export TESKA_PERF_SECONDS=${TESKA_PERF_SECONDS:-15}

step "installing packages"
bash scripts/install-deps.sh

if [ -f ui/package.json ]; then
  step "building the front end"
  (cd ui && npm ci --no-audit --no-fund --loglevel=error && npm run build)
fi

step "building (release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$build_jobs"

step "testing (release)"
(cd build/release && ctest -j "$jobs" -L unit --output-on-failure --timeout 900)

# The sanitizer tree holds only what the unit tests and the fuzz replays need: the program, the
# display tests and the benchmarks are built and run in the release tree alone. It is built at the
# lowest priority while the suites on the private services run, which mostly wait on their
# programs and servers; they keep first call on the processor.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESKA_SANITIZE=ON -DTESKA_BUILD_APP=OFF >/dev/null
nice -n 19 cmake --build build/asan -j "$build_jobs" > build/asan-build.log 2>&1 &
asan_build=$!
trap 'pkill -P "$asan_build" 2>/dev/null; kill "$asan_build" 2>/dev/null || true' EXIT

# The suites on the private services (a real sound server, bus, display and program) run once more
# when they fail, since a busy machine can stall one of their journeys. A test that needed the
# second run is named in the output ("Passed" after "Failed").
(cd build/release && ctest -j "$jobs" -LE unit --output-on-failure --timeout 900 --repeat until-pass:2)

step "building (sanitizers)"
if ! wait "$asan_build"; then
  cat build/asan-build.log
  exit 1
fi
trap - EXIT
tail -n 1 build/asan-build.log

step "testing (sanitizers, unit tests)"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
  ctest -j "$jobs" -L unit --output-on-failure --timeout 900)

if [ -x scripts/fuzz.sh ]; then
  step "fuzzing"
  # Fast without the sanitizers, then every kept input replayed with them (the sanitizer tree's
  # fuzz_<target>); runs per second per target in artifacts/fuzz/figures.json.
  FUZZ_LIBS="$root/build/release" FUZZ_REPLAY="$root/build/asan/fuzz" bash scripts/fuzz.sh
fi

if [ -f ui/package.json ]; then
  step "front-end tests"
  # The journeys' fake shell answers only what this program serves: it reads the program's list.
  (cd ui && npm test && TESKA_PROGRAM="$root/build/release/apps/desktop/teska" npm run test:e2e)
fi

if [ -x scripts/bench.sh ]; then
  step "benchmarks"
  # The stage benchmark's song for a few seconds only (the same variable sets the stage pages' songs).
  TESKA_STAGE_SECONDS=${TESKA_BENCH_STAGE_SECONDS:-5} bash scripts/bench.sh build/release "$root/artifacts/bench"
fi

step "all tests passed"
