#!/usr/bin/python3
"""Replays from the recordings page in a real browser: a real zavrix-server with --web-replay
records what zavrix-feed writes, and headless Chromium, paired with the code the server prints,
starts a replay of that flight from the page into a test area: the area holds the recorded
values and the page says the replay runs; the Stop button ends it and the area goes. Before
that, an area no feed writes (a simulator's) is refused with the reason on the page.

Every process it starts is ended on the way out, whatever happened."""

import os
import struct
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import (SKIP, Lines, Session, fly, get_json, no_browser, pair,  # noqa: E402
                          required_options, single, wait_until, web_port)


def kias_offset(feed):
    """Where KIAS sits in the OF record, as zavrix-feed --fields says."""
    table = subprocess.run([feed, "--fields"], capture_output=True, text=True, check=True).stdout
    for line in table.splitlines():
        parts = line.split()
        if parts and parts[0] == "KIAS":
            return int(parts[2])
    raise RuntimeError("no KIAS in zavrix-feed --fields")


def area_kias(name, offset):
    """KIAS in the area now; None while there is no area (shm_open's names live in /dev/shm)."""
    try:
        with open("/dev/shm/" + name, "rb") as area:
            area.seek(offset)
            word = area.read(4)
    except FileNotFoundError:
        return None
    return struct.unpack("<f", word)[0] if len(word) == 4 else None


def main():
    options = required_options("--server", "--feed", "--screenshot")

    if no_browser():
        return SKIP
    from selenium.webdriver.common.by import By

    tag = uuid.uuid4().hex[:12]
    source = "/zavrix-replay-source-" + tag
    target = "zavrix-replay-target-" + tag
    live = "zavrix-replay-live-" + tag
    offset = kias_offset(options.feed)

    def remove_areas():
        for leftover in (source, "/" + target, "/" + live):
            try:
                os.unlink("/dev/shm" + leftover)
            except FileNotFoundError:
                pass

    with Session("zavrix-replay-", ZAVRIX_FEED=options.feed) as session:
        session.on_close(remove_areas)
        folder = os.path.join(session.work, "flights")
        server = session.run([options.server, "--headless", "--no-config", "--shm-name", source,
                              "--interval", "20", "--web", "127.0.0.1:0", "--record", folder,
                              "--web-input", "--web-replay"], session.env)
        port = web_port(server)
        out = Lines(server)
        base = "http://127.0.0.1:%d/" % port
        # The flight to replay: 111.5, then 222.25.
        fly(session, options.feed, source, base, [{"KIAS": 111.5}, {"KIAS": 222.25}])
        name = wait_until("the recording listed", lambda: [
            e["name"] for e in get_json(base + "api/recordings")["recordings"]
            if not e["pending"] and e["ticks"] > 2])[0]

        driver = session.browser("1024,900")
        driver.get(base + "recordings")
        replay_button = lambda: driver.find_element(
            By.CSS_SELECTOR, "#recordings tbody tr[data-name='%s'] button.replay" % name)
        line = lambda: driver.find_element(By.ID, "replayState").text
        replay = lambda: driver.execute_script("return window.zavrixRecordings.replay")
        wait_until("the flight's replay button", replay_button)
        wait_until("replaying on", lambda: (replay() or {}).get("enabled"))
        assert line() == "No replay is running.", line()

        # Not paired yet: the page offers pairing; the code comes from the server's output.
        pair(driver, out, line)

        def into(area):
            box = driver.find_element(By.ID, "replayArea")
            box.clear()
            box.send_keys(area)

        # A simulator's area: there, and no feed writes it. Refused, and left as it was.
        with open("/dev/shm/" + live, "wb") as area:
            area.write(struct.pack("<f", 42.0) * 600)
        try:
            into(live)
            replay_button().click()
            refused = wait_until("the refusal", lambda: "is a live simulator's area" in line()
                                 and line())
            assert live in refused, refused
            assert area_kias(live, offset) == 42.0
            assert replay()["state"] == "idle", replay()
        finally:
            os.unlink("/dev/shm/" + live)

        into(target)
        driver.find_element(By.ID, "replayLoop").click()
        replay_button().click()
        wait_until("the replay running", lambda: (replay() or {}).get("state") == "running")
        # The area holds the flight's values, the first and then the last.
        wait_until("the first value replayed", lambda: area_kias(target, offset) == single(111.5))
        wait_until("the last value replayed", lambda: area_kias(target, offset) == single(222.25))
        text = wait_until("the state on the page",
                          lambda: line().startswith("Replaying") and line())
        assert text.startswith("Replaying %s into %s, looping:" % (name, target)), text
        assert replay_button().get_attribute("disabled") is not None
        driver.save_screenshot(options.screenshot)

        driver.find_element(By.ID, "replayStop").click()
        wait_until("the replay stopped", lambda: (replay() or {}).get("state") == "stopped")
        wait_until("the page says so", lambda: line().startswith("Stopped the replay of " + name))
        assert area_kias(target, offset) is None, "the area is still there"
        assert replay_button().get_attribute("disabled") is None
        print("the page paired, was refused a simulator's area, replayed %s into %s and stopped"
              % (name, target))
        return 0


if __name__ == "__main__":
    sys.exit(main())
