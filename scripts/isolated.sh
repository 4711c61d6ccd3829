#!/usr/bin/env bash
# Runs a command apart from the machine's shared state, so that nothing another program left there
# can stall or fail it: in a mount namespace of its own with an empty /dev/shm (where JACK keeps its
# servers' sockets and its metadata database, whose lock a killed client can leave held) and an
# empty /tmp/.X11-unix (the X displays' sockets), and with a runtime folder of its own. The services
# and programs the command starts share them, and nobody outside sees them. Where the kernel allows
# it, the run has a process namespace of its own too: when the command ends, or the run is killed
# (even with SIGKILL), every process it started goes with it, the sound, JACK, bus and display
# servers that left their parents included, so a run killed halfway leaves nothing running.
#
#   scripts/isolated.sh <command> [<argument>...]
#
# Making a mount namespace needs root (CAP_SYS_ADMIN). Without it, or where the kernel refuses, the
# command runs as it is, with the machine's /dev/shm, and a line says so. Inside an isolated run the
# command runs as it is too (TESKA_ISOLATED is set).
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: isolated.sh <command> [<argument>...]" >&2
  exit 2
fi

if [ "${TESKA_ISOLATED:-}" = 1 ]; then
  exec "$@"
fi

if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "isolated.sh: no private mount namespace here (needs root): running with the machine's /dev/shm" >&2
  exec "$@"
fi

# A process namespace whose first process is the command's shell (it takes in the processes whose
# parents went, and waits for them): the kernel ends every process in it when that one ends, and
# unshare ends that one when it is killed itself. Where the kernel refuses one, the mounts alone.
processes=()
if unshare -m -p -f --mount-proc --kill-child --propagation private true 2>/dev/null; then
  processes=(-p -f --mount-proc --kill-child)
else
  echo "isolated.sh: no private process namespace here: a run killed halfway may leave its services running" >&2
fi

# The mounts are made inside the new namespace, private to it, and go with its last process.
exec unshare -m "${processes[@]}" --propagation private -- bash -c '
  set -euo pipefail
  mount -t tmpfs -o mode=1777 teska-shm /dev/shm
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 teska-x11 /tmp/.X11-unix
  export XDG_RUNTIME_DIR=/dev/shm/teska-runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS
  export TESKA_ISOLATED=1
  exec "$@"
' isolated "$@"
