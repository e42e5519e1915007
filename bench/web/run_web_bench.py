#!/usr/bin/python3
"""Figures of the web service (run from the build tree's parent or give --build):

1. server CPU at 30 ticks/s, every value changing, with 0 and with 50 stream clients
   (all fields), measured from /proc over 10 s;
2. tick -> browser onmessage latency: the bench server stamps each tick with the wall clock,
   headless Chromium compares it with its own clock on arrival (median, 90th percentile);
3. the dashboard at 30 updates/s: messages received vs animation frames that drew them.

Every process it starts is ended on the way out."""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def cpu_percent(pid, seconds):
    start = cpu_seconds(pid)
    time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - start) / seconds


def stop(process):
    if process is not None and process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=int, default=10)
    options = parser.parse_args()
    load = os.path.join(options.build, "bench/web/bench_web_load")

    work = tempfile.mkdtemp(prefix="zavrix-webbench-")
    server = clients = driver = None
    try:
        server = subprocess.Popen([load, "serve", "--hz", "30"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, start_new_session=True)
        port = int(server.stdout.readline().split()[1])
        time.sleep(1)
        idle = cpu_percent(server.pid, options.seconds)
        clients = subprocess.Popen([load, "clients", "--port", str(port), "--count", "50",
                                    "--seconds", str(options.seconds + 2)],
                                   stdout=subprocess.PIPE, text=True, start_new_session=True)
        time.sleep(2)
        loaded = cpu_percent(server.pid, options.seconds)
        client_line = clients.communicate(timeout=60)[0].strip()
        print("server CPU at 30 ticks/s, all values changing: %.2f %% of a core without "
              "clients, %.2f %% with 50 stream clients (all fields)" % (idle, loaded))
        print("  " + client_line)

        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        browser = webdriver.ChromeOptions()
        browser.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + os.path.join(work, "profile"),
                     "--window-size=1024,1400", "--no-sandbox"):
            browser.add_argument(flag)
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=browser)
        driver.set_script_timeout(120)
        driver.get("http://127.0.0.1:%d/" % port)
        time.sleep(2)

        latencies = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const samples = [];
            const ws = new WebSocket("ws://" + location.host + "/api/stream?fields=VersionNum");
            let first = true;
            ws.onmessage = (event) => {
              const nowUs = Math.round((performance.timeOrigin + performance.now()) * 1000);
              const stamp = JSON.parse(event.data).VersionNum;
              if (first) { first = false; return; }   // the whole selection, not a tick
              const modulus = 2 ** 31;
              samples.push((((nowUs % modulus) - stamp) % modulus + modulus) % modulus / 1000);
              if (samples.length >= 300) { ws.close(); done(samples); }
            };""")
        latencies.sort()
        print("tick -> browser onmessage (300 ticks, the page open beside): median %.2f ms, "
              "90th percentile %.2f ms, max %.2f ms" % (
                  statistics.median(latencies), latencies[int(len(latencies) * 0.9)],
                  latencies[-1]))

        before = driver.execute_script("return Object.assign({}, window.zavrixStats)")
        time.sleep(options.seconds)
        after = driver.execute_script("return Object.assign({}, window.zavrixStats)")
        messages = after["messages"] - before["messages"]
        painted = after["framesPainted"] - before["framesPainted"]
        frames = after["frames"] - before["frames"]
        print("dashboard at 30 updates/s over %d s: %d messages, %d frames (%d drew new "
              "values), longest frame gap %.0f ms" % (options.seconds, messages, frames,
                                                     painted, after["longestFrameGapMs"]))
        return 0
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:
                pass
        stop(clients)
        stop(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
