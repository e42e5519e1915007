#!/usr/bin/python3
"""The touch keypad /icp in headless Chromium.

1. Against the web service with --web-input and a recording handler (test_web_input_server):
   the live DED shows; a key the key file does not bind is disabled with the reason and a tap
   on it sends nothing; the page pairs with the code the server prints; a tap flashes the key
   at once and the handler records the key's callback; the token survives a reload. A key its
   icp.json (in the service's web root) makes hold is let go by the source that took it: a
   down sent by POST while the stream was closing is let go by POST once a new stream writes,
   and a down on a stream that has closed since (the service let go then) sends no up at all.
2. Against the real zavrix-server without --web-input: every key is disabled and the page says
   input is off.

Every process it starts is ended on the way out, whatever happened."""

import json
import os
import re
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import (SKIP, Lines, Session, no_browser, pair,  # noqa: E402
                          required_options, stop, wait_until)


def main():
    options = required_options("--input-server", "--server", "--screenshot")

    if no_browser():
        return SKIP
    from selenium.webdriver.common.by import By

    with Session("zavrix-icp-") as session:
        work, env = session.work, session.env
        # The default icp.json, but DCS_UP holds while touched.
        root = os.path.join(work, "root")
        os.mkdir(root)
        default_layout = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                                      "web", "dashboard", "icp.json")
        with open(default_layout, encoding="utf-8") as f:
            layout = json.load(f)
        layout["keys"]["DCS_UP"]["hold"] = True
        with open(os.path.join(root, "icp.json"), "w", encoding="utf-8") as f:
            json.dump(layout, f)
        server = session.run([options.input_server, os.path.join(work, "devices"), root], env)
        out = Lines(server)
        port = int(wait_until("the web line", lambda: out.matching(r"^web: (\d+)$"))[0].group(1))

        driver = session.browser("390,844")
        key = lambda name: driver.find_element(By.ID, "key-" + name)
        bar = lambda: driver.find_element(By.ID, "inputBar").text

        def open_page(url):
            driver.get(url)
            wait_until("the page ready", lambda: driver.execute_script(
                "return document.body.dataset.ready === '1'"))

        open_page("http://127.0.0.1:%d/icp" % port)
        wait_until("input on", lambda: driver.execute_script(
            "return document.body.dataset.input") == "on")
        wait_until("the live DED", lambda: "UHF 242.00" in driver.find_element(By.ID, "ded").text)

        # Not bound in the key file: disabled with the reason; a tap sends nothing.
        assert "disabled" in key("IFF").get_attribute("class")
        assert key("IFF").get_attribute("data-reason") == "SimICPIFF is not bound in the key file"
        assert "disabled" not in key("1").get_attribute("class")
        assert key("1").get_attribute("data-action") == "SimICPTILS"
        assert key("DCS_RTN").get_attribute("data-action") == "SimICPResetDED"

        # Not paired yet: the page offers pairing; the code comes from the server's output.
        pair(driver, out, bar)
        assert out.matching(r"^input: paired a page at 127\.0\.0\.1$")

        # A tap flashes the key at once and presses its callback.
        wait_until("the stream taking the token", lambda: driver.execute_script(
            "return window.zavrixConnection._writing"))
        key("1").click()
        # At once, before any answer; and over soon after.
        assert key("1").get_attribute("data-flashes") == "1"
        wait_until("the flash over", lambda: "flash" not in key("1").get_attribute("class"))
        pressed = wait_until("SimICPTILS pressed", lambda: out.matching(
            r"^input: (web:127\.0\.0\.1:\d+) SimICPTILS press$"))
        source = pressed[0].group(1)
        key("DCS_RTN").click()
        wait_until("SimICPResetDED pressed", lambda: out.matching(
            r"^input: web:127\.0\.0\.1:\d+ SimICPResetDED press$"))
        key("IFF").click()
        wait_until("the reason shown", lambda: bar() == "SimICPIFF is not bound in the key file")
        assert key("IFF").get_attribute("data-flashes") == "0"
        driver.save_screenshot(options.screenshot)

        # The token is kept: after a reload the page presses without pairing again.
        open_page("http://127.0.0.1:%d/icp" % port)
        wait_until("the released stream", lambda: out.matching(r"^released: " + re.escape(source)))
        wait_until("input on", lambda: driver.execute_script(
            "return document.body.dataset.input") == "on")
        assert not driver.find_element(By.ID, "pairForm").is_displayed()
        key("ENTR").click()
        wait_until("SimICPEnter pressed", lambda: out.matching(
            r"^input: web:127\.0\.0\.1(:\d+)? SimICPEnter press$"))
        pressed_lines = out.matching(r"^input: web:\S+ (\S+) press$")
        assert [m.group(1) for m in pressed_lines] == ["SimICPTILS", "SimICPResetDED",
                                                        "SimICPEnter"], pressed_lines

        # Holds: touched and let go by pointer events, the page's stream closed in between.
        def touch(name, event):
            driver.execute_script(
                "document.getElementById('key-' + arguments[0]).dispatchEvent("
                "new PointerEvent(arguments[1], {bubbles: true, cancelable: true}))", name, event)

        def close_stream():
            driver.execute_script("window.closedStream = window.zavrixConnection._socket;"
                                  "window.closedStream.close()")

        def new_stream_writing():
            wait_until("a new stream taking the token", lambda: driver.execute_script(
                "const z = window.zavrixConnection;"
                "return z._writing && z._socket !== null && z._socket !== window.closedStream"))

        ups = lambda: out.matching(r"^input: (\S+) SimICPDEDUP up( refused: .*)?$")
        wait_until("the stream taking the token", lambda: driver.execute_script(
            "return window.zavrixConnection._writing"))
        # The stream is closing as the key goes down: the down goes by POST.
        close_stream()
        touch("DCS_UP", "pointerdown")
        wait_until("SimICPDEDUP down by POST", lambda: out.matching(
            r"^input: web:127\.0\.0\.1 SimICPDEDUP down$"))
        new_stream_writing()
        touch("DCS_UP", "pointerup")
        up = wait_until("SimICPDEDUP up", ups)
        assert [(m.group(1), m.group(2)) for m in up] == [("web:127.0.0.1", None)], up

        # Down on the stream, which closes while the key is held: the service lets go then.
        touch("DCS_UP", "pointerdown")
        held = wait_until("SimICPDEDUP down on the stream", lambda: out.matching(
            r"^input: (web:127\.0\.0\.1:\d+) SimICPDEDUP down$"))[0].group(1)
        close_stream()
        wait_until("the hold let go", lambda: out.matching(r"^released: " + re.escape(held) + "$"))
        new_stream_writing()
        touch("DCS_UP", "pointerup")
        # A press on the new stream after it: an up sent on that stream would come before it.
        key("1").click()
        wait_until("SimICPTILS pressed on the new stream", lambda: [
            m for m in out.matching(r"^input: (web:127\.0\.0\.1:\d+) SimICPTILS press$")
            if m.group(1) != held and m.group(1) != source])
        assert len(ups()) == 1, ups()
        assert "not held" not in bar(), bar()
        assert "refused" not in key("DCS_UP").get_attribute("class")
        stop(server)

        # The real server without --web-input: the page says input is off.
        area = "/zavrix-icp-" + uuid.uuid4().hex[:12]
        real = session.run([options.server, "--headless", "--no-config", "--shm-name", area,
                            "--web", "127.0.0.1:0"], env)
        real_out = Lines(real)
        real_port = int(wait_until("the web line", lambda: real_out.matching(
            r"^web: http://[^\s]*:(\d+)/$"))[0].group(1))
        open_page("http://127.0.0.1:%d/icp" % real_port)
        wait_until("input off", lambda: driver.execute_script(
            "return document.body.dataset.input") == "off")
        wait_until("the reason", lambda: "--web-input" in bar())
        for name in ("1", "ENTR", "DCS_UP", "NEXT"):
            assert "disabled" in key(name).get_attribute("class"), name
            assert "--web-input" in key(name).get_attribute("data-reason"), name
        print("icp: paired, 3 presses recorded, IFF disabled, 2 holds let go by their source, "
              "input off without --web-input")
        return 0


if __name__ == "__main__":
    sys.exit(main())
