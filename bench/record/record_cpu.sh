#!/usr/bin/env bash
# The headless server's CPU (percent of one core, utime+stime of all its threads) while it
# reads zavrix-feed --demo at 50 Hz (--interval 20), without and with --record, and the size
# of what it recorded.
#
#   bench/record/record_cpu.sh [--build DIR] [--seconds N]
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$repo/build
seconds=20
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "record_cpu.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done

server=$build/src/app/zavrix-server
feed=$build/tools/feed/zavrix-feed
work=$(mktemp -d)
area=/zavrix-record-cpu-$$
feed_pid=
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n $feed_pid ]] && kill -TERM "$feed_pid" 2>/dev/null && wait "$feed_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$feed" --shm-name "$area" --demo --interval 20 >"$work/feed.log" 2>&1 &
feed_pid=$!
. "$repo/bench/cputicks.sh"

measure() {
  local name=$1
  shift
  local runtime=$work/runtime-$name log=$work/server-$name.log
  mkdir -m 700 "$runtime"
  XDG_RUNTIME_DIR=$runtime DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/none \
    "$server" --headless --no-config --interval 20 --shm-name "$area" "$@" >"$log" 2>&1 &
  server_pid=$!
  until grep -q '^status: Zavrix' "$log"; do sleep 0.1; done
  sleep 1
  local t0 t1 w0 w1
  t0=$(cpu_ticks "$server_pid"); w0=$(date +%s%N)
  sleep "$seconds"
  t1=$(cpu_ticks "$server_pid"); w1=$(date +%s%N)
  kill -TERM "$server_pid"; wait "$server_pid" || true
  server_pid=
  LC_ALL=C awk -v name="$name" -v ticks=$((t1 - t0)) -v hz="$clock_ticks" -v ns=$((w1 - w0)) \
    'BEGIN { printf "%-16s CPU %6.2f %% of one core\n", name, 100 * ticks / hz / (ns / 1e9) }'
}

echo "zavrix-server --headless --interval 20 beside zavrix-feed --demo --interval 20, $seconds s each"
measure "without --record"
measure "with --record" --record "$work/flights"
bytes=$(du -cb "$work"/flights/*.zrec | tail -1 | cut -f1)
LC_ALL=C awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "recorded %d bytes in about %d s: %.1f MiB per hour\n", b, s + 1, b / (s + 1) * 3600 / 1048576 }'
