#!/usr/bin/env python3
"""contrib/kaltor-report on the fixture records (tests/fixtures/fleet and
fleet-more): the page of a fleet directory and of one host's file, parsed
with html.parser; records that hold markup; a host with no map and a map
that cannot be drawn; and the errors of the command line.

    fleet_report_test.py REPORT FIXTURES
"""

import base64
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from html.parser import HTMLParser

REPORT = FIXTURES = None


def report(*args):
    p = subprocess.run([sys.executable, REPORT, *args], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


class Page(HTMLParser):
    """The elements (tag, attributes, enclosing tags) and the text of a page,
    each text with the tags it is inside."""

    VOID = {"meta", "br", "img", "input", "link", "hr"}

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.elements, self.texts, self.stack = [], [], []
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, dict(attrs), list(self.stack)))
        if tag not in self.VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.elements.append((tag, dict(attrs), list(self.stack)))

    def handle_endtag(self, tag):
        if tag in self.stack:
            while self.stack.pop() != tag:
                pass

    def handle_data(self, data):
        self.texts.append((data, list(self.stack)))

    def tags(self, name, cls=None):
        return [a for t, a, _ in self.elements
                if t == name and (cls is None or cls in a.get("class", "").split())]

    @property
    def text(self):
        return "".join(t for t, _ in self.texts)


def section(html_text, heading):
    """The HTML between the h2 HEADING and the next h2."""
    m = re.search(r"<h2>%s</h2>(.*?)(?=<h2>|</body>)" % re.escape(heading), html_text, re.S)
    assert m, heading
    return m.group(1)


def host_rows(html_text):
    """{host: (verdict, [cells as text])} of the verdicts table."""
    rows = {}
    body = re.search(r'<table class="hosts">.*?<tbody>(.*?)</tbody>', html_text, re.S).group(1)
    for tr in re.findall(r"<tr>(.*?)</tr>", body, re.S):
        cells = [Page(c).text.strip() for c in re.findall(r"<td[^>]*>(.*?)</td>", tr, re.S)]
        host = Page(re.search(r'<td class="host">(.*?)<div', tr, re.S).group(1)).text.strip()
        rows[host] = (Page(re.findall(r"<td[^>]*>(.*?)</td>", tr, re.S)[1]).text.strip(), cells)
    return rows


def assert_self_contained(test, page):
    """No script, no external resource, and the policy that forbids them."""
    csp = [a for a in page.tags("meta") if a.get("http-equiv") == "Content-Security-Policy"]
    test.assertEqual([a.get("content") for a in csp],
                     ["default-src 'none'; style-src 'unsafe-inline'; img-src data:"])
    test.assertEqual(page.tags("script") + page.tags("link") + page.tags("img")
                     + page.tags("iframe") + page.tags("object"), [])
    for tag, attrs, _ in page.elements:
        for k, v in attrs.items():
            test.assertFalse(k.startswith("on"), (tag, k))
            test.assertFalse(k in ("src", "href", "action", "srcset") and v, (tag, k, v))
    styles = "".join(t for t, stack in page.texts if stack and stack[-1] == "style")
    test.assertNotIn("url(", styles)
    test.assertNotIn("@import", styles)


class FleetDirectory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.tmp.name, "fleet.html")
        cls.rc, cls.stdout, cls.err = report("-o", cls.out, "--expect", "alpha,zulu",
                                             os.path.join(FIXTURES, "fleet"))
        with open(cls.out, encoding="utf-8") as f:
            cls.html = f.read()
        cls.page = Page(cls.html)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_written_to_the_file_alone(self):
        self.assertEqual((self.rc, self.stdout, self.err), (0, "", ""))
        self.assertEqual(os.listdir(self.tmp.name), ["fleet.html"])
        assert_self_contained(self, self.page)

    def test_verdicts_come_first_one_row_per_host(self):
        heads = [t for t, stack in self.page.texts if stack and stack[-1] == "h2"]
        self.assertEqual(heads[0], "Verdicts")
        self.assertLess(heads.index("Verdicts"), heads.index("Cases"))
        rows = host_rows(self.html)
        self.assertEqual(list(rows), ["alpha", "bravo", "charlie", "zulu"])
        self.assertEqual({h: v for h, (v, _) in rows.items()},
                         {"alpha": "passed", "bravo": "failed", "charlie": "cut off",
                          "zulu": "sent nothing"})
        self.assertIn("6000 Multiprocessor check failed", rows["bravo"][1][2])
        self.assertTrue(rows["charlie"][1][2].startswith("in MP Xcall munmap (pass 1); records stop"),
                        rows["charlie"][1][2])
        self.assertIn("no records file", rows["zulu"][1][2])

    def test_fleet_verdict_at_the_top(self):
        texts = [t for t, _ in self.page.texts]
        banner = Page(re.search(r'<div class="fleet bad">(.*?)</div></div>', self.html, re.S).group(0))
        self.assertEqual(banner.text, "Fleet verdict: 4 hosts: 1 passed, 1 failed, 1 cut off, "
                         "1 sent nothing" "failed bravo · cut off charlie · sent nothing zulu")
        self.assertLess(self.html.index('<div class="fleet'), self.html.index("<h2>Verdicts</h2>"))
        self.assertIn("Fleet verdict: ", texts)

    def test_hardware_errors_in_the_verdict_row(self):
        self.assertIn("; hardware errors: edac reported 2 errors (mc0 ce_count +2; mc0/dimm1 "
                      "(P0 CHANNEL B DIMM 0) ce +2)", host_rows(self.html)["bravo"][1][2])

    def test_busy_share_and_pairs_or_not_recorded(self):
        rows = host_rows(self.html)
        self.assertEqual(rows["alpha"][1][-2:], ["81.6 %", "8 of 28"])
        for h in ("bravo", "charlie", "zulu"):
            self.assertEqual(rows[h][1][-2:], ["not recorded", "not recorded"], h)

    def test_grid_colours_each_host_by_case(self):
        grid = section(self.html, "Cases")
        rows = re.findall(r'<tr><th class="hostcell">(.*?)</tr>', grid, re.S)
        cells = {Page(r).text.split()[0]: re.findall(r'<td class="cell (\w+)"[^>]*>([^<]*)</td>', r)
                 for r in rows}
        self.assertEqual(len(cells["alpha"]), 5)
        self.assertEqual(cells["alpha"][:3], [("ok", "1/1")] * 3)
        self.assertEqual(cells["bravo"][:3], [("ok", "1/1"), ("bad", "0/1"), ("skip", "0/1")])
        self.assertEqual(cells["charlie"][3:], [("ok", "1/1"), ("cut", "cut")])
        self.assertEqual(set(cells["zulu"]), {("empty", "")})

    def test_failure_has_its_report_text_and_cpus(self):
        fail = Page(section(self.html, "Failures")).text
        self.assertIn("6000 Multiprocessor check failed: the lock trace holds an all-zero entry", fail)
        self.assertIn("8103 Test case MP ldstub test failed", fail)
        self.assertIn("ran on CPUs 0-3", fail)
        self.assertIn("a lost trace entry", fail)
        self.assertNotIn("alpha", fail)

    def test_hardware_errors(self):
        hw = Page(section(self.html, "What the hardware reported")).text
        self.assertIn("mc0 ce_count +2; mc0/dimm1 (P0 CHANNEL B DIMM 0) ce +2", hw)
        self.assertIn("8261 EDAC mc0: corrected errors (ce_count) rose by 2", hw)

    def test_map_is_an_inline_svg_with_a_cell_a_pair(self):
        svgs = self.page.tags("svg", "map")
        self.assertEqual(len(svgs), 1)
        with open(os.path.join(FIXTURES, "fleet", "alpha.jsonl")) as f:
            m = [json.loads(l) for l in f if '"record":"map"' in l][0]
        n = len(m["cpus"])
        cells = Page(re.search(r'<g class="cells">(.*?)</g>', self.html, re.S).group(1))
        self.assertEqual(len(cells.tags("rect")), n * n)
        self.assertEqual(len({(a["x"], a["y"]) for a in cells.tags("rect")}), n * n)
        tips = [t for t, stack in cells.texts if stack[-2:] == ["rect", "title"]]
        self.assertIn("CPU 2 and CPU 6: 611.0 ns (spread %.1f ns)" % m["spread_ns"][2][6], tips)
        self.assertIn("CPU 0 and CPU 1: %.1f ns (spread %.1f ns)" % (m["ns"][0][1], m["spread_ns"][0][1]), tips)
        marked = Page(re.search(r'<g class="outliers">(.*?)</g>', self.html, re.S).group(1))
        # The outlier pair, in both halves of the matrix: CPUs 2 and 6 are
        # rows and columns 2 and 6 here.
        cell = int(cells.tags("rect")[0]["width"])
        x0, y0 = int(cells.tags("rect")[0]["x"]), int(cells.tags("rect")[0]["y"])
        spots = sorted((round((float(a["x"]) - x0) / cell), round((float(a["y"]) - y0) / cell))
                       for a in marked.tags("rect"))
        self.assertEqual(spots, [(2, 6), (6, 2)])
        texts = [t for t, stack in self.page.texts if "svg" in stack]
        self.assertIn("alpha: one-way hand-off time per CPU pair, 2026-12-24 01:00", texts)
        self.assertIn("ns", texts)
        self.assertIn("outlier (1)", texts)
        maps = Page(section(self.html, "CPU-pair hand-off maps")).text
        self.assertIn("two bands in one L3", maps)
        self.assertIn("No map in the records of bravo, charlie, zulu.", maps)


class OneHostAndMore(unittest.TestCase):
    def test_one_host_file_to_stdout(self):
        rc, out, err = report(os.path.join(FIXTURES, "fleet", "alpha.jsonl"))
        self.assertEqual((rc, err), (0, ""))
        page = Page(out)
        assert_self_contained(self, page)
        self.assertEqual([t for t, s in page.texts if s and s[-1] == "title"][0], "kaltor report: alpha")
        self.assertEqual(list(host_rows(out)), ["alpha"])
        self.assertEqual(len(page.tags("svg", "map")), 1)

    def test_host_with_no_map(self):
        rc, out, _ = report("--title", "bravo alone", os.path.join(FIXTURES, "fleet", "bravo.jsonl"))
        self.assertEqual(rc, 0)
        page = Page(out)
        self.assertEqual(page.tags("svg"), [])
        self.assertIn("No map in the records of bravo.", page.text)
        self.assertIn("<h1>bravo alone</h1>", out)

    def test_interrupted_and_cpus_named_in_reports(self):
        rc, out, _ = report(os.path.join(FIXTURES, "fleet-more"))
        self.assertEqual(rc, 0)
        rows = host_rows(out)
        self.assertEqual(rows["delta"][0], "interrupted")
        self.assertEqual(rows["delta"][1][-2:], ["96.4 %", "1 of 1"])
        self.assertIn('<td class="cell intr"', section(out, "Cases"))
        fail = Page(section(out, "Failures")).text
        self.assertIn("2002 Data mismatch in shmem_test : read_shmem on CPU 2", fail)
        self.assertIn("ran on CPUs 0-3; CPUs named in the reports: 2;", fail)
        self.assertIn("signal 2 ended the run during the case", fail)

    def test_map_that_cannot_be_drawn(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(FIXTURES, "fleet", "alpha.jsonl")) as f:
                lines = f.read().splitlines()
            for i, l in enumerate(lines):
                if '"record":"map"' in l:
                    m = json.loads(l)
                    m["ns"] = m["ns"][:-1]
                    lines[i] = json.dumps(m)
            with open(os.path.join(d, "alpha.jsonl"), "w") as f:
                f.write("\n".join(lines) + "\n")
            rc, out, _ = report(d)
            self.assertEqual(rc, 0)
            self.assertEqual(Page(out).tags("svg"), [])
            self.assertIn("No picture: the map record&#x27;s matrix is not 8 by 8.", out)

    def test_large_map_is_one_image_a_pixel_a_pair(self):
        n = 70
        ns = [[None if i == j else 200.0 + 200.0 * ((i < 35) != (j < 35)) for j in range(n)]
              for i in range(n)]
        ns[3][60] = ns[60][3] = 900.0
        recs = [{"time": "2026-12-26T06:00:00.000+00:00", "record": "run", "host": "wide",
                 "cpus": list(range(n))},
                {"time": "2026-12-26T06:00:00.000+00:00", "record": "map", "cpus": list(range(n)),
                 "ns": ns, "outliers": [{"cpus": [3, 60], "ns": 900.0}]},
                {"time": "2026-12-26T06:00:01.000+00:00", "type": 0, "number": 0, "status": 0}]
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "wide.jsonl"), "w") as f:
                f.write("".join(json.dumps(r) + "\n" for r in recs))
            rc, out, _ = report(d)
        self.assertEqual(rc, 0)
        cells = Page(re.search(r'<g class="cells">(.*?)</g>', out, re.S).group(1))
        self.assertEqual(cells.tags("rect"), [])
        images = cells.tags("image")
        self.assertEqual(len(images), 1)
        prefix = "data:image/png;base64,"
        self.assertTrue(images[0]["href"].startswith(prefix))
        png = base64.b64decode(images[0]["href"][len(prefix):])
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", png[16:24]), (n, n))
        rgb = zlib.decompress(png[33 + 8:33 + 8 + struct.unpack(">I", png[33:37])[0]])
        row = 1 + 3 * n
        pixel = lambda i, j: rgb[i * row + 1 + 3 * j:i * row + 4 + 3 * j]
        self.assertEqual(pixel(0, 0), bytes((0xe4, 0xe4, 0xe4)))  # the diagonal: not measured
        self.assertEqual(pixel(0, 1), bytes((0xfd, 0xe7, 0x25)))  # the fast band
        self.assertEqual(pixel(0, 69), bytes((0x44, 0x01, 0x54)))  # the slow band
        self.assertEqual(pixel(3, 60), pixel(0, 69))  # beyond the scale: the slowest colour
        rings = Page(re.search(r'<g class="outliers">(.*?)</g>', out, re.S).group(1)).tags("circle")
        self.assertEqual(len(rings), 2)


class RackAndMaps(unittest.TestCase):
    """fleet-rack: a host reset during its burn-in, a self-test injection, an
    unreadable record, hardware errors alone; fleet-maps: four hosts of one
    CPU model, one with a slow band, and one host of another model."""

    @classmethod
    def setUpClass(cls):
        cls.rc, cls.html, cls.err = report(os.path.join(FIXTURES, "fleet-rack"))
        cls.rows = host_rows(cls.html)
        cls.maps_rc, cls.maps, _ = report(os.path.join(FIXTURES, "fleet-maps"))

    def test_verdicts_their_colours_and_the_status(self):
        self.assertEqual({h: v for h, (v, _) in self.rows.items()},
                         {"india": "reset", "juliet": "self-test injection", "kilo": "unreadable",
                          "lima": "hardware errors"})
        badges = dict(re.findall(r'<td class="host">(\w+).*?<span class="badge (\w+)">', self.html))
        self.assertEqual(badges, {"india": "reset", "juliet": "inj", "kilo": "unr", "lima": "hw"})
        self.assertEqual(self.rc, 3)
        self.assertIn("kilo: unreadable record at line 4", self.err)

    def test_reset_host_names_the_case_with_its_evidence(self):
        cells = self.rows["india"][1]
        self.assertTrue(cells[2].startswith("during MP Cons8 (pass 3), 4 h 12 min in; the burn-in "
                                            "resumed (boot 2)"), cells[2])
        row = re.search(r'<td class="host">india.*?</tr>', self.html, re.S).group(0)
        self.assertIn("<li>pstore dmesg-efi-179830912001: Kernel panic - not syncing: Fatal machine "
                      "check</li>", row)
        grid = section(self.html, "Cases")
        india = re.search(r'<th class="hostcell">india.*?</tr>', grid, re.S).group(0)
        # Every run of MP Cons8 that ended passed; one did not end.
        self.assertEqual(re.findall(r'<td class="cell (\w+)"[^>]*>([^<]*)</td>', india)[:2],
                         [("ok", "4/4"), ("reset", "4/4")])
        self.assertIn("reset during MP Cons8 (pass 3), 4 h 12 min in", re.findall(
            r'<td class="cell reset" title="([^"]*)"', india)[0])
        fail = Page(section(self.html, "Failures")).text
        self.assertIn("Pass 3 · ECacheCoherency / MP E-Cache Memory Consistency Method / MP Cons8: "
                      "reset during MP Cons8 (pass 3), 4 h 12 min in", fail)
        self.assertIn("ran on CPUs 0-1; the state file was last written at ", fail)

    def test_injection_is_never_shown_as_failed(self):
        juliet = re.search(r'<th class="hostcell">juliet.*?</tr>', section(self.html, "Cases"),
                           re.S).group(0)
        self.assertEqual([c for c in re.findall(r'<td class="cell (\w+)"', juliet) if c != "empty"],
                         ["inj"])
        self.assertNotIn('class="cell bad"', juliet)
        block = re.search(r'<section class="host-fail"><h3>juliet.*?</section>', self.html,
                          re.S).group(0)
        self.assertNotIn('class="finding bad"', block)
        self.assertIn("self-test injection: inject=shm; ran on CPUs 0-1", Page(block).text)
        self.assertIn("2002 Data mismatch in shmem_test", Page(block).text)

    def test_unreadable_host_names_its_line(self):
        self.assertTrue(self.rows["kilo"][1][2].startswith(
            'record at line 4: the case record\'s "result" is null where a result belongs; '
            "the other records say: passed"), self.rows["kilo"][1][2])

    def test_same_model_maps_compared_and_the_odd_one_flagged(self):
        self.assertEqual(self.maps_rc, 0)
        said = "map differs from its 3 siblings: slow band 310 ns against 225 ns"
        rows = host_rows(self.maps)
        self.assertTrue(rows["tango"][1][2].endswith(said), rows["tango"][1][2])
        for h in ("quebec", "romeo", "sierra", "victor"):
            self.assertNotIn("map differs", rows[h][1][2], h)
        maps = section(self.maps, "CPU-pair hand-off maps")
        table = re.search(r'<table class="compare">.*?</table>', maps, re.S).group(0)
        compared = {Page(r[0]).text: (cls, Page(r[1]).text) for cls, *r in re.findall(
            r'<tr class="(\w*)"><td>(.*?)</td>.*?<td>([^<]*)</td></tr>', table, re.S)}
        self.assertEqual(compared, {"quebec": ("", "like its siblings"),
                                    "romeo": ("", "like its siblings"),
                                    "sierra": ("", "like its siblings"),
                                    "tango": ("differs", said)})
        self.assertIn("slow band: 16 pairs near 310 ns", Page(table).text)
        text = Page(maps).text
        self.assertIn("A host is flagged when, against more than half of its siblings, a band's "
                      "median differs by more than 15 % and more than 5 ns, or a band's size by "
                      "more than 10 % and more than one pair.", text)
        self.assertIn("1 host's map differs from its siblings': tango", Page(self.maps).text)


HOSTILE = '<script>alert(1)</script><img src=x onerror=alert(2)></pre></svg>&lt;b&gt;"\''


class HostileRecords(unittest.TestCase):
    def test_record_texts_stay_text(self):
        t = "2026-12-26T05:00:00.000+00:00"
        recs = [
            {"time": t, "record": "run", "host": HOSTILE, "kernel": HOSTILE, "cpu_model": HOSTILE,
             "cpus": [0, 1], "version": HOSTILE},
            {"time": t, "type": 1, "number": 6000, "text": HOSTILE},
            {"time": t, "type": 1, "number": 9002, "text": HOSTILE},
            {"time": t, "record": "case", "pass": 1, "try": 1, "class": HOSTILE,
             "method": HOSTILE, "case": HOSTILE, "cpus": [0, 1], "start": HOSTILE,
             "result": "failed", "reason": HOSTILE, "reports": [6000, 8103]},
            {"time": t, "record": "case", "pass": 1, "class": "c", "method": "m", "case": "x",
             "result": "failed", "reason": HOSTILE, "reports": [6000], "count": 3,
             "count_name": HOSTILE},
            {"time": t, "record": "hardware", "source": HOSTILE, "errors": 1, "detail": HOSTILE},
            {"time": t, "record": "summary", "cpu_busy_percent": 50, "pairs_adjacent": 3,
             "pairs_total": 4},
            {"time": HOSTILE, "record": "map", "host": HOSTILE, "cpus": [0, 1],
             "ns": [[None, None], [50.0, None]], "groups": [{"name": HOSTILE, "pairs": 1}],
             "outliers": [{"cpus": [0, 1], "group": HOSTILE}], "notices": [HOSTILE]},
            # Of the wrong type: unreadable, and why says what it held.
            {"time": t, "record": "case", "pass": 1, "class": "c", "method": "m", "case": "y",
             "result": HOSTILE},
            {"time": t, "type": 0, "number": 0, "text": HOSTILE, "status": 1, "elapsed": 1.0},
        ]
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "evil.jsonl"), "w") as f:
                for r in recs:
                    f.write(json.dumps(r) + "\n")
            rc, out, err = report("--title", HOSTILE, d)
        self.assertEqual(rc, 3)
        self.assertIn("evil: unreadable record at line 9: the case record's \"result\" is ", err)
        page = Page(out)
        assert_self_contained(self, page)
        self.assertEqual([t for t, _, _ in page.elements if t in ("pre", "svg")].count("svg"), 1)
        shown = page.text.count(HOSTILE)
        # title, h1, run fields, case fields, reports, hardware, map texts
        self.assertGreaterEqual(shown, 15, shown)
        self.assertIn("CPU 0 and CPU 1: not measured", page.text)


class CommandLine(unittest.TestCase):
    def test_errors_are_status_2_with_a_message(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "empty"))
            cases = [
                (["/nonexistent/records"], "/nonexistent/records: no such file or directory"),
                ([os.path.join(d, "empty")], "no records files"),
                (["--bogus", os.path.join(FIXTURES, "fleet")], "unrecognized arguments"),
                ([], "the following arguments are required"),
                (["-o", os.path.join(d, "missing", "r.html"), os.path.join(FIXTURES, "fleet")],
                 "cannot write"),
            ]
            for args, said in cases:
                rc, out, err = report(*args)
                self.assertEqual(rc, 2, args)
                self.assertEqual(out, "", args)
                self.assertIn(said, err, args)
            self.assertFalse(os.path.exists(os.path.join(d, "missing")))

    def test_unreadable_records_file_is_a_host_of_its_own(self):
        with tempfile.TemporaryDirectory() as d:
            # A fetch that left a dangling link: unreadable, even to root.
            os.symlink(os.path.join(d, "gone"), os.path.join(d, "kilo.jsonl"))
            rc, out, err = report(d, os.path.join(FIXTURES, "fleet", "alpha.jsonl"))
            why = "cannot read %s: No such file or directory" % os.path.join(d, "kilo.jsonl")
            self.assertEqual(rc, 3)
            self.assertIn(why, err)
            rows = host_rows(out)
            self.assertEqual({h: v for h, (v, _) in rows.items()},
                             {"kilo": "unreadable", "alpha": "passed"})
            self.assertEqual(rows["kilo"][1][2], why)


if __name__ == "__main__":
    REPORT, FIXTURES = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
