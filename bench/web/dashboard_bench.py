#!/usr/bin/python3
"""Browser main-thread time per update of the dashboard (run from the build tree's parent or
give --build): zavrix-feed's demo flight read by zavrix-server at --interval 20, i.e. up to 50
updates per second, the page in headless Chromium at 1920x1080 with every instrument in view.

The page sums, with performance.now(), the time spent reading each stream message (JSON.parse
and merging) and drawing what changed (instruments, displays, lamps, values table, plot
samples), once per animation frame; the figure is that sum per message received. It is taken
at full speed and with Chromium's CPU slowed 4x (DevTools CPU throttling), a tablet-class CPU.
DevTools' own metrics give the renderer main thread's whole time (TaskDuration: style, layout
and paint besides the script) for the same span.

Every process it starts is ended on the way out."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

from run_web_bench import stop


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=int, default=10)
    options = parser.parse_args()
    server_path = os.path.join(options.build, "src/app/zavrix-server")
    feed_path = os.path.join(options.build, "tools/feed/zavrix-feed")

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    work = tempfile.mkdtemp(prefix="zavrix-dashbench-")
    os.chmod(work, 0o700)
    area = "/zavrix-dashbench-" + uuid.uuid4().hex[:12]
    env = dict(os.environ, XDG_RUNTIME_DIR=work,
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + work + "/no-bus")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    feed = server = driver = None
    try:
        feed = subprocess.Popen([feed_path, "--demo", "--shm-name", area, "--interval", "10"],
                                stderr=subprocess.DEVNULL, start_new_session=True)
        server = subprocess.Popen([server_path, "--headless", "--no-config", "--shm-name", area,
                                   "--interval", "20", "--web", "127.0.0.1:0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                  text=True, start_new_session=True)
        port = None
        while port is None:
            line = server.stdout.readline()
            if not line:
                raise RuntimeError("the server printed no web line")
            if line.startswith("web: "):
                port = int(line.strip().rstrip("/").rsplit(":", 1)[1])

        browser = webdriver.ChromeOptions()
        browser.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + os.path.join(work, "profile"),
                     "--window-size=1920,1080", "--no-sandbox"):
            browser.add_argument(flag)
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=browser)
        driver.get("http://127.0.0.1:%d/" % port)
        time.sleep(3)

        driver.execute_cdp_cmd("Performance.enable", {})

        def task_seconds():
            metrics = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
            return {m["name"]: m["value"] for m in metrics}

        for rate in (1, 4):
            driver.execute_cdp_cmd("Emulation.setCPUThrottlingRate", {"rate": rate})
            time.sleep(1)
            before = driver.execute_script("return Object.assign({}, window.zavrixStats)")
            tasks_before = task_seconds()
            time.sleep(options.seconds)
            tasks_after = task_seconds()
            after = driver.execute_script("return Object.assign({}, window.zavrixStats)")
            messages = after["messages"] - before["messages"]
            paints = after["paints"] - before["paints"]
            parse_ms = after["parseMs"] - before["parseMs"]
            paint_ms = after["paintMs"] - before["paintMs"]
            frames = after["frames"] - before["frames"]
            print("CPU %dx slower: %d updates in %d s (%.1f/s), %d frames drew them; main thread "
                  "%.2f ms per update (reading %.2f + drawing %.2f), %.2f ms per frame drawn" % (
                      rate, messages, options.seconds, messages / options.seconds, paints,
                      (parse_ms + paint_ms) / max(1, messages), parse_ms / max(1, messages),
                      paint_ms / max(1, messages), paint_ms / max(1, paints)))
            print("  %d animation frames, longest gap %.0f ms" % (frames, after["longestFrameGapMs"]))
            # Everything the renderer's main thread did, style, layout and paint included.
            delta = {k: (tasks_after[k] - tasks_before[k]) * 1000 / max(1, messages)
                     for k in ("TaskDuration", "ScriptDuration", "LayoutDuration",
                               "RecalcStyleDuration")}
            print("  whole main thread (DevTools metrics): %.2f ms per update (script %.2f, "
                  "style %.2f, layout %.2f)" % (delta["TaskDuration"], delta["ScriptDuration"],
                                                delta["RecalcStyleDuration"],
                                                delta["LayoutDuration"]))
        return 0
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:
                pass
        stop(server)
        stop(feed)
        subprocess.run([feed_path, "--remove", "--shm-name", area],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
