#!/usr/bin/env bash
# Starts and stops the private services the tests need, each on sockets in its own folder under
# <dir>, and stops them by process id. Nothing listens beyond loopback.
#
#   services.sh start|stop <pulse|jack|bus|display> <dir>
#
# pulse    a PulseAudio server on <dir>/pulse/pulse.sock with two null sinks, "pa" and "monitors",
#          run as a desktop session runs it (with the stream memory)
# jack     a JACK server on the dummy driver (audio and JACK MIDI, no hardware), named
#          "teska-test-" and a hash of <dir> (its name is in <dir>/jack/server): two build folders
#          never share one, since a panic reset reaches every synth on the server
# bus      a private D-Bus on <dir>/bus/system_bus_socket (tests export it as the system bus) with
#          the mock BlueZ owning org.bluez
# display  an Xvfb server on display :$TESKA_TEST_DISPLAY
set -euo pipefail

action=${1:?start or stop}
service=${2:?service name}
root=${3:?services folder}
dir="$root/$service"

wait_for() { # wait_for <seconds> <command...>
  local tries=$(( $1 * 20 )); shift
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  return 1
}

stop_pids() {
  [ -d "$dir" ] || return 0
  for f in "$dir"/*.pid; do
    [ -e "$f" ] || continue
    pid=$(cat "$f")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$f"
  done
  if [ -f "$dir/sockdir" ]; then
    rm -rf "$(cat "$dir/sockdir")"
    rm -f "$dir/sockdir"
  fi
}

start_pulse() {
  local sock="$dir/pulse.sock"
  export PULSE_SERVER="unix:$sock"
  # The socket's path must stay within what a socket's path may hold, whatever the build folder's
  # depth: it lives in a folder of its own in /tmp, linked from here, and goes with the server. In an
  # isolated run (scripts/isolated.sh) that folder is in the run's own /dev/shm, which goes with the
  # run however it ends.
  local sockdir base=/tmp
  [ "${TESKA_ISOLATED:-}" = 1 ] && base=/dev/shm
  sockdir=$(mktemp -d "$base/teska-pulse-XXXXXX")
  echo "$sockdir" >"$dir/sockdir"
  ln -sfn "$sockdir/pulse.sock" "$sock"
  # A server of this user's, as a desktop session runs it, with the stream memory every desktop
  # configuration loads (module-stream-restore): its database stays in the service's folder. No pid
  # file: several servers (one per build folder) may run side by side.
  mkdir -p "$dir/state" "$dir/config" "$sockdir/runtime"
  chmod 700 "$sockdir/runtime"
  HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$sockdir/runtime" \
    PULSE_RUNTIME_PATH="$sockdir/runtime" PULSE_STATE_PATH="$dir/state" \
    pulseaudio --use-pid-file=false --disallow-exit --exit-idle-time=-1 --daemonize=no -n \
    --disable-shm=true \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$sockdir/pulse.sock" \
    --load=module-stream-restore \
    >"$dir/pulse.log" 2>&1 &
  echo $! >"$dir/pulseaudio.pid"
  wait_for 10 pactl info || { cat "$dir/pulse.log" >&2; return 1; }
  pactl load-module module-null-sink sink_name=pa sink_properties=device.description=PA rate=48000 channels=2 >/dev/null
  pactl load-module module-null-sink sink_name=monitors sink_properties=device.description=Monitors rate=48000 channels=2 >/dev/null
  pactl set-default-sink pa
}

start_jack() {
  local name
  name="teska-test-$(printf '%s' "$dir" | md5sum | cut -c1-8)"
  echo "$name" >"$dir/server"
  # Synchronous (-S): each cycle waits for every client to finish the one before. Without realtime
  # scheduling on a busy machine a client runs late, and one that reads its MIDI while the sender's
  # next cycle already runs sees the messages lost, twice or mixed (4 to 7 panic resets in 200 came
  # out wrong without -S, none in 400 with it).
  jackd --no-realtime -S -n "$name" -d dummy -r 48000 -p 256 -C 2 -P 2 >"$dir/jack.log" 2>&1 &
  echo $! >"$dir/jackd.pid"
  # The server is up once a client can connect to it.
  wait_for 10 jack_lsp -s "$name" || { cat "$dir/jack.log" >&2; return 1; }
}

start_bus() {
  local sock="$dir/system_bus_socket"
  dbus-daemon --session --nofork --address="unix:path=$sock" --print-pid=1 >"$dir/dbus.out" 2>"$dir/dbus.log" &
  echo $! >"$dir/dbus-daemon.pid"
  wait_for 10 test -S "$sock" || { cat "$dir/dbus.log" >&2; return 1; }
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$sock"
  /usr/bin/python3 -m dbusmock --system --template bluez5 >"$dir/bluez.log" 2>&1 &
  echo $! >"$dir/dbusmock.pid"
  wait_for 10 dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetNameOwner string:org.bluez || { cat "$dir/bluez.log" >&2; return 1; }
}

start_display() {
  local n=${TESKA_TEST_DISPLAY:?TESKA_TEST_DISPLAY not set}
  # In an isolated run (scripts/isolated.sh) the display's socket folder is the run's own, so a lock
  # file another server left in /tmp does not keep this one from starting.
  local lock=()
  [ "${TESKA_ISOLATED:-}" = 1 ] && lock=(-nolock)
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp "${lock[@]}" >"$dir/xvfb.log" 2>&1 &
  echo $! >"$dir/xvfb.pid"
  wait_for 10 test -S "/tmp/.X11-unix/X$n" || { cat "$dir/xvfb.log" >&2; return 1; }
  echo "$n" >"$dir/display"
}

case "$action" in
  start)
    stop_pids
    mkdir -p "$dir"
    "start_$service"
    ;;
  stop)
    stop_pids
    ;;
  *)
    echo "usage: services.sh start|stop <pulse|jack|bus|display> <dir>" >&2
    exit 2
    ;;
esac
