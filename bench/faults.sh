#!/bin/bash
# The fault matrix of the whole simulated device (bench/faults.py):
#
#   bench/faults.sh [BUILD_DIR] [faults.py options: --hold S, --only WORDS, --keep]
#
# Runs in namespaces of its own where the machine allows (root, or user
# namespaces): a network namespace with only the loopback device, so nothing
# can leave the machine, and a name server of the script's own answering every
# question with "no such name"; a mount namespace for a size-limited tmpfs as
# the sandbox's /tmp and the resolver's configuration naming that server; a
# process namespace, so whatever is left running ends with the script, and
# an IPC namespace for the daemons' message queues.
# Without them the rows that need them are skipped.
set -u
SRC=$(cd "$(dirname "$0")/.." && pwd)
B=$(cd "${1:-build}" 2>/dev/null && pwd) || { echo "no build directory ${1:-build}" >&2; exit 2; }
[ $# -gt 0 ] && shift

NS=(unshare --mount --net --pid --ipc --fork --mount-proc --propagation private --kill-child=TERM)
[ "$(id -u)" = 0 ] || NS+=(--map-root-user)

if [ -z "${KIV_FAULTS_INSIDE:-}" ]; then
  if "${NS[@]}" true 2>/dev/null; then
    exec "${NS[@]}" env KIV_FAULTS_INSIDE=1 "$0" "$B" "$@"
  fi
  echo "faults: no namespaces of its own here; rows that need them are skipped" >&2
  exec nice python3 "$SRC/bench/faults.py" "$B" "$@"
fi

# Inside: the loopback device up, and the resolver asks 127.0.0.1 only.
ip link set lo up || exit 1
CONF=$(mktemp) || exit 1
printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:2\n' >"$CONF"
mount --bind "$CONF" /etc/resolv.conf || exit 1
# The first process of the namespace: a signal reaches the script only
# through a handler, and the script's own cleanup stops the device.
nice python3 "$SRC/bench/faults.py" "$B" --namespaces "$@" &
py=$!
trap 'kill -TERM $py' INT TERM
wait $py
rc=$?
[ $rc -gt 128 ] && { wait $py; rc=$?; }
umount /etc/resolv.conf
rm -f "$CONF"
exit $rc
