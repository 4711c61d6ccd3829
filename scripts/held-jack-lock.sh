#!/bin/sh
# Runs a command as it runs on a machine where a JACK client died holding the lock of JACK's
# metadata database (every `jack_client_open` then waits on it for ever, JACK server or not),
# without touching the machine's own /dev/shm, where that lock would hang every JACK client here.
# The command runs in a mount namespace of its own whose /dev/shm holds a copy of such a database
# and none of JACK's other files. Everything else in /dev/shm (the temporary folder of an isolated
# test run, the private sound server's socket) is mounted back in, by way of /mnt, below which
# nothing the command uses lies. Needs root.
#
#   scripts/held-jack-lock.sh <database folder> <command> [<argument>...]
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
cp -a "$database" "$copy"
rm -f "$copy/README.md"
chmod -R u+w "$copy"
exec "$@"
