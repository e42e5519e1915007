#!/usr/bin/python3
"""What per-client deadbands save: the real zavrix-server reads zavrix-feed's demo flight at
50 Hz (--interval 20 on both), and 10 stream clients follow the fields a gauge panel shows,
first with every change, then with typical gauge deadbands. Prints messages and bytes per
client per second and the server's CPU for both (run from the repository root, with the
build in ./build, or give --build). Every process it starts is ended on the way out."""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

from run_web_bench import cpu_seconds

FIELDS = "KIAS,Mach,Alpha,Pitch,Roll,CurrentHeading,ShipDown,ShipDownRate,RPM,FTIT,GS,FuelFlow"
# What a needle or a tape on a panel can show: about 0.1 degree of attitude, half a degree of
# heading, a knot, 5 ft, half a percent of RPM, 5 degrees C of FTIT (in hundreds), 50 lb/h.
DEADBANDS = ("KIAS:1,Mach:0.005,Alpha:0.2,Pitch:0.002,Roll:0.002,CurrentHeading:0.5,"
             "ShipDown:5,ShipDownRate:2,RPM:0.5,FTIT:0.05,GS:0.05,FuelFlow:50")


def wait_for_line(process, pattern, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        match = re.search(pattern, line)
        if match:
            return match
    raise RuntimeError("no line matching %r" % pattern)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    name = "/zavrix-deadband-bench-%d" % os.getpid()
    started = []
    try:
        feed = subprocess.Popen([os.path.join(args.build, "tools/feed/zavrix-feed"), "--demo",
                                 "--interval", "20", "--shm-name", name])
        started.append(feed)
        server = subprocess.Popen(
            [os.path.join(args.build, "src/app/zavrix-server"), "--headless", "--no-config",
             "--shm-name", name, "--interval", "20", "--web", "127.0.0.1:0"],
            stdout=subprocess.PIPE, text=True, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        started.append(server)
        port = wait_for_line(server, r"web: http://[^:]+:(\d+)").group(1)
        for label, query in (("every change", "fields=" + FIELDS),
                             ("gauge deadbands", "fields=%s&deadband=%s" % (FIELDS, DEADBANDS))):
            cpu_start = cpu_seconds(server.pid)
            wall_start = time.monotonic()
            result = subprocess.run(
                [os.path.join(args.build, "bench/web/bench_web_load"), "clients", "--port", port,
                 "--count", "10", "--seconds", str(args.seconds), "--query", query],
                capture_output=True, text=True, check=True)
            cpu = 100.0 * (cpu_seconds(server.pid) - cpu_start) / (time.monotonic() - wall_start)
            print("%-16s %s; server CPU %.1f %%" % (label + ":", result.stdout.strip(), cpu))
    finally:
        for process in reversed(started):
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
