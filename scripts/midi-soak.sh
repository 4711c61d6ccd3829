#!/usr/bin/env bash
# The MIDI soak of the real program under a sanitizer, by hand (README):
#
#   scripts/midi-soak.sh <build folder> [seconds] [JACK cycles]
#
# <build folder> holds the program and its journeys built under AddressSanitizer and
# UndefinedBehaviorSanitizer (-DTESKA_SANITIZE=ON) or ThreadSanitizer (-DTESKA_SANITIZE_THREAD=ON).
# The journey MidiSoakOnDisplay runs for `seconds` (1800 by default) with no MIDI system but a JACK
# server of its own started and stopped about `JACK cycles` times (50 by default), on the private
# test services, in a namespace of its own (scripts/isolated.sh). Every sanitizer report of the
# program and of the journey goes to a file of its own in <build folder>/midi-soak/reports; the run
# fails when the journey fails or when there is any report, and prints them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:?usage: midi-soak.sh <build folder> [seconds] [JACK cycles]}
seconds=${2:-1800}
cycles=${3:-50}
journeys="$build/apps/desktop/kiv_desktop_e2e_tests"
[ -x "$journeys" ] || { echo "midi-soak.sh: no journeys in $build (build kiv_desktop_e2e_tests and teska there)" >&2; exit 2; }

out="$root/$build/midi-soak"
[ "${build:0:1}" = / ] && out="$build/midi-soak"
rm -rf "$out"
mkdir -p "$out/reports"
reports="$out/reports"

# Each process writes its reports to <name>.<pid> there, and the run goes on after a report of
# ThreadSanitizer; AddressSanitizer ends the process at its first, which the journey then sees.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$root/tests/tsan.supp:second_deadlock_stack=1"

status=0
TESKA_MIDI_SOAK_SECONDS="$seconds" TESKA_MIDI_SOAK_JACK_CYCLES="$cycles" \
  bash scripts/isolated.sh bash scripts/with-services.sh "$build" "$journeys" \
  --gtest_filter='MidiSoakOnDisplay.*' 2>&1 | tee "$out/journey.log" || status=$?

if ! grep -q '^\[  PASSED  \] 1 test' "$out/journey.log"; then
  echo "midi-soak.sh: the journey did not run and pass" >&2
  status=1
fi
# A report is a sanitizer's error or warning, in its files or on the journey's output (where the
# program's own output goes); the leak checker's table of the suppressions it used is not one.
pattern='ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|WARNING: ThreadSanitizer|runtime error:|SUMMARY: (Address|Thread|UndefinedBehavior)Sanitizer'
found=$(grep -lE "$pattern" -r "$reports" | sort || true)
on_output=$(grep -cE "$pattern" "$out/journey.log" || true)
if [ -n "$found" ] || [ "${on_output:-0}" != 0 ]; then
  echo "midi-soak.sh: the sanitizers reported:"
  for f in $found; do
    echo "=== $f"
    cat "$f"
  done
  [ "${on_output:-0}" != 0 ] && grep -nE -A30 "$pattern" "$out/journey.log"
  exit 1
fi
echo "midi-soak.sh: no sanitizer report"
exit "$status"
