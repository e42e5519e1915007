#!/usr/bin/env bash
# Whole-process load of the headless server while it polls a live area fed by zavrix-feed:
# CPU in percent of one core (utime+stime of all its threads, from /proc/<pid>/stat, over the
# measuring window) and resident memory (VmRSS at the end, VmHWM the peak), first at
# --interval 1, then at --interval 250.
#
#   bench/flightdata/idle_cpu.sh [--build DIR] [--seconds N] [--model OF|BMS2|AF]
#
# DIR is the build directory holding src/app/zavrix-server and tools/feed/zavrix-feed (default:
# ./build, the one scripts/setup.sh makes). Each server gets a private XDG_RUNTIME_DIR, so its
# single-instance lock cannot meet a running server's, and a private session bus when
# dbus-daemon is there, so it never takes the desktop's Zavrix.DataServer name.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$repo/build
seconds=10
model=OF
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --model) model=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "idle_cpu.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "idle_cpu.sh: --seconds takes a whole number" >&2; exit 2; }

server=$build/src/app/zavrix-server
feed=$build/tools/feed/zavrix-feed
for program in "$server" "$feed"; do
  if [[ ! -x $program ]]; then
    echo "idle_cpu.sh: $program is missing; build the targets zavrix-server and zavrix-feed" >&2
    exit 1
  fi
done

work=$(mktemp -d)
area=/zavrix-idle-cpu-$$
feed_pid=
server_pid=
bus_pid=

cleanup() {
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  # SIGTERM makes the feed remove its area.
  [[ -n $feed_pid ]] && kill -TERM "$feed_pid" 2>/dev/null && wait "$feed_pid" 2>/dev/null
  [[ -n $bus_pid ]] && kill -TERM "$bus_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if command -v dbus-daemon >/dev/null; then
  {
    read -r bus_address
    read -r bus_pid
  } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=$bus_address
else
  unset DBUS_SESSION_BUS_ADDRESS
fi

"$feed" --model "$model" --shm-name "$area" --demo --interval 50 >"$work/feed.log" 2>&1 &
feed_pid=$!

. "$repo/bench/cputicks.sh"

status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

now_ns() { date +%s%N; }

measure() {
  local interval=$1
  local runtime=$work/runtime-$interval
  local log=$work/server-$interval.log
  mkdir -m 700 "$runtime"
  XDG_RUNTIME_DIR=$runtime "$server" --headless --interval "$interval" --model "$model" \
    --shm-name "$area" >"$log" 2>&1 &
  server_pid=$!

  local waited=0
  until grep -q '^status: Zavrix' "$log"; do
    if ! kill -0 "$server_pid" 2>/dev/null || ((waited >= 150)); then
      echo "idle_cpu.sh: the server did not report 'status: Zavrix'; its output:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  sleep 1 # let start-up work settle before the window opens

  local ticks0 ticks1 wall0 wall1
  ticks0=$(cpu_ticks "$server_pid")
  wall0=$(now_ns)
  sleep "$seconds"
  ticks1=$(cpu_ticks "$server_pid")
  wall1=$(now_ns)
  local rss hwm
  rss=$(status_kb "$server_pid" VmRSS)
  hwm=$(status_kb "$server_pid" VmHWM)

  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=

  LC_ALL=C awk -v interval="$interval" -v ticks=$((ticks1 - ticks0)) -v hz="$clock_ticks" \
    -v ns=$((wall1 - wall0)) -v rss="$rss" -v hwm="$hwm" 'BEGIN {
      printf "--interval %3d ms: CPU %6.2f %% of one core, VmRSS %6d kB, VmHWM %6d kB\n",
             interval, 100 * ticks / hz / (ns / 1e9), rss, hwm }'
}

echo "zavrix-server --headless --model $model, area $area fed by zavrix-feed --demo every 50 ms;"
echo "$seconds s per run, CPU resolution $((1000 / clock_ticks)) ms per clock tick"
measure 1
measure 250
