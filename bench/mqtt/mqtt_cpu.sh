#!/usr/bin/env bash
# Whole-process CPU of the headless server publishing the demo flight to a real Mosquitto:
# zavrix-feed --demo writes a new record every 20 ms, the server reads it at --interval 20 and
# publishes the changed values; a mosquitto_sub takes everything. CPU in percent of one core
# (utime+stime of all the server's threads, from /proc/<pid>/stat, over the window), first
# without --mqtt, then with it, so the difference is the publisher's share.
#
#   bench/mqtt/mqtt_cpu.sh [--build DIR] [--seconds N] [--qos 0|1]
#
# DIR holds src/app/zavrix-server and tools/feed/zavrix-feed (default ./build). The broker runs
# on a free loopback port with a config in a temporary folder and is stopped at the end.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$repo/build
seconds=10
qos=0
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --qos) qos=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "mqtt_cpu.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "mqtt_cpu.sh: --seconds takes a whole number" >&2; exit 2; }
[[ $qos == 0 || $qos == 1 ]] || { echo "mqtt_cpu.sh: --qos takes 0 or 1" >&2; exit 2; }

server=$build/src/app/zavrix-server
feed=$build/tools/feed/zavrix-feed
for program in "$server" "$feed" /usr/sbin/mosquitto "$(command -v mosquitto_sub || true)"; do
  if [[ -z $program || ! -x $program ]]; then
    echo "mqtt_cpu.sh: ${program:-mosquitto_sub} is missing" >&2
    exit 1
  fi
done

work=$(mktemp -d)
area=/zavrix-mqtt-cpu-$$
feed_pid= server_pid= broker_pid= sub_pid=

cleanup() {
  for pid in $server_pid $sub_pid $feed_pid $broker_pid; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
  echo "user $(id -un)"
  echo "persistence false"
  echo "allow_anonymous true"
  echo "listener $port 127.0.0.1"
} >"$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/broker.log" 2>&1 &
broker_pid=$!
for _ in $(seq 50); do
  mosquitto_pub -h 127.0.0.1 -p "$port" -t probe -n 2>/dev/null && break
  sleep 0.1
done
mosquitto_sub -h 127.0.0.1 -p "$port" -t 'zavrix/#' -q "$qos" >/dev/null &
sub_pid=$!

"$feed" --shm-name "$area" --demo --interval 20 >"$work/feed.log" 2>&1 &
feed_pid=$!
. "$repo/bench/cputicks.sh"

measure() {
  local label=$1; shift
  local runtime=$work/runtime-$label
  local log=$work/server-$label.log
  mkdir -m 700 "$runtime"
  XDG_RUNTIME_DIR=$runtime DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/no-bus \
    "$server" --headless --interval 20 --shm-name "$area" "$@" >"$log" 2>&1 &
  server_pid=$!
  local waited=0
  until grep -q '^status: Zavrix' "$log"; do
    if ! kill -0 "$server_pid" 2>/dev/null || ((waited >= 150)); then
      echo "mqtt_cpu.sh: the server did not report 'status: Zavrix'; its output:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  sleep 1
  local ticks0 ticks1 wall0 wall1
  ticks0=$(cpu_ticks "$server_pid")
  wall0=$(date +%s%N)
  sleep "$seconds"
  ticks1=$(cpu_ticks "$server_pid")
  wall1=$(date +%s%N)
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=
  LC_ALL=C awk -v label="$label" -v ticks=$((ticks1 - ticks0)) -v hz="$clock_ticks" \
    -v ns=$((wall1 - wall0)) 'BEGIN {
      printf "%-22s CPU %6.2f %% of one core\n", label, 100 * ticks / hz / (ns / 1e9) }'
}

echo "zavrix-server --headless --interval 20, demo flight fed every 20 ms; $seconds s per run,"
echo "CPU resolution $((1000 / clock_ticks)) ms per clock tick; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
measure "without --mqtt"
measure "with --mqtt (QoS $qos)" --mqtt "mqtt://127.0.0.1:$port" --mqtt-qos "$qos"
