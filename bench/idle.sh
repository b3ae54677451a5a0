#!/bin/bash
# What the six daemons cost on an idle device.
#
#   bench/idle.sh [BUILD_DIR] [SECONDS]      (defaults: build, 60)
#
# Starts the whole simulated device (kivsim) in a sandbox of its own (on
# /dev/shm where the host has it: a tmpfs, as the router's /tmp is) with the
# shipped configuration and one DTU channel (A, a TCP client of a loopback
# server that accepts and stays silent), waits until the LTE link is online,
# the cloud agent is logged in to the sandbox's broker and the channel is
# connected, lets it settle, then measures every daemon for SECONDS and
# prints a markdown table:
#
#   CPU          run time of all its threads (task/*/schedstat, nanoseconds)
#                in % of one core
#   wake-ups/s   voluntary + nonvoluntary context switches of all its threads
#                (task/*/status) per second
#   children     CPU of the programs it ran and waited for in the window
#                (cutime + cstime of /proc/<pid>/stat), apart from its own
#   programs/min the programs it started itself, per minute: its children
#                that ran a program (a successful execve), counted with
#                strace in a second window of SECONDS after the first (the
#                tracing costs the daemon time, so it is kept apart from the
#                CPU figures); what those programs start in turn is theirs
#
# A thread that ends inside the window takes its figures with it; the
# daemons' threads live as long as the daemon. A daemon restarted inside the
# window is marked. Everything started here is stopped on exit, the sandbox
# removed; every wait is bounded. All peers are on 127.0.0.1 (kivsim's sims,
# broker and the channel's server).
set -u

SRC=$(cd "$(dirname "$0")/.." && pwd)
B=$(cd "${1:-build}" 2>/dev/null && pwd) || { echo "no build directory ${1:-build}" >&2; exit 2; }
SECONDS_MEASURED=${2:-60}
SETTLE_SECONDS=${IDLE_SETTLE_SECONDS:-15}
UP_LIMIT=180  # seconds each for LTE online, the cloud login and the channel
DAEMONS="kiv_dtu kiv_lte kiv_cloud kiv_alarm kiv_owp kiv_io"

[ -x "$B/bin/kivsim" ] || { echo "$B/bin/kivsim is not built" >&2; exit 2; }
command -v strace >/dev/null || { echo "strace is missing (scripts/setup.sh installs it)" >&2; exit 2; }

# The router's /tmp is a tmpfs: so is the sandbox, where the host has one.
TMP_BASE=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && TMP_BASE=/dev/shm
ROOT=$(mktemp -d "$TMP_BASE/kiv-idle.XXXXXX") || exit 2
export KIV_ROOT=$ROOT KIV_LOG_DIR=$ROOT/var/log
export PATH="$SRC/sim/platform/bin:$B/bin:$PATH"

declare -A TRACER=()
SERVER=""
cleanup() {
  timeout 60 "$B/bin/kivsim" stop --root "$ROOT" >/dev/null 2>&1
  for t in "${TRACER[@]}"; do kill -INT "$t" 2>/dev/null; done
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null
  rm -rf "$ROOT" "$ROOT.start.out" "$ROOT.traces" "$ROOT.server"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "idle: $*" >&2; }

# Runs the command until it succeeds, at most $1 seconds.
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 1
  done
}

lte_online() { [ "$(uci -c /tmp -q get module_info.info.alive)" = 1 ]; }
cloud_logged_in() { grep -q -- "All topic  subscribe successful" "$ROOT/var/log/KIV_CLOUD_LOG.log"; }
channel_connected() { grep -q -- "tcpc cure net: " "$ROOT/var/log/KIV_DTU.log"; }

# "<run ns> <context switches> <children ticks> <start time>" of a process.
snapshot() {
  local pid=$1 ns ctx rest
  ns=$(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }')
  ctx=$(cat /proc/"$pid"/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches:/ { s += $2 } END { printf "%.0f", s }')
  # Fields after the command name: 3 (state) is $1, so field n is $(n-2).
  rest=$(sed 's/.*) //' /proc/"$pid"/stat 2>/dev/null | awk '{ print $14 + $15, $20 }')
  echo "$ns $ctx ${rest:-0 0}"
}

# The daemon's pid as kivsim reports it ("  kiv_alarm    pid 1234").
pid_of() { "$B/bin/kivsim" status --root "$ROOT" 2>/dev/null | awk -v n="$1" '$1 == n && $2 == "pid" { print $3 }'; }

# Traces the process creation of a daemon (pid $1), all its threads, and
# what they start, one file per task ($2/t.<tid>), for $3 seconds.
trace_programs() {
  mkdir -p "$2" &&
    exec timeout -s INT -k 10 "$3" strace -f -ff -qq -e trace=execve,fork,vfork,clone,clone3 -o "$2/t" -p "$1" \
      2>/dev/null
}

# The daemon's children that ran a program, from the files of
# trace_programs (strace pads the results into a column): a task whose file
# shows a successful execve ran a program,
# and so does every task it creates; the other tasks are the daemon's own
# threads (a daemon never executes another program itself). Counted: the
# tasks that ran a program and were created by one of the daemon's threads.
count_programs() {
  local files=("$1"/t.*)
  [ -e "${files[0]}" ] || { echo 0; return; }
  awk '
    FNR == 1 { task = FILENAME; sub(/.*\./, "", task); tasks[task] = 1 }
    /^execve\(.*\) += 0$/ { ran[task] = 1 }
    /^(clone|clone3|fork|vfork)\(.*\) += [0-9]+$/ { parent[$NF] = task }
    function in_program(t, depth) {
      for (depth = 0; depth < 10000; ++depth) {
        if (t in ran) return 1
        if (!(t in parent)) return 0
        t = parent[t]
      }
      return 0
    }
    END {
      for (t in tasks) if ((t in ran) && (t in parent) && !in_program(parent[t])) n++
      print n + 0
    }' "${files[@]}"
}

say "sandbox $ROOT"
# The channel's server: accepts on a free loopback port (printed first), keeps
# every connection open and never sends.
python3 -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
held = []
while True:
    held.append(s.accept()[0])
' >"$ROOT.server" &
SERVER=$!
wait_until 30 test -s "$ROOT.server" || { say "the channel's server did not start"; exit 1; }
mkdir -p "$ROOT/etc/config" && cp "$SRC/packaging/files/etc/config/kiv_dtu" "$ROOT/etc/config/" &&
  uci set kiv_dtu.socket.sa_enable=ON && uci set kiv_dtu.socket.sa_port="$(head -n 1 "$ROOT.server")" &&
  uci commit kiv_dtu || { say "cannot configure the DTU channel"; exit 1; }
"$B/bin/kivsim" start --root "$ROOT" >"$ROOT.start.out" 2>&1 || {
  cat "$ROOT.start.out" >&2
  exit 1
}

say "waiting for the LTE link (at most ${UP_LIMIT}s)"
wait_until "$UP_LIMIT" lte_online || { say "LTE did not come online"; exit 1; }
say "ordering the cloud login (at most ${UP_LIMIT}s)"
wait_until "$UP_LIMIT" cloud_sim ctl order-online || { say "cloud_sim did not take the order"; exit 1; }
wait_until "$UP_LIMIT" cloud_logged_in || { say "the cloud agent did not log in"; exit 1; }
wait_until "$UP_LIMIT" channel_connected || { say "DTU channel A did not connect"; exit 1; }
say "connected; settling ${SETTLE_SECONDS}s, then measuring ${SECONDS_MEASURED}s"
sleep "$SETTLE_SECONDS"

declare -A PID BEFORE
for d in $DAEMONS; do
  PID[$d]=$(pid_of "$d")
  [ -n "${PID[$d]}" ] && BEFORE[$d]=$(snapshot "${PID[$d]}")
done
t0=$(date +%s%N)
sleep "$SECONDS_MEASURED"
t1=$(date +%s%N)

declare -A AFTER
for d in $DAEMONS; do
  [ -n "${PID[$d]}" ] && AFTER[$d]=$(snapshot "${PID[$d]}")
done

say "counting the programs the daemons start (${SECONDS_MEASURED}s)"
TRACES=$ROOT.traces
p0=$(date +%s%N)
for d in $DAEMONS; do
  [ -n "${PID[$d]}" ] || continue
  trace_programs "${PID[$d]}" "$TRACES/$d" "$SECONDS_MEASURED" &
  TRACER[$d]=$!
done
wait "${TRACER[@]}"
p1=$(date +%s%N)

hz=$(getconf CLK_TCK)
echo
echo "Idle, ${SECONDS_MEASURED} s after LTE online and cloud login ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)):"
echo
echo "| daemon | CPU (% of one core) | wake-ups/s | children CPU (% of one core) | programs/min |"
echo "|---|---:|---:|---:|---:|"
for d in $DAEMONS; do
  pid=${PID[$d]}
  if [ -z "$pid" ] || [ "$(cat /proc/"$pid"/comm 2>/dev/null)" != "$d" ]; then
    echo "| \`$d\` | not running | | | |"
    continue
  fi
  read -r ns0 cs0 ch0 st0 <<<"${BEFORE[$d]}"
  read -r ns1 cs1 ch1 st1 <<<"${AFTER[$d]}"
  read -r _ _ _ st2 <<<"$(snapshot "$pid")"
  if [ "$st0" != "$st1" ] || [ "$st1" != "$st2" ]; then
    echo "| \`$d\` | restarted in the windows | | | |"
    continue
  fi
  awk -v d="$d" -v ns=$((ns1 - ns0)) -v cs=$((cs1 - cs0)) -v ch=$((ch1 - ch0)) -v hz="$hz" \
    -v t=$((t1 - t0)) -v progs="$(count_programs "$TRACES/$d")" -v pt=$((p1 - p0)) 'BEGIN {
      printf "| `%s` | %.3f %% | %.1f | %.3f %% | %.0f |\n", d, 100 * ns / t, cs * 1e9 / t, 100 * ch / hz * 1e9 / t,
        progs * 60e9 / pt
    }'
done
