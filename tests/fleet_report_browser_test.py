#!/usr/bin/env python3
"""contrib/kaltor-report's page in a real browser: headless Chromium,
driven over its DevTools pipe (fds 3 and 4, Python standard library only),
loads the page of the three-host fixture fleet from a file, and the test
checks that it loaded without a console error, an exception or a network
request, that the failed host's report text is in the DOM, that the map is
drawn, and takes a screenshot. Two controls keep those checks honest: a
page that breaks its own Content-Security-Policy must show errors, and the
page of a host whose records hold markup and script must show that text
as text, run nothing and load nothing.

    fleet_report_browser_test.py REPORT FIXTURES OUTDIR [--png PATH]

Chromium: $KALTOR_CHROMIUM, else chromium or chromium-browser on PATH
(tools/install-deps --tests installs Debian's chromium). Without one the
test is skipped (status 77) with its reason.
"""

import base64
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77


class Failure(Exception):
    pass


def find_chromium():
    """(path, None) or (None, why)."""
    env = os.environ.get("KALTOR_CHROMIUM")
    if env:
        if os.path.isfile(env) and os.access(env, os.X_OK):
            return env, None
        return None, "KALTOR_CHROMIUM=%s is not an executable file" % env
    for name in ("chromium", "chromium-browser"):
        p = shutil.which(name)
        if p:
            return p, None
    return None, ("no chromium or chromium-browser on PATH and no KALTOR_CHROMIUM "
                  "(tools/install-deps --tests installs Debian's chromium as root)")


class Browser:
    """One headless Chromium, spoken to over --remote-debugging-pipe:
    JSON messages ended by a NUL byte, commands on its fd 3, answers and
    events on its fd 4."""

    def __init__(self, exe, workdir):
        self.profile = tempfile.mkdtemp(prefix="chromium-profile-", dir=workdir)
        self.log_path = os.path.join(workdir, "chromium.log")
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        # The child's ends above 9, so that placing them on 3 and 4 cannot
        # overwrite one with the other.
        cr = os.dup2(to_child_r, 10, inheritable=False) if to_child_r != 10 else to_child_r
        cw = os.dup2(from_child_w, 11, inheritable=False) if from_child_w != 11 else from_child_w
        for fd in (to_child_r, from_child_w):
            if fd not in (cr, cw):
                os.close(fd)

        def place():
            os.dup2(cr, 3)
            os.dup2(cw, 4)

        args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--hide-scrollbars", "--remote-debugging-pipe",
                "--user-data-dir=" + self.profile]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        args.append("about:blank")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, pass_fds=(3, 4),
                                     preexec_fn=place, start_new_session=True)
        os.close(cr)
        os.close(cw)
        self.buf = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        data = json.dumps(msg).encode() + b"\0"
        while data:
            data = data[os.write(self.to_child, data):]
        return self.next_id

    def receive(self, deadline):
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("Chromium did not answer within the time allowed")
            ready, _, _ = select.select([self.from_child], [], [], left)
            if ready:
                chunk = os.read(self.from_child, 1 << 20)
                if not chunk:
                    raise Failure("Chromium closed its DevTools pipe (exit status %s)"
                                  % self.proc.poll())
                self.buf += chunk
        raw, self.buf = self.buf.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=None, timeout=30):
        want = self.send(method, params, session)
        deadline = time.monotonic() + timeout
        while True:
            m = self.receive(deadline)
            if m.get("id") == want:
                if "error" in m:
                    raise Failure("%s: %s" % (method, m["error"].get("message")))
                return m.get("result", {})
            if "method" in m:
                self.events.append(m)

    def wait_event(self, method, session, since, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events[since:]:
                if e.get("method") == method and e.get("sessionId") == session:
                    return e
            m = self.receive(deadline)
            if "method" in m:
                self.events.append(m)

    def open(self, url, width=1200):
        """Load URL in a new tab; returns (session, problems, requests)."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        s = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable", session=s)
        self.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": 900,
                                                         "deviceScaleFactor": 1, "mobile": False}, s)
        since = len(self.events)
        nav = self.call("Page.navigate", {"url": url}, s)
        if nav.get("errorText"):
            raise Failure("%s did not load: %s" % (url, nav["errorText"]))
        self.wait_event("Page.loadEventFired", s, since)
        # Messages that come just after the load event (a late layout, a
        # blocked resource) still count.
        self.evaluate(s, "new Promise(r => setTimeout(r, 300))", await_promise=True)
        problems, requests = [], []
        for e in self.events[since:]:
            if e.get("sessionId") != s:
                continue
            p, name = e.get("params", {}), e.get("method")
            if name == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                problems.append("console.%s: %s" % (p["type"], " ".join(
                    str(a.get("value", a.get("description"))) for a in p.get("args", []))))
            elif name == "Runtime.exceptionThrown":
                problems.append("exception: %s" % p.get("exceptionDetails", {}).get("text"))
            elif name == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
                problems.append("log (%s): %s" % (p["entry"].get("source"), p["entry"].get("text")))
            elif name == "Network.requestWillBeSent":
                requests.append(p.get("request", {}).get("url"))
        # The page's own file and the images it carries inline are no
        # requests to anywhere.
        return s, problems, [r[:200] for r in requests if r != url and not r.startswith("data:")]

    def evaluate(self, session, expression, await_promise=False):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                           "awaitPromise": await_promise}, session)
        if "exceptionDetails" in r:
            raise Failure("evaluating %s: %s" % (expression, r["exceptionDetails"].get("text")))
        return r.get("result", {}).get("value")

    def screenshot(self, session, path, width=1200, max_height=6000):
        size = self.call("Page.getLayoutMetrics", session=session)["cssContentSize"]
        height = min(max_height, int(size["height"]) + 1)
        self.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": height,
                                                         "deviceScaleFactor": 1, "mobile": False},
                  session)
        png = base64.b64decode(self.call("Page.captureScreenshot", {"format": "png"},
                                         session)["data"])
        with open(path, "wb") as f:
            f.write(png)
        return len(png), width, height

    def close(self):
        try:
            if self.proc.poll() is None:
                try:
                    self.send("Browser.close")
                except OSError:
                    pass
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
        finally:
            # The browser's own process group: its renderers and helpers too.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            self.proc.wait()
            for fd in (self.to_child, self.from_child):
                os.close(fd)
            self.log.close()
            shutil.rmtree(self.profile, ignore_errors=True)

    def log_tail(self, lines=15):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


def failed_report_texts(path):
    """The texts of the detector reports of the failed cases in a records
    file, read straight from the file (not through the report's reader)."""
    msgs, texts = [], []
    with open(path) as f:
        for line in f:
            try:
                r = json.loads(line)
            except ValueError:
                continue
            if "type" in r and r.get("record") is None and r.get("type") != 0:
                msgs.append(r)
            elif r.get("record") == "case":
                if r.get("result") == "failed":
                    want = [n for n in r.get("reports", []) if not 8100 <= n <= 8103]
                    texts += [m["text"] for m in msgs if m.get("number") in want]
                msgs = []
    return texts


HOSTILE = '<script>document.title="owned"</script><img src=x onerror=alert(1)>&amp;"\''


def hostile_records(path):
    t = "2026-12-26T05:00:00.000+00:00"
    recs = [
        {"time": t, "pid": 1, "record": "run", "schema": 1, "version": "1.0.0",
         "host": HOSTILE, "kernel": HOSTILE, "cpu_model": HOSTILE, "cpus": [0, 1]},
        {"time": t, "pid": 1, "type": 1, "number": 6000, "code": 1, "name": "kaltor",
         "text": "</pre>" + HOSTILE},
        {"time": t, "pid": 1, "record": "case", "schema": 1, "pass": 1, "try": 1,
         "class": HOSTILE, "method": HOSTILE, "case": HOSTILE, "cpus": [0, 1],
         "result": "failed", "reason": HOSTILE, "reports": [6000, 8103]},
        {"time": t, "pid": 1, "record": "map", "schema": 1, "host": HOSTILE, "cpus": [0, 1],
         "ns": [[None, 50.0], [51.0, None]], "groups": [{"name": HOSTILE, "pairs": 1}],
         "outliers": [], "notices": [HOSTILE]},
        {"time": t, "pid": 1, "type": 0, "number": 0, "code": 1, "name": "kaltor",
         "text": "failed", "result": "failed", "status": 1, "elapsed": 1.0},
    ]
    with open(path, "w") as f:
        for r in recs:
            f.write(json.dumps(r) + "\n")


CONTROL = """<!DOCTYPE html><html><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; img-src data:">
<title>control</title></head><body><p>control</p>
<img src="http://127.0.0.1:9/blocked.png"><script>console.error("inline script ran")</script>
</body></html>"""


def make_page(report, out, *paths, title=None):
    args = [sys.executable, report, "-o", out] + (["--title", title] if title else []) + list(paths)
    p = subprocess.run(args, capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise Failure("kaltor-report ended with %d: %s" % (p.returncode, p.stderr.strip()))


def run(report, fixtures, outdir, png_copy):
    exe, why = find_chromium()
    if exe is None:
        print("[  SKIPPED ] browser: %s" % why)
        return SKIP
    os.makedirs(outdir, exist_ok=True)
    fleet = os.path.join(outdir, "fleet.html")
    make_page(report, fleet, os.path.join(fixtures, "fleet"), title="kaltor fleet report")
    hostile_dir = tempfile.mkdtemp(prefix="hostile-", dir=outdir)
    try:
        hostile_records(os.path.join(hostile_dir, "evil.jsonl"))
        hostile = os.path.join(outdir, "hostile.html")
        make_page(report, hostile, hostile_dir)
    finally:
        shutil.rmtree(hostile_dir)
    control = os.path.join(outdir, "control.html")
    with open(control, "w") as f:
        f.write(CONTROL)

    wanted = failed_report_texts(os.path.join(fixtures, "fleet", "bravo.jsonl"))
    if not wanted:
        raise Failure("the bravo fixture has no failed case with a detector report")
    errors = []
    b = Browser(exe, outdir)
    try:
        version = b.call("Browser.getVersion", timeout=60)
        print("browser: %s" % version.get("product"))

        # Control: the checks below must see a page that breaks its policy.
        s, problems, requests = b.open("file://" + control)
        print("control page: %d problems seen, %d requests" % (len(problems), len(requests)))
        if not any("Content Security Policy" in p for p in problems):
            errors.append("the control page's blocked script and image gave no console error: "
                          "the console checks would see nothing (%s)" % problems)
        if not requests:
            errors.append("the control page's image request was not seen: the request "
                          "check would see nothing")

        url = "file://" + fleet
        s, problems, requests = b.open(url)
        errors += ["fleet page: %s" % p for p in problems]
        errors += ["fleet page made a request: %s" % r for r in requests]
        state = b.evaluate(s, "document.readyState")
        if state != "complete":
            errors.append("fleet page: readyState %s" % state)
        dom = b.evaluate(s, "document.documentElement.outerHTML")
        text = b.evaluate(s, "document.body.textContent")
        for t in wanted:
            if t not in text:
                errors.append("the failed host's report text is not in the DOM: %r" % t)
        facts = b.evaluate(s, """JSON.stringify({
            scripts: document.scripts.length,
            hostRows: document.querySelectorAll("table.grid tbody tr").length,
            maps: document.querySelectorAll("svg.map").length,
            mapCells: document.querySelectorAll("svg.map rect title").length,
            badCells: document.querySelectorAll("table.grid td.bad").length,
            cutCells: document.querySelectorAll("table.grid td.cut").length,
            title: document.title})""")
        facts = json.loads(facts)
        print("fleet page: %s" % facts)
        expect = {"scripts": 0, "hostRows": 3, "maps": 1, "mapCells": 64, "title": "kaltor fleet report"}
        for k, v in expect.items():
            if facts.get(k) != v:
                errors.append("fleet page: %s is %r, expected %r" % (k, facts.get(k), v))
        if facts.get("badCells", 0) < 1 or facts.get("cutCells", 0) < 1:
            errors.append("fleet page: the grid shows no failed or no cut-off cell")
        shot = os.path.join(outdir, "report.png")
        size, w, h = b.screenshot(s, shot)
        print("screenshot: %s, %d x %d, %d bytes" % (shot, w, h, size))
        with open(shot, "rb") as f:
            if f.read(8) != b"\x89PNG\r\n\x1a\n":
                errors.append("the screenshot is not a PNG")
        if png_copy:
            shutil.copyfile(shot, png_copy)
        if len(dom) < 1000:
            errors.append("fleet page: the DOM is only %d characters" % len(dom))

        # Records that hold markup: shown as text, nothing run, nothing loaded.
        s, problems, requests = b.open("file://" + hostile)
        errors += ["hostile page: %s" % p for p in problems]
        errors += ["hostile page made a request: %s" % r for r in requests]
        facts = json.loads(b.evaluate(s, """JSON.stringify({
            scripts: document.scripts.length, images: document.images.length,
            handlers: document.querySelectorAll("[onerror],[onload]").length,
            title: document.title,
            shown: document.body.textContent.split(%s).length - 1})""" % json.dumps(HOSTILE)))
        print("hostile page: %s" % facts)
        if facts["scripts"] or facts["images"] or facts["handlers"] or facts["title"] == "owned":
            errors.append("hostile page: record text became markup: %s" % facts)
        if facts["shown"] < 5:
            errors.append("hostile page: the hostile text is shown %d times, expected it "
                          "as text in every place it came from" % facts["shown"])
    except Failure as e:
        errors.append(str(e))
    finally:
        b.close()
    if os.path.exists(b.profile):
        errors.append("the browser profile %s was left behind" % b.profile)
    if errors:
        print("FAILED:\n  " + "\n  ".join(errors))
        print("Chromium's log (%s), last lines:\n%s" % (b.log_path, b.log_tail()))
        return 1
    print("browser test passed")
    return 0


if __name__ == "__main__":
    a = sys.argv[1:]
    png = None
    if "--png" in a:
        i = a.index("--png")
        png = a[i + 1]
        del a[i:i + 2]
    if len(a) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(run(a[0], a[1], a[2], png))
