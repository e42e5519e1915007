#!/usr/bin/python3
"""The dashboard in a real browser: headless Chromium loads the pages of a real zavrix-server
fed by zavrix-feed, and reads back what they show.

1. A demo flight: values change on the page; at 390x844, 1024x768 and 1920x1080 nothing
   scrolls sideways, the texts of the values tables, the contact table and the gauges stay in
   their cells and cards, and the icon loads; each full-screen page (/ded /pfl /rwr /adi /hsi)
   fills the screen; a plot opened late starts with the server's history; every field the
   page's modules name is one /api/fields lists. Screenshots are left in the build folder.
2. Records written from a values file: the attitude indicator's horizon (found from its pixels)
   and the HSI's numbers match the record; units are applied and remembered; the documented
   custom page works from the server's --web-root, and so do the lamps and RWR code names,
   which survive an export/import round trip and stay text whatever they hold; the banner says why values are not live: no
   simulator yet, the simulator held (frozen), the server held (silent), the area removed,
   the server stopped; the banner leaves the full-screen HSI's heading in view.
3. Exact values (BMS2, two engines): the line under an instrument and the values table show
   a long and a single as the JSON wrote them, whole; the engine card's type stays readable;
   a plot's axis has room for a long's labels.

Every process it starts is ended on the way out, whatever happened."""

import argparse
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
VIEWPORTS = [(390, 844), (1024, 768), (1920, 1080)]
PAGES = ["ded", "pfl", "rwr", "adi", "hsi"]


def start(args, env=None):
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            text=True, start_new_session=True)


def stop(process, sig=signal.SIGKILL):
    if process is None or process.poll() is not None:
        return
    os.killpg(process.pid, sig)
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


class Lines:
    """What a process prints, read as it comes."""

    def __init__(self, process):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(process.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def matching(self, pattern):
        with self.lock:
            return [m for m in (re.match(pattern, line) for line in self.lines) if m]


def required_options(*names):
    """The test's command line: each of names given once, with its value."""
    parser = argparse.ArgumentParser()
    for name in names:
        parser.add_argument(name, required=True)
    return parser.parse_args()


def write_whole(path, text):
    """Writes path under another name first: zavrix-feed rereads a values file while it runs
    and must never see half of one."""
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return json.loads(reply.read())


def browser_missing():
    """Why headless Chromium cannot be driven here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    if not os.path.exists(CHROMEDRIVER) or not os.path.exists(CHROMIUM):
        return "chromium or chromium-driver is not installed"
    return None


def headless_chromium(profile, window_size, log_browser=False):
    """Chromium without a display, a profile of its own and nothing reaching the network; as
    root without its sandbox, which refuses to start as root."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    browser = webdriver.ChromeOptions()
    browser.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--hide-scrollbars", "--user-data-dir=" + profile,
                 "--window-size=" + window_size):
        browser.add_argument(flag)
    if os.geteuid() == 0:
        browser.add_argument("--no-sandbox")
    if log_browser:
        browser.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=browser)
    driver.set_page_load_timeout(30)
    return driver


def no_browser(stream=sys.stderr):
    """True, once it said why, when headless Chromium cannot be driven here."""
    missing = browser_missing()
    if missing:
        print(missing, file=stream, flush=True)
    return missing is not None


class Session:
    """A test's folder, which is the runtime and state folder of the programs it starts (their
    single-instance locks, input tokens), their environment (no display, no session bus), and
    what it starts: on the way out, whatever happened, the browser and every process end, then
    what on_close was given runs and the folder goes."""

    def __init__(self, prefix, **env):
        self.work = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.work, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.work,
                        XDG_STATE_HOME=os.path.join(self.work, "state"),
                        DBUS_SESSION_BUS_ADDRESS="unix:path=" + self.work + "/no-bus", **env)
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.driver = None
        self._processes = []
        self._cleanups = []

    def __enter__(self):
        return self

    def run(self, args, env=None):
        """Starts a program (in the caller's environment unless env is given) that ends with
        the session."""
        process = start(args, env)
        self._processes.append(process)
        return process

    def browser(self, window_size, log_browser=False):
        self.driver = headless_chromium(os.path.join(self.work, "profile"), window_size,
                                        log_browser)
        return self.driver

    def on_close(self, cleanup):
        self._cleanups.append(cleanup)

    def __exit__(self, *_):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:  # the browser may be gone already; the rest must still end
                pass
        for process in reversed(self._processes):
            stop(process)
        for cleanup in self._cleanups:
            cleanup()
        shutil.rmtree(self.work, ignore_errors=True)
        return False


def wait_until(what, condition, timeout=20):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            value = condition()
        except Exception as error:  # the page may be between loads
            value, last = None, error
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for %s (%s)" % (what, last))


def pair(driver, out, said):
    """Pairs a page that offers it with the code the server printed (out, its Lines) for
    127.0.0.1; said() is the page's line that then says "Paired"."""
    from selenium.webdriver.common.by import By
    assert driver.find_element(By.ID, "pairForm").is_displayed()
    driver.find_element(By.ID, "pairAsk").click()
    code = wait_until("the pairing code", lambda: out.matching(
        r"^input: pairing code (\d{6}) for 127\.0\.0\.1$"))[0].group(1)
    wait_until("the code box", lambda: driver.find_element(By.ID, "pairCode").is_displayed())
    driver.find_element(By.ID, "pairCode").send_keys(code)
    driver.find_element(By.ID, "pairSend").click()
    wait_until("paired", lambda: said() == "Paired")
    assert not driver.find_element(By.ID, "pairForm").is_displayed()


def fly(session, feed, area, base, steps):
    """A flight the server at base sees whole: zavrix-feed writes each of steps (the fields of a
    values file, KIAS among them) into area in turn, each read by the server before the next,
    then quits as a simulator does, which closes the server's recording of it."""
    values_file = os.path.join(session.work, "values.txt")
    process = None
    for fields in steps:
        write_whole(values_file, "".join("%s=%r\n" % field for field in fields.items()))
        if process is None:
            process = session.run([feed, "--values", values_file, "--shm-name", area,
                                   "--interval", "20"])
        wait_until("KIAS %r read" % fields["KIAS"],
                   lambda: get_json(base + "api/flightdata").get("KIAS") == fields["KIAS"])
    stop(process, signal.SIGTERM)


# What of the overview's layout does not hold: texts outside their cells (values, units, the
# contact table's cells), cells outside their cards or over their neighbours, gauges whose
# labels do not fit, RWR labels too small to read.
LAYOUT_JS = r"""
const problems = [];
const inside = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 &&
  inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
const textRect = (element) => {
  const range = document.createRange();
  range.selectNodeContents(element);
  return range.getBoundingClientRect();
};
const name = (cell) => cell.closest("tr").cells[0].textContent + "/" + cell.cellIndex;
for (const cell of document.querySelectorAll("#groups td.value, #groups td.unit")) {
  if (!cell.textContent) continue;
  const box = cell.getBoundingClientRect();
  if (!inside(textRect(cell), box) || cell.scrollWidth > cell.clientWidth)
    problems.push("text out of its cell: " + name(cell) + " " + cell.textContent);
  if (!inside(box, cell.closest(".group").getBoundingClientRect()))
    problems.push("cell out of its card: " + name(cell));
}
const table = document.getElementById("rwrTable");
const scroller = table.parentElement;
for (const row of table.rows) {
  let right = -Infinity;
  for (const cell of row.cells) {
    const box = cell.getBoundingClientRect();
    if (cell.textContent && !inside(textRect(cell), box)) problems.push("contact cell text out of its cell: " + cell.textContent);
    if (box.left < right - 0.5) problems.push("contact cells overlap: " + cell.textContent);
    right = box.right;
  }
}
if (table.scrollWidth > scroller.clientWidth && getComputedStyle(scroller).overflowX !== "auto")
  problems.push("the contact table is wider than its box, which does not scroll");
for (const gauge of ["aoaG", "engine", "fuel", "gear", "trim", "countermeasures"]) {
  const drawn = window.zavrixDrawn[gauge];
  if (!drawn.fits || !(drawn.fontPx >= 9)) problems.push(gauge + " labels do not fit: " + JSON.stringify(drawn));
}
if (!(window.zavrixDrawn.rwr.fontPx >= 14)) problems.push("RWR labels at " + window.zavrixDrawn.rwr.fontPx + " px");
return problems;
"""


# The names the page's modules give fields that /api/fields does not list for any model.
FIELD_NAMES_JS = r"""
const done = arguments[0];
Promise.all([import("/fields.js"), import("/units.js"), import("/instrument-drawings.js"),
             fetch("/api/fields").then((reply) => reply.json())])
  .then(([F, U, I, byModel]) => {
    const known = new Set(Object.values(byModel).flat().map((f) => f.name));
    const named = [...F.GROUPS.flatMap(([, names]) => names), ...F.BIT_FIELDS, ...F.RWR_ARRAYS,
      ...F.TEXTS, ...Object.keys(F.PLOT_DEADBANDS), ...Object.keys(U.FIELD_UNITS),
      ...Object.values(I.FIELDS).flat()];
    done([...new Set(named)].filter((name) => !known.has(name)));
  })
  .catch((error) => done(["not checked: " + error]));
"""


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return reply.status, reply.headers.get("Content-Type"), reply.read()


def single(value):
    """The float32 a written decimal becomes, as the page sees it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


# Scans columns of the attitude canvas for the sky/ground boundary. Sky and ground are flat
# colours; white lines, the yellow symbol, the magenta ILS bars and blended edge pixels are
# neither and are skipped.
HORIZON_JS = """
const canvas = document.getElementById("adi");
const w = canvas.width, h = canvas.height;
const data = canvas.getContext("2d").getImageData(0, 0, w, h).data;
const kind = (x, y) => {
  const i = (y * w + x) * 4, r = data[i], g = data[i + 1], b = data[i + 2];
  if (b > r + 60 && b > 150) return "sky";
  if (r > b + 50 && r > 100 && g < 150) return "ground";
  return null;
};
return [0.2, 0.8].map((f) => {
  const x = Math.round(w * f);
  let top = null;
  for (let y = 0; y < h; y++) {
    const k = kind(x, y);
    if (k === null) continue;
    if (top === null) { top = k; continue; }
    if (k !== top) return [x, y, top, w, h];
  }
  return [x, null, top, w, h];
});
"""


def check_horizon(driver, case, pitch_deg, roll_deg):
    columns = driver.execute_script(HORIZON_JS)
    drawn = driver.execute_script("return window.zavrixDrawn.adi")
    ratio = driver.execute_script("return window.devicePixelRatio || 1")
    (xl, yl, top, w, h), (xr, yr, _, _, _) = columns
    assert None not in (yl, yr), (case, columns)
    angle = math.degrees(math.atan2(yl - yr, xr - xl))
    sky_above = top == "sky"
    inverted = abs(roll_deg) > 90
    # Upside down the horizon's tilt reads the other way round on screen.
    expected_angle = roll_deg if not inverted else (roll_deg - math.copysign(180, roll_deg))
    assert abs(angle - expected_angle) < 1.5, (case, "horizon at %.2f deg" % angle, columns)
    assert sky_above == (not inverted), (case, top)
    # The horizon moves down the screen by the pitch: where it crosses the centre line (half
    # way between two columns placed alike either side of it, clear of the symbol and bars).
    if abs(roll_deg) < 1:
        expected_y = h / 2 + pitch_deg * drawn["pxPerDeg"] * ratio
        assert abs((yl + yr) / 2 - expected_y) <= 2, (case, yl, yr, expected_y)
    assert abs(drawn["rollDeg"] - roll_deg) < 0.01, (case, drawn)
    assert abs(drawn["pitchDeg"] - pitch_deg) < 0.01, (case, drawn)
    return angle


def main():
    options = required_options("--server", "--feed", "--screenshot")
    shots = os.path.dirname(os.path.abspath(options.screenshot))

    if no_browser():
        return SKIP
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    demo_area = "/zavrix-browser-" + uuid.uuid4().hex[:12]
    values_area = "/zavrix-browser-" + uuid.uuid4().hex[:12]
    exact_area = "/zavrix-browser-" + uuid.uuid4().hex[:12]

    def remove_areas():
        for area in (demo_area, values_area, exact_area):
            subprocess.run([options.feed, "--remove", "--shm-name", area],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    with Session("zavrix-browser-") as session:
        session.on_close(remove_areas)
        work, env, run = session.work, session.env, session.run
        run([options.feed, "--demo", "--shm-name", demo_area, "--interval", "20"])
        server = run([options.server, "--headless", "--no-config", "--shm-name", demo_area,
                      "--interval", "33", "--web", "127.0.0.1:0"], env)
        port = web_port(server)

        driver = session.browser("1024,768", log_browser=True)

        def viewport(width, height):
            # The window's outer size is larger than the page's: size the page itself.
            outer = [width, height]
            for _ in range(5):
                driver.set_window_size(*outer)
                time.sleep(0.1)
                inner = driver.execute_script("return [innerWidth, innerHeight]")
                if inner == [width, height]:
                    return
                outer = [outer[0] + width - inner[0], outer[1] + height - inner[1]]
            raise AssertionError("the page cannot be made %dx%d: %s" % (width, height, inner))

        def cell(name, kind="following-sibling::td[1]"):
            return driver.find_element(
                By.XPATH, "//td[@class='name' and text()='%s']/%s" % (name, kind))

        def no_sideways_scroll(what):
            widths = driver.execute_script(
                "return [document.documentElement.scrollWidth, innerWidth]")
            assert widths[0] <= widths[1], "%s scrolls sideways: %s" % (what, widths)

        # ---- 1. the demo flight ------------------------------------------------------------
        driver.get("http://127.0.0.1:%d/" % port)
        wait_until("the simulator shown active",
                   lambda: driver.find_element(By.ID, "simActive").text == "Falcon Active")
        wait_until("the refresh interval", lambda: driver.find_element(By.ID, "interval").text == "33 ms")
        first = wait_until("a KIAS value", lambda: cell("KIAS").text)
        wait_until("KIAS to change on the page", lambda: cell("KIAS").text != first)
        first_yaw = cell("Yaw").text
        wait_until("Yaw to change on the page", lambda: cell("Yaw").text != first_yaw)
        wait_until("the DED lines", lambda: driver.find_element(By.ID, "ded").text.strip())
        wait_until("RWR contacts", lambda: int(driver.find_element(By.ID, "rwrCount").text) > 0)
        wait_until("the instruments drawn", lambda: driver.execute_script(
            "const d = window.zavrixDrawn; return d.adi && d.hsi && d.speed && d.altitude && "
            "d.aoaG && d.engine && d.fuel && d.gear && d.trim && d.countermeasures"))
        assert driver.find_element(By.ID, "banner").get_attribute("hidden") is not None
        # Every field the page's tables and instruments name is a field of some layout.
        unknown = driver.execute_async_script(FIELD_NAMES_JS)
        assert unknown == [], "the page names fields no layout has: %s" % unknown
        # The icon the pages link, and the one browsers ask for by name.
        icon = driver.execute_script("return document.querySelector('link[rel=icon]').href")
        for url, kind in ((icon, "image/svg+xml"), ("http://127.0.0.1:%d/favicon.ico" % port,
                                                    "image/x-icon")):
            status, content_type, body = fetch(url)
            assert status == 200 and content_type == kind and body, (url, status, content_type)

        # The QR button shows the page's own address (the server listens on the loopback
        # alone here) as a code a camera reads.
        wait_until("the QR button", lambda: driver.find_element(By.ID, "qrButton").is_displayed())
        driver.find_element(By.ID, "qrButton").click()
        wait_until("the QR dialog", lambda: driver.execute_script(
            "return document.getElementById('qrDialog').open"))
        page_url = "http://127.0.0.1:%d/" % port
        assert driver.find_element(By.ID, "qrUrl").text == page_url
        if shutil.which("zbarimg"):
            code = os.path.join(work, "qr.png")
            driver.find_element(By.ID, "qrCode").screenshot(code)
            read = subprocess.run(["zbarimg", "--quiet", "--raw", code], capture_output=True,
                                  text=True, timeout=30).stdout.strip()
            assert read == page_url, "the page's QR code reads %r" % read
        else:
            print("zbarimg is not installed: the page's QR code is not read back")
        driver.find_element(By.CSS_SELECTOR, "#qrDialog button").click()
        wait_until("the QR dialog closed", lambda: not driver.execute_script(
            "return document.getElementById('qrDialog').open"))

        Select(driver.find_element(By.ID, "plotField")).select_by_value("Mach")
        driver.find_element(By.ID, "addPlot").click()
        wait_until("two plots", lambda: len(driver.find_elements(By.CSS_SELECTOR, ".plot")) == 2)
        # The plots have a stream of their own with small deadbands; the displays take every
        # change on the main one.
        plot_stream = wait_until("the plots' stream", lambda: driver.execute_script(
            "const f = window.zavrixPlotFeed; return f && f._socket && f._socket.url"))
        assert "fields=KIAS,Mach" in plot_stream and "deadband=KIAS%3A0.05" in plot_stream, \
            plot_stream
        main_stream = driver.execute_script("return window.zavrixConnection._socket.url")
        assert "deadband" not in main_stream, main_stream
        time.sleep(2)
        stats = driver.execute_script("return Object.assign({}, window.zavrixStats)")
        assert stats["messages"] > 30, stats

        # A plot opened now shows the seconds before it from the server's history.
        driver.get("http://127.0.0.1:%d/" % port)
        reach = wait_until("the KIAS plot's history", lambda: driver.execute_script(
            "const p = window.zavrixPlots[0];"
            "return p && p.times.length > 10 && Date.now() / 1000 - p.times[0] > 4 && "
            "Date.now() / 1000 - p.times[0]"), timeout=5)
        print("a plot opened now reaches %.1f s back" % reach)

        for width, height in VIEWPORTS:
            viewport(width, height)
            driver.get("http://127.0.0.1:%d/" % port)
            wait_until("the page at %dx%d" % (width, height), lambda: cell("KIAS").text)
            # The editors open too: they must fit as well.
            driver.execute_script(
                "document.querySelectorAll('details').forEach((d) => { d.open = true; })")
            wait_until("the contacts and gauges at %dx%d" % (width, height), lambda: driver.execute_script(
                "const d = window.zavrixDrawn;"
                "return document.querySelectorAll('#rwrTable tr').length > 1 && d.rwr &&"
                " d.rwr.count > 0 && d.engine && d.fuel && document.getElementById('lampEditor')"
                ".childElementCount > 0"))
            no_sideways_scroll("/ at %dx%d" % (width, height))
            problems = driver.execute_script(LAYOUT_JS)
            assert not problems, (width, height, problems)
            driver.save_screenshot(os.path.join(shots, "dashboard-%dx%d.png" % (width, height)))
            for page in PAGES:
                driver.get("http://127.0.0.1:%d/%s" % (port, page))
                wait_until("/%s drawn" % page, lambda: driver.execute_script(
                    "const e = document.getElementById('%s');"
                    "return e && (e.tagName === 'CANVAS' ? window.zavrixDrawn['%s'] !== undefined"
                    " : e.textContent.trim().length > 0)" % (page, page)))
                no_sideways_scroll("/%s at %dx%d" % (page, width, height))
                rect = driver.execute_script("""
                    const e = document.getElementById(arguments[0]);
                    const box = e.getBoundingClientRect();
                    const range = document.createRange();
                    range.selectNodeContents(e);
                    const text = range.getBoundingClientRect();
                    return [box.left, box.top, box.width, box.height, text.width, text.height,
                            innerWidth, innerHeight];""", page)
                left, top, w, h, text_w, text_h, vw, vh = rect
                if page in ("ded", "pfl"):
                    # The characters span the width, or the height when the screen is wide.
                    assert text_w <= vw + 1, (page, rect)
                    assert text_w >= 0.9 * vw or text_h >= 0.85 * vh, (page, rect)
                else:
                    assert abs(left) < 1 and abs(top) < 1 and abs(w - vw) < 1 and \
                        abs(h - vh) < 1, (page, rect)
                driver.save_screenshot(os.path.join(
                    shots, "page-%s-%dx%d.png" % (page, width, height)))
        severe = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        assert not severe, severe

        # ---- 2. chosen records ------------------------------------------------------------
        root = os.path.join(work, "webroot")
        os.makedirs(root)
        with open(os.path.join(root, "lamps.json"), "w") as f:
            json.dump({"zavrixLamps": 1, "lamps": [
                {"field": "LightBits", "bit": 0, "name": "MASTER CAUTION", "colour": "#ffb000"},
                {"field": "LightBits", "bit": 9, "name": "TF FAIL", "colour": "#ff4040"},
                {"field": "HSIBits", "bit": 2, "name": "NAV FLAG", "colour": "#ff4040"}]}, f)
        with open(os.path.join(root, "rwr-names.json"), "w") as f:
            json.dump({"zavrixRwrNames": 1, "names": {"3": "SA-6"}}, f)
        # The custom page the documentation shows, served from the web root as a user would.
        docs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                            "web.md")
        with open(docs, encoding="utf-8") as f:
            page = re.search(r"A page of 20 lines.*?```html\n(.*?)```", f.read(), re.S).group(1)
        assert page.count("\n") == 20, "the documented page is %d lines" % page.count("\n")
        with open(os.path.join(root, "big.html"), "w", encoding="utf-8") as f:
            f.write(page)
        values_file = os.path.join(work, "values.txt")
        written = [0]

        def write_values(**fields):
            written[0] += 1
            lines = ["# case %d" % written[0], "VersionNum=%d" % written[0],
                     "RWRObjectCount=1", "RWRObjectCode=3", "Lethality=0.5", "LightBits=0x200"]
            lines += ["%s=%r" % (name, value) for name, value in fields.items()]
            write_whole(values_file, "\n".join(lines) + "\n")

        write_values()
        # A second server: a runtime folder of its own holds its single-instance lock. It
        # starts before the simulator, so the page first says the simulator is not running.
        runtime2 = os.path.join(work, "run2")
        os.makedirs(runtime2, mode=0o700)
        server2 = run([options.server, "--headless", "--no-config", "--shm-name", values_area,
                       "--interval", "20", "--web", "127.0.0.1:0", "--web-root", root],
                      dict(env, XDG_RUNTIME_DIR=runtime2))
        port2 = web_port(server2)
        banner = lambda: driver.execute_script(
            "const b = document.getElementById('banner');"
            "return [b.hidden, b.dataset.reason, document.body.classList.contains('stale'),"
            "getComputedStyle(document.getElementById('panel')).filter]")
        viewport(1024, 768)
        driver.get("http://127.0.0.1:%d/" % port2)
        wait_until("the no-simulator banner", lambda: banner()[1] == "simulator not running")
        hidden, _, stale, grey = banner()
        assert not hidden and stale and "grayscale" in grey, banner()
        assert driver.find_element(By.ID, "simActive").text == "Falcon Inactive"
        driver.save_screenshot(os.path.join(shots, "dashboard-no-simulator.png"))
        # Full screen, the banner sits above the instrument, not over its heading readout.
        driver.get("http://127.0.0.1:%d/hsi" % port2)
        heading = wait_until("the HSI drawn below the banner", lambda: driver.execute_script(
            "const b = document.getElementById('banner'), c = document.getElementById('hsi');"
            "const d = window.zavrixDrawn.hsi;"
            "if (b.hidden || !d || d.drawnHeight !== c.clientHeight) return null;"
            "const [l, t, r, bottom] = d.headingBox.split(',').map(Number);"
            "const at = c.getBoundingClientRect(), banner = b.getBoundingClientRect();"
            "return [[at.left + l, at.top + t, at.left + r, at.top + bottom],"
            " [banner.left, banner.top, banner.right, banner.bottom]]"))
        (left, top, right, bottom), (b_left, b_top, b_right, b_bottom) = heading
        assert bottom <= b_top or top >= b_bottom or right <= b_left or left >= b_right, heading
        driver.save_screenshot(os.path.join(shots, "page-hsi-no-simulator.png"))
        driver.get("http://127.0.0.1:%d/" % port2)
        # The demo keeps the area changing (a live simulator); the file's fields win over it.
        feed = run([options.feed, "--demo", "--values", values_file, "--shm-name", values_area,
                    "--interval", "20"])
        wait_until("the banner gone with the simulator there",
                   lambda: banner()[:3] == [True, "", False])

        def shows(fields):
            """Waits until the page's connection holds these record values."""
            def arrived():
                values = driver.execute_script("return window.zavrixConnection.values")
                # JSON carries the shortest text of the float32: compare as float32.
                return all(name in values and isinstance(values[name], (int, float)) and
                           single(values[name]) == single(value)
                           for name, value in fields.items())
            wait_until("the record %r on the page" % fields, arrived, timeout=10)
            time.sleep(0.15)  # drawn in the next animation frame

        viewport(1024, 768)
        driver.get("http://127.0.0.1:%d/adi" % port2)
        attitude = [  # case, Pitch (rad), Roll (rad), expected pitch and roll (deg)
            ("level", 0.0, 0.0, 0.0, 0.0),
            ("banked 30 right", 0.0, math.radians(30), 0.0, 30.0),
            ("banked 30 left", 0.0, math.radians(-30), 0.0, -30.0),
            ("pitched up 10", math.radians(10), 0.0, 10.0, 0.0),
            ("pitched down 10", math.radians(-10), 0.0, -10.0, 0.0),
            ("inverted", 0.0, math.pi, 0.0, 180.0),
        ]
        for case, pitch, roll, pitch_deg, roll_deg in attitude:
            write_values(Pitch=pitch, Roll=roll, AdiIlsHorPos=0.0, AdiIlsVerPos=0.0)
            shows({"Pitch": pitch, "Roll": roll})
            # The float32 of the written radians, in degrees.
            angle = check_horizon(driver, case, math.degrees(single(pitch)),
                                  math.degrees(single(roll)) if abs(roll) < 3 else
                                  (math.degrees(single(roll)) + 180) % 360 - 180)
            print("attitude %-16s horizon drawn at %6.2f deg" % (case, angle))
        write_values(AdiIlsHorPos=1.0, AdiIlsVerPos=-0.5)
        shows({"AdiIlsHorPos": 1.0, "AdiIlsVerPos": -0.5})
        drawn = driver.execute_script("return window.zavrixDrawn.adi")
        assert drawn["ilsH"] == 1 and drawn["ilsV"] == -0.5, drawn

        driver.get("http://127.0.0.1:%d/hsi" % port2)
        hsi = [  # case, fields, heading text, course text, deviation bar (-1..1 of full scale)
            ("heading 359", {"CurrentHeading": 359.0, "DesiredCourse": 90.0}, "359", "090", 0),
            ("heading 001", {"CurrentHeading": 1.0, "DesiredCourse": 90.0}, "001", "090", 0),
            ("heading 359.6 rounds to north", {"CurrentHeading": 359.6}, "360", "360", 0),
            ("deviation at the right limit", {"CurrentHeading": 45.0, "DesiredCourse": 45.0,
             "CourseDeviation": 10.0, "DeviationLimit": 10.0}, "045", "045", 1),
            ("deviation at the left limit", {"CurrentHeading": 45.0, "DesiredCourse": 45.0,
             "CourseDeviation": -10.0, "DeviationLimit": 10.0}, "045", "045", -1),
            ("deviation beyond the limit", {"CurrentHeading": 45.0, "DesiredCourse": 45.0,
             "CourseDeviation": -25.0, "DeviationLimit": 10.0}, "045", "045", -1),
            ("half deviation", {"CurrentHeading": 45.0, "DesiredCourse": 45.0,
             "CourseDeviation": 5.0, "DeviationLimit": 10.0}, "045", "045", 0.5),
        ]
        for case, fields, heading_text, course_text, cdi in hsi:
            fields = dict({"DesiredCourse": 0.0, "CourseDeviation": 0.0, "DeviationLimit": 10.0},
                          **fields)
            write_values(**fields)
            shows(fields)
            drawn = driver.execute_script("return window.zavrixDrawn.hsi")
            assert drawn["headingText"] == heading_text, (case, drawn)
            assert drawn["courseText"] == course_text, (case, drawn)
            assert abs(drawn["cdi"] - cdi) < 1e-6, (case, drawn)
            element = driver.find_element(By.ID, "hsi")
            assert element.get_attribute("data-heading-text") == heading_text, case
        driver.save_screenshot(os.path.join(shots, "page-hsi-deviation.png"))
        # The HSIBits flags the group named show on the HSI while set, and only those.
        for bits, flags in ((4 | 8, "NAV FLAG"), (8, "")):
            write_values(HSIBits=bits)
            shows({"HSIBits": bits})
            drawn = driver.execute_script("return window.zavrixDrawn.hsi")
            assert drawn["flags"] == flags, (bits, drawn)

        # Units: chosen on the overview, applied to the values table and the tapes, kept.
        write_values(KIAS=100.0, ShipDown=-1000.0, Total=1000.0, Pitch=math.radians(10))
        viewport(1024, 768)
        driver.get("http://127.0.0.1:%d/" % port2)
        shows({"KIAS": 100.0, "ShipDown": -1000.0, "Total": 1000.0})
        units = [  # unit choices, then (field, shown in the unit column, raw value)
            ({"angle": "deg", "altitude": "ft", "speed": "kt", "mass": "lb"},
             [("KIAS", "100 kt"), ("ShipDown", "1000 ft alt"), ("Total", "1000 lb"),
              ("Pitch", "10.00 °")], {"speed": "100", "altitude": "1000"}),
            ({"angle": "rad", "altitude": "m", "speed": "kmh", "mass": "kg"},
             [("KIAS", "185 km/h"), ("ShipDown", "305 m alt"), ("Total", "454 kg"),
              ("Pitch", "0.1745 rad")], {"speed": "185", "altitude": "305"}),
        ]
        for choice, column, tapes in units:
            for kind, code in choice.items():
                Select(driver.find_element(By.ID, "unit-" + kind)).select_by_value(code)
            driver.get("http://127.0.0.1:%d/" % port2)   # remembered across a reload
            shows({"KIAS": 100.0})
            for kind, code in choice.items():
                assert Select(driver.find_element(By.ID, "unit-" + kind)) \
                    .first_selected_option.get_attribute("value") == code, (kind, code)
            for field, text in column:
                wait_until("%s shown as %s" % (field, text),
                           lambda: cell(field, "following-sibling::td[@class='unit']").text == text)
            assert cell("KIAS").text == "100" and cell("ShipDown").text == "-1000", \
                "the raw values stay as they are"
            for tape, shown in tapes.items():
                drawn = driver.execute_script("return window.zavrixDrawn[arguments[0]]", tape)
                assert drawn["shown"] == shown, (choice, tape, drawn)

        # A value that stands still (LightBits is 0x200 = 512 throughout) plots as a level line
        # in a narrow band around it, on a time axis one minute wide, from its history at once.
        Select(driver.find_element(By.ID, "plotField")).select_by_value("LightBits")
        driver.find_element(By.ID, "addPlot").click()
        scales = wait_until("the LightBits plot's scales", lambda: driver.execute_script(
            "const p = window.zavrixPlots.find((p) => p.field === 'LightBits');"
            "const c = p && p.chart;"
            "return c && c.data[0].length > 1 && [c.scales.x.min, c.scales.x.max,"
            " c.scales.y.min, c.scales.y.max]"))
        assert abs(scales[1] - scales[0] - 60) < 1, scales
        assert scales[2] < 512 < scales[3] and 2 <= scales[3] - scales[2] <= 60, scales

        # The documented custom page works as printed.
        driver.get("http://127.0.0.1:%d/big.html" % port2)
        wait_until("the custom page's values", lambda: driver.execute_script(
            "return [kias.textContent, alt.textContent, document.body.className]") ==
            ["100 KT", "1000 FT", ""])
        driver.save_screenshot(os.path.join(shots, "custom-page.png"))
        # A page of the user's that loads the drawings with a plain script tag, as it always
        # could: a drawing asked for before they have loaded is drawn once they have.
        with open(os.path.join(root, "classic.html"), "w", encoding="utf-8") as f:
            f.write('<!DOCTYPE html><canvas id="adi" width="200" height="200"></canvas>'
                    '<script src="/instruments.js"></script><script>'
                    'ZavrixInstruments.drawAdi(adi, {Pitch: 0.1, Roll: 0.5});'
                    'ZavrixInstruments.ready.then(() => { document.title = "ready " + '
                    'ZavrixInstruments.convertedText("KIAS", 100, ZavrixInstruments.loadUnits()); });'
                    '</script>')
        driver.get("http://127.0.0.1:%d/classic.html" % port2)
        wait_until("the classic page's ADI", lambda: driver.execute_script(
            "return [/^ready 1\\d\\d /.test(document.title), window.zavrixDrawn && "
            "zavrixDrawn.adi && Math.round(zavrixDrawn.adi.rollDeg)]") == [True, 29])
        driver.get("http://127.0.0.1:%d/" % port2)
        shows({"KIAS": 100.0})

        # Lamps and RWR names from the web root's files.
        lamp_state = lambda: driver.execute_script(
            "return [...document.querySelectorAll('#lamps .lamp')].map(l => "
            "[l.textContent, l.dataset.lit])")
        wait_until("the shared lamps", lambda: lamp_state() == [["MASTER CAUTION", "0"],
                                                                ["TF FAIL", "1"],
                                                                ["NAV FLAG", "0"]])
        wait_until("the RWR code's name", lambda: driver.execute_script(
            "return window.zavrixDrawn.rwr && window.zavrixDrawn.rwr.contacts") == "SA-6")

        # The round trip: what export gives, import takes back; a broken file changes nothing.
        exported = driver.execute_async_script(
            "const [file, done] = arguments; import('/naming.js').then((N) =>"
            " done(N.lampsDocument(N.parseLamps(file)))).catch((e) => done(String(e)));",
            {"zavrixLamps": 1, "lamps": [
                {"field": "HSIBits", "bit": 31, "name": "OFF FLAG", "colour": "#FF0000"},
                {"field": "LightBits3", "bit": 2, "name": "Ünïcode ok", "colour": "#00ff00"}]})
        mine = os.path.join(work, "my-lamps.json")
        with open(mine, "w") as f:
            json.dump(exported, f)
        broken = os.path.join(work, "broken.json")
        with open(broken, "w") as f:
            json.dump({"zavrixLamps": 1, "lamps": [{"field": "LightBits", "bit": 32,
                                                    "name": "x"}]}, f)

        def import_file(path):
            field = driver.find_element(By.ID, "lampImport")
            driver.execute_script("arguments[0].style.display = 'block'", field)
            field.send_keys(path)

        driver.find_element(By.CSS_SELECTOR, "#lampsSection details summary").click()
        import_file(broken)
        wait_until("the refusal", lambda: "bit must be" in driver.find_element(By.ID, "lampMessage").text)
        assert [name for name, _ in lamp_state()] == ["MASTER CAUTION", "TF FAIL", "NAV FLAG"]
        import_file(mine)
        wait_until("the imported lamps", lambda: [n for n, _ in lamp_state()] == ["OFF FLAG", "Ünïcode ok"])
        kept = driver.execute_script("return JSON.parse(localStorage.getItem('zavrix.lamps'))")
        assert kept == {"zavrixLamps": 1, "lamps": [
            {"field": "HSIBits", "bit": 31, "name": "OFF FLAG", "colour": "#ff0000"},
            {"field": "LightBits3", "bit": 2, "name": "Ünïcode ok", "colour": "#00ff00"}]}, kept
        driver.get("http://127.0.0.1:%d/" % port2)
        wait_until("the user's lamps after a reload",
                   lambda: [n for n, _ in lamp_state()] == ["OFF FLAG", "Ünïcode ok"])
        driver.find_element(By.CSS_SELECTOR, "#lampsSection details summary").click()
        driver.find_element(By.ID, "lampShared").click()
        wait_until("the shared lamps again",
                   lambda: [n for n, _ in lamp_state()] == ["MASTER CAUTION", "TF FAIL",
                                                            "NAV FLAG"])
        # A name is text whatever it holds: markup stays characters on the scope, in the
        # contact table and in the list of names.
        driver.execute_script(
            "document.querySelectorAll('details').forEach((d) => { d.open = true; })")
        markup = "<i>SA&6</i>"
        driver.find_element(By.ID, "rwrCode").send_keys("3")
        driver.find_element(By.ID, "rwrName").send_keys(markup)
        driver.find_element(By.ID, "rwrAdd").click()
        named = wait_until("the name with markup", lambda: driver.execute_script(
            "const rows = document.getElementById('rwrTable').rows;"
            "const d = window.zavrixDrawn.rwr;"
            "return rows.length === 2 && d.contacts === arguments[0] && ["
            " rows[1].cells[rows[1].cells.length - 1].textContent,"
            " document.querySelector('#rwrNames .nameTag').firstChild.textContent,"
            " document.querySelectorAll('#rwrTable i, #rwrNames i').length]", markup))
        assert named == [markup, "3 = " + markup + " ", 0], named

        # Not live: the area goes (the feed removes it when stopped), then the server.
        viewport(1024, 768)
        driver.get("http://127.0.0.1:%d/" % port2)
        shows({"KIAS": 100.0})
        assert banner()[:3] == [True, "", False], banner()
        # The stream says how fresh the data is ("api", "state", "age", a heartbeat).
        assert driver.execute_script("return window.zavrixConnection._heartbeats")
        # A simulator that stops writing (here the feed, held) is "no change for N s", and
        # live again when it goes on.
        os.killpg(feed.pid, signal.SIGSTOP)
        try:
            wait_until("the frozen banner", lambda: re.fullmatch(
                r"no change for [2-9] s", banner()[1]), timeout=10)
            hidden, _, stale, grey = banner()
            assert not hidden and stale and "grayscale" in grey, banner()
            driver.save_screenshot(os.path.join(shots, "dashboard-frozen.png"))
        finally:
            os.killpg(feed.pid, signal.SIGCONT)
        wait_until("live again", lambda: banner()[:3] == [True, "", False], timeout=10)
        # A server that hangs (held) sends no heartbeat: after a few seconds it counts as
        # gone, and the page comes back by itself when it goes on.
        os.killpg(server2.pid, signal.SIGSTOP)
        try:
            wait_until("the silent-server banner",
                       lambda: banner()[1] == "Zavrix server not reachable", timeout=10)
        finally:
            os.killpg(server2.pid, signal.SIGCONT)
        wait_until("live after the server went on", lambda: banner()[:3] == [True, "", False],
                   timeout=15)
        # The area goes when the feed stops: the simulator is not running.
        stop(feed, signal.SIGTERM)
        wait_until("the area-gone banner", lambda: banner()[1] == "simulator not running",
                   timeout=10)
        hidden, _, stale, grey = banner()
        assert not hidden and stale and "grayscale" in grey, banner()
        driver.save_screenshot(os.path.join(shots, "dashboard-simulator-gone.png"))
        stop(server2, signal.SIGTERM)
        wait_until("the server-gone banner",
                   lambda: banner()[1] == "Zavrix server not reachable", timeout=10)
        assert driver.find_element(By.ID, "simActive").text == "Falcon ?"
        driver.save_screenshot(os.path.join(shots, "dashboard-server-gone.png"))

        # ---- 3. exact values --------------------------------------------------------------
        # BMS2, two engines; a long at its most negative, a single of 13 characters.
        exact_file = os.path.join(work, "exact.txt")
        with open(exact_file, "w") as f:
            f.write("HSIBits=-2147483648\nVersionNum=536870912\nGamma=0xbc13282f\n"
                    "DistanceToBeacon=16777.217\n")
        run([options.feed, "--demo", "--model", "BMS2", "--values", exact_file, "--shm-name",
             exact_area, "--interval", "20"])
        runtime3 = os.path.join(work, "run3")
        os.makedirs(runtime3, mode=0o700)
        server3 = run([options.server, "--headless", "--no-config", "--shm-name", exact_area,
                       "--model", "BMS2", "--interval", "20", "--web", "127.0.0.1:0"],
                      dict(env, XDG_RUNTIME_DIR=runtime3))
        port3 = web_port(server3)
        # The texts the JSON writes, taken as written.
        record = wait_until("the exact record", lambda: re.search(
            rb'"HSIBits":-2147483648\b', fetch("http://127.0.0.1:%d/api/flightdata" % port3)[2])
            and fetch("http://127.0.0.1:%d/api/flightdata" % port3)[2].decode())
        json_text = lambda field: re.search('"%s":([^,}]+)' % field, record).group(1)
        viewport(1024, 768)
        driver.get("http://127.0.0.1:%d/" % port3)
        raw = wait_until("the HSI's exact line", lambda: "HSIBits" in driver.find_element(
            By.ID, "hsiRaw").text and driver.find_element(By.ID, "hsiRaw").text)
        assert re.search(r"(^|\s)HSIBits -2147483648(\s|$)", raw), raw
        assert "DistanceToBeacon %s" % json_text("DistanceToBeacon") in raw, (raw, record)
        assert cell("VersionNum").text == "536870912", cell("VersionNum").text
        gamma = cell("Gamma")
        assert gamma.text == json_text("Gamma") == "-0.0089817485", (gamma.text, record)
        problems = driver.execute_script(LAYOUT_JS)
        assert not problems, problems
        engine = wait_until("both engines drawn", lambda: driver.execute_script(
            "const d = window.zavrixDrawn.engine; return d && d.RPM2 && d"))
        assert engine["fontPx"] >= 11, engine
        # A long's labels are wide: the axis makes room for them.
        Select(driver.find_element(By.ID, "plotField")).select_by_value("HSIBits")
        driver.find_element(By.ID, "addPlot").click()
        axis = wait_until("the HSIBits plot's labels", lambda: driver.execute_script(
            "const p = window.zavrixPlots.find((p) => p.field === 'HSIBits');"
            "const u = p && p.chart, a = u && u.axes[1];"
            "if (!a || u.data[0].length < 2 || !a._values || !a._values.length) return null;"
            "u.ctx.font = a.font[0];"
            "const widest = Math.max(...a._values.map((v) => u.ctx.measureText(v).width));"
            "return [widest / devicePixelRatio, a._size, a.ticks.size, a.gap, a._values]"))
        widest, size, ticks, gap, labels = axis
        assert widest + ticks + gap <= size, axis
        assert any(len(label) >= 13 for label in labels), axis
        driver.save_screenshot(os.path.join(shots, "dashboard-exact-bms2.png"))

        # The picture of docs/web.md: the demo flight on a desktop screen, the update rate
        # counted and the plot drawn.
        viewport(1440, 900)
        driver.get("http://127.0.0.1:%d/" % port)
        wait_until("the demo page", lambda: cell("KIAS").text and
                   int(driver.find_element(By.ID, "rate").text) > 0 and driver.execute_script(
                       "return window.zavrixPlots.length && window.zavrixPlots[0].times.length > 10"))
        driver.save_screenshot(options.screenshot)
        print("pages ok: %(messages)d messages, %(framesPainted)d frames painted" % stats)
        print("screenshots: " + shots)
        return 0


if __name__ == "__main__":
    sys.exit(main())
