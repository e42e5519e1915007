#!/usr/bin/python3
"""The recordings page in a real browser: a real zavrix-server records what zavrix-feed writes
into its --record folder, and headless Chromium lists that flight on /recordings and plots a
field chosen in the picker over the whole flight: every tick's value, the first and the last as
they were written.

Every process it starts is ended on the way out, whatever happened."""

import os
import sys
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import (SKIP, Session, fly, get_json, no_browser,  # noqa: E402
                          required_options, single, wait_until, web_port)


def main():
    options = required_options("--server", "--feed", "--screenshot")

    if no_browser():
        return SKIP
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    area = "/zavrix-recordings-" + uuid.uuid4().hex[:12]
    with Session("zavrix-recordings-") as session:
        folder = os.path.join(session.work, "flights")
        server = session.run([options.server, "--headless", "--no-config", "--shm-name", area,
                              "--interval", "20", "--web", "127.0.0.1:0", "--record", folder],
                             session.env)
        port = web_port(server)
        base = "http://127.0.0.1:%d/" % port
        # The flight: the first value, then the last; the simulator quits, and the recording is
        # closed, whole.
        fly(session, options.feed, area, base,
            [{"KIAS": 111.5, "VersionNum": 1}, {"KIAS": 222.25, "VersionNum": 2}])
        names = wait_until("the recording listed", lambda: [
            e["name"] for e in get_json(base + "api/recordings")["recordings"]])
        assert len(names) == 1, names
        name = names[0]
        last = wait_until("the recording's last value written", lambda: (
            lambda a: a["KIAS"] and a["KIAS"][-1] == 222.25 and a)(
                get_json(base + "api/recordings/" + urllib.parse.quote(name) +
                         "?fields=KIAS&points=5000")))
        entry = get_json(base + "api/recordings")["recordings"][0]
        ticks = entry["ticks"]
        assert ticks == last["points"] and ticks > 2, (entry, last["points"])

        driver = session.browser("1024,768")
        driver.get(base + "recordings")

        row = wait_until("the flight in the list", lambda: driver.find_element(
            By.CSS_SELECTOR, "#recordings tbody tr[data-name='%s']" % name))
        cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
        assert cells[0] == name and cells[3] == "OF" and cells[4] == str(ticks), cells
        assert cells[6] == "none", cells
        row.click()

        def plotted(field):
            return driver.execute_script(
                "const p = window.zavrixRecordings.plot;"
                "if (!p || p.field !== arguments[0] || !p.chart.data) return null;"
                "return [p.chart.data[0].length, p.chart.data[1][0],"
                " p.chart.data[1][p.chart.data[1].length - 1], p.answer.points];", field)

        count, first, final, points = wait_until("the KIAS plot", lambda: plotted("KIAS"))
        assert count == ticks == points, (count, ticks, points)
        assert (first, final) == (single(111.5), single(222.25)), (first, final)

        # Another field, chosen in the picker.
        Select(driver.find_element(By.ID, "recField")).select_by_value("VersionNum")
        count, first, final, _ = wait_until("the VersionNum plot",
                                            lambda: plotted("VersionNum"))
        assert (count, first, final) == (ticks, 1, 2), (count, first, final)
        facts = driver.find_element(By.ID, "recFacts").text
        assert "first 1" in facts and "last 2" in facts, facts
        driver.save_screenshot(options.screenshot)
        print("the page plotted %d ticks of %s" % (count, name))
        return 0


if __name__ == "__main__":
    sys.exit(main())
