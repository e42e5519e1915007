#!/usr/bin/python3
"""Taps keys of the touch ICP (/icp) of a running zavrix-server in headless Chromium, for the
input tests under Wine that check what the simulator's stand-in gets.

    icp_press.py --url http://127.0.0.1:PORT/icp --token TOKEN --keys 1,ENTR,DCS_RTN

The page is given a token of the server's token file as pairing would leave it (in the
browser's localStorage), opened, and once its stream took the token each key is tapped in turn:
the taps go out on the one stream in that order. Prints "tapped KEY" after each, then
"icp: N keys tapped". Exits 77 when Chromium cannot be driven here, and ends its browser
whatever happened, SIGTERM included."""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "web"))
from browser_test import SKIP, Session, no_browser, required_options, wait_until  # noqa: E402


def main():
    options = required_options("--url", "--token", "--keys")
    # The test that started this one sends SIGTERM when it dies, maybe while the driver is still
    # starting the browser: in the session of our own the test gives us, the driver and the
    # browser are in our process group, which ends with us at once.
    def end(*_):
        if os.getpgrp() == os.getpid():
            os.killpg(os.getpid(), signal.SIGKILL)
        sys.exit(1)

    signal.signal(signal.SIGTERM, end)

    if no_browser(sys.stdout):
        return SKIP
    from selenium.webdriver.common.by import By

    with Session("zavrix-icp-press-") as session:
        driver = session.browser("390,844")
        driver.get(options.url)
        # zavrix.js keeps a paired page's token under its server's host and port.
        driver.execute_script("localStorage.setItem('zavrix.inputToken@' + location.host, "
                              "arguments[0])", options.token)
        driver.get(options.url)
        wait_until("the page ready", lambda: driver.execute_script(
            "return document.body.dataset.ready === '1'"), timeout=60)
        wait_until("input on", lambda: driver.execute_script(
            "return document.body.dataset.input") == "on", timeout=60)
        wait_until("the stream taking the token", lambda: driver.execute_script(
            "return window.zavrixConnection._writing"), timeout=60)
        keys = options.keys.split(",")
        for name in keys:
            key = driver.find_element(By.ID, "key-" + name)
            if "disabled" in key.get_attribute("class"):
                raise AssertionError("key %s is disabled: %s" % (name,
                                                                key.get_attribute("data-reason")))
            flashes = int(key.get_attribute("data-flashes"))
            key.click()
            wait_until("the tap on " + name,
                       lambda: int(key.get_attribute("data-flashes")) > flashes)
            print("tapped " + name, flush=True)
        refused = driver.find_element(By.ID, "inputBar").get_attribute("class")
        if "refused" in refused:
            raise AssertionError("refused: " + driver.find_element(By.ID, "inputBar").text)
        print("icp: %d keys tapped" % len(keys), flush=True)
        return 0


if __name__ == "__main__":
    sys.exit(main())
