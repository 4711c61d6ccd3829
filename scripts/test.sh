#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: the C++ tests (with the
# private sound server, JACK, D-Bus and display they need), the same unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets for a short fixed time, the
# front end's unit tests and browser journeys, and the benchmarks (figures in artifacts/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Everything runs apart from the machine's shared state (scripts/isolated.sh): the private test
# services and the programs they start get a /dev/shm, X socket folder and runtime folder of their
# own, so that a lock a killed client left held, a leftover socket or another run's JACK server
# cannot stall or fail them.
if [ -z "${TESKA_ISOLATION_TRIED:-}" ]; then
  export TESKA_ISOLATION_TRIED=1
  exec bash scripts/isolated.sh bash "$0" "$@"
fi
# In an isolated run the temporary files (the tests' folders, the compilers' scratch files) go in
# build/tmp, on disk, which each run starts empty: a run killed halfway leaves them there, not in
# /tmp. The folder is seen at a short path in the run's own /dev/shm, so that the sockets the tests
# make below it stay within the length a socket's path may have, and so that the sound server's own
# user, which cannot enter a checkout only its owner may enter, can reach it.
if [ "${TESKA_ISOLATED:-}" = 1 ]; then
  rm -rf build/tmp
  mkdir -p build/tmp /dev/shm/teska-tmp
  chmod 1777 build/tmp
  if mount --bind build/tmp /dev/shm/teska-tmp; then
    export TMPDIR=/dev/shm/teska-tmp
  else
    echo "test.sh: build/tmp could not be mounted: the temporary files go in ${TMPDIR:-/tmp}" >&2
  fi
fi
jobs=$(nproc)
# One compile more than there are cores keeps each core busy while another job reads or links.
build_jobs=$(( jobs + 1 ))

# Each step says how long the one before it took, so the run's log shows where its time goes.
step_started=$SECONDS
step_name=""
step() {
  [ -n "$step_name" ] && printf '=== %s took %d min %d s\n' "$step_name" $(( (SECONDS - step_started) / 60 )) $(( (SECONDS - step_started) % 60 ))
  step_name="$*"
  step_started=$SECONDS
  printf '\n=== %s\n' "$*"
}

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

# The sanitizer tree holds only what its unit tests need: the program, the display tests, the
# benchmarks and the fuzz targets (which the fuzz build runs under the same sanitizers) are built
# in the release tree alone. It is built, and then the fuzz targets, at the lowest priority while
# the suites on the private services and the front end's tests run, which mostly wait on their
# programs, servers and pages; they keep first call on the processor.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESKA_SANITIZE=ON -DTESKA_BUILD_APP=OFF >/dev/null
(nice -n 19 cmake --build build/asan -j "$build_jobs" > build/asan-build.log 2>&1 &&
  nice -n 19 env FUZZ_BUILD_JOBS="$build_jobs" bash scripts/fuzz.sh --build-only > build/fuzz-build.log 2>&1) &
background_builds=$!
trap 'pkill -P "$background_builds" 2>/dev/null; kill "$background_builds" 2>/dev/null || true' EXIT

# The suites on the private services (a real sound server, bus, display and program): a suite one
# of whose tests failed runs the failed tests alone once more, since a busy machine can stall one
# of their journeys; the output names them ("running the failed tests once more").
step "testing (the suites on the private services)"
(cd build/release && ctest -j "$jobs" -LE unit --output-on-failure --timeout 900)

if [ -f ui/package.json ]; then
  step "front-end tests"
  # Beside the background builds too: the browser journeys mostly wait on their pages and program.
  # The journeys' fake shell answers only what this program serves: it reads the program's list.
  # Like the suites above, when a journey fails they run once more: on a busy machine a page's
  # video can take seconds to seek (two cores beside the background builds); the output says so.
  journeys() { TESKA_PROGRAM="$root/build/release/apps/desktop/teska" npm run test:e2e; }
  (cd ui && npm test && { journeys || { echo "a browser journey failed: running the journeys once more"; journeys; }; })
fi

step "building (sanitizers, fuzz targets)"
# The suites and the front end's tests are done: what is left of the background builds takes the
# processor at the ordinary priority (new compilers inherit it from ninja). Only root may raise a
# priority again.
renice_tree() {
  local child
  renice -n 0 -p "$1" >/dev/null 2>&1 || true
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do renice_tree "$child"; done
}
renice_tree "$background_builds"
if ! wait "$background_builds"; then
  cat build/asan-build.log
  [ -f build/fuzz-build.log ] && cat build/fuzz-build.log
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
  # In-process under the sanitizers, each target for its share of the time; the figures per target
  # in artifacts/fuzz/figures.json.
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-120}"
fi

if [ -x scripts/bench.sh ]; then
  step "benchmarks"
  # The MIDI hub's benchmarks open their footswitches' ports on a JACK server of their own.
  bench_services="$root/build/bench-services"
  bash scripts/services.sh start jack "$bench_services"
  trap 'bash scripts/services.sh stop jack "$bench_services"' EXIT
  # The stage benchmark's song for a few seconds only (the same variable sets the stage pages' songs).
  JACK_DEFAULT_SERVER=$(cat "$bench_services/jack/server") TESKA_STAGE_SECONDS=${TESKA_BENCH_STAGE_SECONDS:-5} \
    bash scripts/bench.sh build/release "$root/artifacts/bench"
  bash scripts/services.sh stop jack "$bench_services"
  trap - EXIT
fi

step "all tests passed"
printf '=== the whole run took %d min %d s\n' $(( SECONDS / 60 )) $(( SECONDS % 60 ))
