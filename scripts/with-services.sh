#!/usr/bin/env bash
# Runs one test executable by hand with the private services (the PulseAudio server, JACK, the
# D-Bus with the mock BlueZ and the Xvfb display) started around it, as CTest starts them for the
# suites, and stops them when it ends. Run it inside scripts/isolated.sh so that two runs never meet:
#
#   bash scripts/isolated.sh bash scripts/with-services.sh build/release \
#     build/release/apps/desktop/kiv_desktop_e2e_tests --gtest_filter='InterfacesOnDisplay.*'
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
shift
src=$(cd "$(dirname "$0")/.." && pwd)
export TESKA_TEST_DISPLAY=${TESKA_TEST_DISPLAY:-$(sed -n 's/^TESKA_TEST_DISPLAY:INTERNAL=//p' "$build/CMakeCache.txt")}
services="$build/by-hand-services"
rm -rf "$services"
mkdir -p "$services"
stop() { for s in display bus jack pulse; do bash "$src/scripts/services.sh" stop "$s" "$services" >/dev/null 2>&1 || true; done; }
trap stop EXIT
for s in pulse jack bus display; do bash "$src/scripts/services.sh" start "$s" "$services" >/dev/null; done
TESKA_SERVICES_DIR="$services" "$@"
