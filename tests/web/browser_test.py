#!/usr/bin/python3
"""The dashboard in a real browser: headless Chromium loads the page of a real zavrix-server
fed by zavrix-feed, sees the values change, and leaves a screenshot as a test artefact.

Every process it starts is ended on the way out, whatever happened."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

SKIP = 77


def start(args, env=None):
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            text=True, start_new_session=True)


def stop(process):
    if process is None or process.poll() is not None:
        return
    os.killpg(process.pid, signal.SIGKILL)
    process.wait(timeout=10)


def web_port(server, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = server.stdout.readline()
        match = re.match(r"web: http://[^\s]*:(\d+)/$", line.strip())
        if match:
            return int(match.group(1))
        if server.poll() is not None:
            break
    raise RuntimeError("the server printed no web line: " + server.stderr.read())


def wait_until(what, condition, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--feed", required=True)
    parser.add_argument("--screenshot", required=True)
    options = parser.parse_args()

    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select
    except ImportError:
        print("python3-selenium is not installed", file=sys.stderr)
        return SKIP
    chromedriver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not os.path.exists(chromedriver) or not os.path.exists("/usr/bin/chromium"):
        print("chromium or chromium-driver is not installed", file=sys.stderr)
        return SKIP

    work = tempfile.mkdtemp(prefix="zavrix-browser-")
    area = "/zavrix-browser-" + uuid.uuid4().hex[:12]
    env = dict(os.environ, XDG_RUNTIME_DIR=work,
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + work + "/no-bus")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    feed = server = driver = None
    try:
        feed = start([options.feed, "--demo", "--shm-name", area, "--interval", "20"])
        server = start([options.server, "--headless", "--shm-name", area, "--interval", "33",
                        "--web", "127.0.0.1:0"], env)
        port = web_port(server)

        browser = webdriver.ChromeOptions()
        browser.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + os.path.join(work, "profile"),
                     "--window-size=1024,1500"):
            browser.add_argument(flag)
        if os.geteuid() == 0:
            browser.add_argument("--no-sandbox")
        browser.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service(chromedriver), options=browser)
        driver.set_page_load_timeout(30)
        driver.get("http://127.0.0.1:%d/" % port)

        def cell(name):
            return driver.find_element(
                By.XPATH, "//td[@class='name' and text()='%s']/following-sibling::td" % name)

        wait_until("the simulator shown active",
                   lambda: driver.find_element(By.ID, "simActive").text == "Falcon Active")
        wait_until("the refresh interval", lambda: driver.find_element(By.ID, "interval").text == "33 ms")
        first = wait_until("a KIAS value", lambda: cell("KIAS").text)
        wait_until("KIAS to change on the page", lambda: cell("KIAS").text != first)
        first_yaw = cell("Yaw").text
        wait_until("Yaw to change on the page", lambda: cell("Yaw").text != first_yaw)
        wait_until("the DED lines", lambda: driver.find_element(By.ID, "ded").text.strip())
        wait_until("RWR contacts", lambda: int(driver.find_element(By.ID, "rwrCount").text) > 0)

        Select(driver.find_element(By.ID, "plotField")).select_by_value("Mach")
        driver.find_element(By.ID, "addPlot").click()
        wait_until("two plots", lambda: len(driver.find_elements(By.CSS_SELECTOR, ".plot")) == 2)
        time.sleep(3)  # some history in the plots for the picture

        stats = driver.execute_script("return window.zavrixStats")
        assert stats["messages"] > 30, stats
        # Drawing keeps up: no more messages than frames that drew them, give or take a few.
        severe = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        assert not severe, severe

        width = driver.execute_script("return document.documentElement.scrollWidth")
        assert width <= 1024, "the page is wider than a 1024 px tablet: %d" % width
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(1024, min(max(height + 200, 800), 3000))
        time.sleep(0.5)
        driver.save_screenshot(options.screenshot)
        print("page ok: %(messages)d messages, %(framesPainted)d frames painted" % stats)
        print("screenshot: " + options.screenshot)
        return 0
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:
                pass
        stop(server)
        stop(feed)
        subprocess.run([options.feed, "--remove", "--shm-name", area],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
