#!/usr/bin/env bash
# Installs what the program needs, builds it and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if [ -f ui/package.json ]; then
  (cd ui && npm ci --no-audit --no-fund --loglevel=error && npm run build)
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target teska

app=build/release/apps/desktop/teska
if [ ! -x "$app" ]; then
  echo "the desktop program is not built yet"
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: starting TESKA under Xvfb (the window runs, but nobody sees it; stop it with Ctrl-C)"
  # No desktop session there: GTK's accessibility bridge would have D-Bus start buses that outlive
  # the program.
  export NO_AT_BRIDGE=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$app"
fi
exec "$app"
