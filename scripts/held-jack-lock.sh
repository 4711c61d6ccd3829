#!/bin/sh
# Runs a command as it runs on a machine where a JACK client died holding the lock of JACK's
# metadata database (every `jack_client_open` then waits on it for ever, JACK server or not),
# without touching the machine's own /dev/shm, where that lock would hang every JACK client here.
# The command runs in a mount namespace of its own whose /dev/shm holds a copy of such a database
# and none of JACK's other files. Everything else in /dev/shm (the temporary folder of an isolated
# test run, the private sound server's socket) is mounted back in, by way of /mnt, below which
# nothing the command uses lies. Needs root.
#
#   [TESKA_HELD_LOCK_SERVER=<name>] scripts/held-jack-lock.sh <database folder> <command> [<argument>...]
set -eu

if [ "${1:-}" != --inside ]; then
  [ $# -ge 2 ] || { echo "usage: held-jack-lock.sh <database folder> <command> [<argument>...]" >&2; exit 2; }
  exec unshare -m --propagation private /bin/sh "$0" --inside "$@"
fi
shift
# Only ever inside the namespace made above, whose parent is in another: in the caller's own, the
# mounts below would hide its /dev/shm.
inner=$(readlink /proc/self/ns/mnt 2>/dev/null || true)
outer=$(readlink "/proc/$PPID/ns/mnt" 2>/dev/null || true)
if [ -z "$inner" ] || [ -z "$outer" ] || [ "$inner" = "$outer" ]; then
  echo "held-jack-lock.sh: --inside is for the script itself, in a mount namespace of its own" >&2
  exit 2
fi
database=$1
shift

mount --rbind /dev/shm /mnt
mount -t tmpfs tmpfs /dev/shm
for entry in /mnt/* /mnt/.[!.]*; do
  [ -e "$entry" ] || continue
  name=${entry#/mnt/}
  case $name in *jack*) continue ;; esac
  if [ -d "$entry" ]; then mkdir "/dev/shm/$name"; else : >"/dev/shm/$name"; fi
  mount --rbind "$entry" "/dev/shm/$name"
done

copy=/dev/shm/jack_db-$(id -u)
# With TESKA_HELD_LOCK_SERVER set, a JACK server of that name runs in the namespace as well, as when a
# client died holding the lock under a running server. It starts on a database of its own (one
# started on the held database would wait on its lock before it listens), which the held one then
# replaces; it ends with the command.
if [ -n "${TESKA_HELD_LOCK_SERVER:-}" ]; then
  setpriv --pdeathsig KILL jackd --no-realtime -S -n "$TESKA_HELD_LOCK_SERVER" -d dummy -r 48000 -p 256 \
    >/dev/null 2>&1 &
  socket=/dev/shm/jack_${TESKA_HELD_LOCK_SERVER}_$(id -u)_0
  tries=0
  while [ ! -S "$socket" ] && [ $tries -lt 400 ]; do sleep 0.05; tries=$((tries + 1)); done
  [ -S "$socket" ] || { echo "held-jack-lock.sh: the JACK server did not come up" >&2; exit 1; }
  rm -rf "$copy"
fi
cp -a "$database" "$copy"
rm -f "$copy/README.md"
chmod -R u+w "$copy"
exec "$@"
