#!/usr/bin/env bash
# Runs a test program beside a real avahi-daemon without touching the machine's network or
# system bus: in a network namespace of its own (loopback only, multicast on) and a mount
# namespace whose /run is private, with a dbus-daemon of the test's own as the system bus. The
# program starts and stops avahi-daemon itself, with the configuration in $ZAVRIX_AVAHI_CONF.
# Usage: netns_avahi.sh PROGRAM [ARGUMENTS...]
set -euo pipefail

if [[ "${ZAVRIX_NETNS_INSIDE:-}" != 1 ]]; then
    for tool in avahi-daemon avahi-browse dbus-daemon ip unshare; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIP: $tool is not installed (avahi-daemon, avahi-utils, dbus-daemon, iproute2)"
            exit 77
        fi
    done
    # Root makes the namespaces itself; anyone else through a user namespace, where allowed.
    if [[ $(id -u) == 0 ]]; then flags=(-n -m); else flags=(-r -n -m); fi
    if ! unshare "${flags[@]}" true 2>/dev/null; then
        echo "SKIP: cannot make a network namespace here (unshare ${flags[*]} refused)"
        exit 77
    fi
    ZAVRIX_NETNS_INSIDE=1 exec unshare "${flags[@]}" "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
    local status=$?
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if ((status != 0)) && [[ -s $work/bus.log ]]; then
        echo "--- dbus-daemon"; cat "$work/bus.log"
    fi
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT

# avahi-daemon keeps its pid file and socket in /run/avahi-daemon: the namespace's own /run,
# so that it never meets the machine's daemon, nor another test's.
mount -t tmpfs -o mode=755 zavrix-test-run /run
mkdir -p /run/avahi-daemon
ip link set lo up
ip link set lo multicast on

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="org.freedesktop.Avahi"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat >"$work/avahi-daemon.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
CONF

dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/bus.log" 2>&1 &
pids+=($!)
deadline=$((SECONDS + 15))
until [[ -S $work/system_bus_socket ]]; do
    if ((SECONDS >= deadline)) || ! kill -0 "${pids[0]}" 2>/dev/null; then
        echo "FAIL: the test's dbus-daemon did not start"
        exit 1
    fi
    sleep 0.05
done
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system_bus_socket
export ZAVRIX_AVAHI_CONF=$work/avahi-daemon.conf
"$@"
