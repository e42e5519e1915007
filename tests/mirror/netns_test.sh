#!/usr/bin/env bash
# The mirror through link faults, in a network namespace of its own (loopback only): a lossy,
# slow, reordering link where netem is available, and a link cut for longer than the 2 s
# timeout. Both ends carry on by themselves and the receiver ends with the exact area.
# Usage: netns_test.sh ZAVRIX_MIRROR ZAVRIX_FEED
set -euo pipefail
mirror=$1 feed=$2

if [[ "${3:-}" != --inside ]]; then
    # Root makes the namespace itself; anyone else through a user namespace, where allowed.
    if [[ $(id -u) == 0 ]]; then flags=-n; else flags=-rn; fi
    if ! unshare $flags true 2>/dev/null; then
        echo "SKIP: cannot make a network namespace here (unshare $flags refused)"
        exit 77
    fi
    exec unshare $flags "$0" "$mirror" "$feed" --inside
fi

work=$(mktemp -d)
area=zavrix-netns-test-$$
pids=()
cleanup() {
    local status=$?
    for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -f "/dev/shm/$area"
    if ((status != 0)); then
        echo "--- receiver"; cat "$work/receiver.log" 2>/dev/null || true
        echo "--- sender"; cat "$work/sender.log" 2>/dev/null || true
    fi
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT

ip link set lo up
if tc qdisc add dev lo root netem loss 10% delay 50ms reorder 25% 50% 2>"$work/tc.err"; then
    echo "link: 10 % loss, 50 ms delay, reordering (netem)"
else
    echo "link: netem unavailable here ($(tr -d '\n' <"$work/tc.err")); loss, delay and reordering are not applied, the cut is"
fi

# Waits up to $1 seconds for the command after it to succeed.
within() {
    local deadline=$((SECONDS + $1)); shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}
same() { cmp -s "/dev/shm/$area" "$work/out/$area"; }
gone() { [[ ! -e "$work/out/$area" ]]; }

(umask 077 && openssl rand -hex 32 >"$work/key")
mkdir "$work/out"
"$feed" --demo --interval 20 --shm-name "$area" >"$work/feed.log" 2>&1 & feedpid=$!; pids+=($feedpid)
"$mirror" receive 127.0.0.1:41001 --key-file "$work/key" --shm-dir "$work/out" >"$work/receiver.log" 2>&1 & pids+=($!)
"$mirror" send 127.0.0.1 --area "$area" --key-file "$work/key" >"$work/sender.log" 2>&1 & pids+=($!)

within 10 test -e "$work/out/$area" || { echo "FAIL: the area never reached the receiver"; exit 1; }
sleep 1
echo "cutting the link until the receiver gives the area up, and 1.5 s more"
ip link set lo down
within 4 gone || { echo "FAIL: the receiver kept the area through the cut"; exit 1; }
sleep 1.5
ip link set lo up
within 15 test -e "$work/out/$area" || { echo "FAIL: the area did not come back after the cut"; exit 1; }
sleep 1
# The simulator pauses: the receiver must end with exactly what it wrote last.
kill -STOP $feedpid
within 15 same || { echo "FAIL: the receiver's area differs from the sender's"; cmp "/dev/shm/$area" "$work/out/$area" || true; exit 1; }
echo "converged to the exact area"
kill -CONT $feedpid
kill $feedpid; wait $feedpid || true
within 3 gone || { echo "FAIL: the area stayed after the simulator left"; exit 1; }
grep -q "removed (nothing heard from 127.0.0.1 for 2 s)" "$work/receiver.log" ||
    { echo "FAIL: no removal for the silence during the cut"; exit 1; }
grep -q "dropped" "$work/receiver.log" && { echo "FAIL: messages dropped on a genuine link"; exit 1; }
echo "PASS"
