#!/usr/bin/env python3
"""contrib/kaltor-merge and contrib/kaltor-report give the same verdicts: on
every fixture fleet, and on seeded random mutations of the fixture hosts'
records (cut, flipped bits, fields of another type, nulls, deep nesting,
binary bytes) each of both ends with a verdict for every host, the same
one, the same fleet line and a matching exit status, and never with a
traceback.

    fleet_robust_test.py MERGE REPORT FIXTURES
"""

import html
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

MERGE = REPORT = FIXTURES = None
FLEETS = ("fleet", "fleet-more", "fleet-rack", "fleet-maps")
VERDICTS = ("passed", "failed", "hardware errors", "reset", "interrupted", "cut off",
            "sent nothing", "unreadable", "self-test injection")


def run(tool, *args):
    # Strict UTF-8 on standard output: a text no output can hold fails here.
    env = dict(os.environ, PYTHONIOENCODING="utf-8:strict")
    p = subprocess.run([sys.executable, tool, *args], capture_output=True, timeout=120, env=env)
    return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8", "replace")


def merge_verdicts(out):
    """({host: verdict word}, fleet line) of kaltor-merge's output."""
    lines = out.split("\n\n")[-1].rstrip("\n").splitlines()
    found = {}
    for line in lines[:-1]:
        if line.startswith(" "):
            continue
        label, rest = line.split(": ", 1)
        words = [w for w in VERDICTS if rest == w or rest.startswith((w + " ", w + ",", w + ":"))]
        found[label] = max(words, key=len) if words else "?" + rest
    return found, lines[-1]


def report_verdicts(page):
    """({host: verdict word}, fleet line) of kaltor-report's page."""
    table = re.search(r'<table class="hosts">.*?</table>', page, re.S).group(0)
    rows = re.findall(r'<td class="host">(.*?)<div.*?</td><td><span class="badge \w+">(.*?)</span>',
                      table, re.S)
    line = re.search(r'<span class="verdict">(.*?)</span>', page, re.S).group(1)
    return ({html.unescape(re.sub(r"<[^>]*>|\s*\(.*", "", h)).strip(): html.unescape(w)
             for h, w in rows}, html.unescape(line))


class BothTools:
    def check(self, path, labels, note=""):
        """Both tools on PATH: a verdict for each of LABELS, the same in
        both, the same fleet line; exit statuses 0/1/3 and 0/3 that say the
        same; no traceback. Returns the verdicts."""
        with tempfile.TemporaryDirectory() as d:
            junit = os.path.join(d, "fleet.xml")
            mrc, mout, merr = run(MERGE, "--junit", junit, path)
            rrc, page, rerr = run(REPORT, path)
        for tool, err in (("kaltor-merge", merr), ("kaltor-report", rerr)):
            self.assertNotIn("Traceback", err, "%s on %s%s" % (tool, path, note))
        self.assertIn(mrc, (0, 1, 3), merr + note)
        self.assertEqual(rrc, 3 if mrc == 3 else 0, rerr + note)
        mv, mline = merge_verdicts(mout)
        rv, rline = report_verdicts(page)
        self.assertEqual(sorted(mv), sorted(labels), note)
        for label in labels:
            self.assertIn(mv[label], VERDICTS, "%s%s" % (label, note))
        self.assertEqual(mv, rv, note)
        self.assertEqual(mline, rline, note)
        return mv, mline, mrc


class FixtureFleets(BothTools, unittest.TestCase):
    def test_tools_agree_on_every_fixture_fleet(self):
        expected = {
            "fleet": ("3 hosts: 1 passed, 1 failed, 1 cut off", 1),
            "fleet-more": ("2 hosts: 0 passed, 1 failed, 1 interrupted", 1),
            "fleet-rack": ("4 hosts: 0 passed, 1 with hardware errors, 1 reset, 1 unreadable, "
                           "1 self-test injection (not counted)", 3),
            "fleet-maps": ("5 hosts: all passed", 0),
        }
        for name in FLEETS:
            with self.subTest(name):
                d = os.path.join(FIXTURES, name)
                labels = [f.split(".")[0] for f in os.listdir(d) if f.endswith(".jsonl")]
                _, line, rc = self.check(d, labels)
                self.assertEqual((line, rc), expected[name])

    def test_injection_alone_or_beside_a_pass_is_no_failure(self):
        juliet = os.path.join(FIXTURES, "fleet-rack", "juliet.jsonl")
        with tempfile.TemporaryDirectory() as d:
            for host in ("alpha", "juliet"):
                src = os.path.join(FIXTURES, "fleet" if host == "alpha" else "fleet-rack",
                                   host + ".jsonl")
                os.symlink(src, os.path.join(d, host + ".jsonl"))
            verdicts, line, rc = self.check(d, ["alpha", "juliet"])
            self.assertEqual((verdicts["juliet"], line, rc), (
                "self-test injection",
                "2 hosts: all 1 passed, 1 self-test injection (not counted)", 0))
        _, line, rc = self.check(juliet, ["juliet"])
        self.assertEqual((line, rc), ("1 host: 1 self-test injection (not counted)", 0))

    def test_null_result_and_deep_nesting_leave_the_others_read(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(FIXTURES, "fleet", "alpha.jsonl"), "rb") as f:
                lines = f.read().split(b"\n")
            lines[4] = b"[" * 100000 + b"]" * 100000
            with open(os.path.join(d, "deep.jsonl"), "wb") as f:
                f.write(b"\n".join(lines))
            for host in ("bravo", "charlie"):
                os.symlink(os.path.join(FIXTURES, "fleet", host + ".jsonl"),
                           os.path.join(d, host + ".jsonl"))
            os.symlink(os.path.join(FIXTURES, "fleet-rack", "kilo.jsonl"),
                       os.path.join(d, "kilo.jsonl"))
            verdicts, line, rc = self.check(d, ["bravo", "charlie", "deep", "kilo"])
        self.assertEqual(verdicts, {"bravo": "failed", "charlie": "cut off",
                                    "deep": "unreadable", "kilo": "unreadable"})
        self.assertEqual((line, rc), ("4 hosts: 0 passed, 1 failed, 1 cut off, 2 unreadable", 3))


class FileNames(BothTools, unittest.TestCase):
    def test_a_file_name_that_is_not_utf8(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(FIXTURES, "fleet", "alpha.jsonl"), "rb") as f:
                data = f.read()
            with open(os.path.join(os.fsencode(d), b"\xff-host.jsonl"), "wb") as f:
                f.write(data)
            open(os.path.join(os.fsencode(d), b"\xfe-empty.jsonl"), "wb").close()
            verdicts, _, rc = self.check(d, ["\ufffd-host", "\ufffd-empty"])
        self.assertEqual((verdicts, rc), ({"\ufffd-host": "passed",
                                           "\ufffd-empty": "sent nothing"}, 1))


def deep_value(rnd):
    depth = rnd.choice((9, 40, 3000, 200000))
    return "[" * depth + "]" * depth


def swap_type(v, rnd):
    return rnd.choice([x for x in ("text", 7, -1, 2.5, True, [], [1, "a"], {"x": None}, 10 ** 30)
                       if type(x) is not type(v)])


def pick_field(rec, rnd):
    """A (container, key) in rec, sometimes inside one of its lists or objects."""
    box = rec
    key = rnd.choice(list(box))
    while isinstance(box[key], (list, dict)) and box[key] and rnd.random() < 0.5:
        box = box[key]
        key = rnd.randrange(len(box)) if isinstance(box, list) else rnd.choice(list(box))
    return box, key


def mutate(data, rnd):
    """DATA with one seeded random mutation, and its name."""
    kind = rnd.choice(("cut", "cut line", "flip", "type", "null", "deep", "binary"))
    if not data:  # cut to nothing by an earlier mutation
        kind = "binary"
    if kind == "cut":
        return data[:rnd.randrange(len(data))], kind
    if kind == "flip":
        b = bytearray(data)
        for _ in range(rnd.randint(1, 8)):
            b[rnd.randrange(len(b))] ^= 1 << rnd.randrange(8)
        return bytes(b), kind
    if kind == "binary":
        at = rnd.randrange(len(data) + 1)
        return data[:at] + bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 64))) + \
            data[at:], kind
    lines = data.split(b"\n")
    whole = {}
    for i, line in enumerate(lines):
        try:
            rec = json.loads(line)
        except (ValueError, RecursionError):
            continue
        if isinstance(rec, dict) and rec:
            whole[i] = rec
    if not whole:
        return data + b"\n" + deep_value(rnd).encode(), "deep"
    i = rnd.choice(sorted(whole))
    if kind == "cut line":
        lines[i] = lines[i][:rnd.randrange(len(lines[i]))]
        return b"\n".join(lines), kind
    rec = whole[i]
    box, key = pick_field(rec, rnd)
    marker = "\x00DEEP\x00"
    box[key] = None if kind == "null" else marker if kind == "deep" else swap_type(box[key], rnd)
    text = json.dumps(rec).replace(json.dumps(marker), deep_value(rnd))
    lines[i] = text.encode()
    return b"\n".join(lines), "%s %r" % (kind, key)


class Mutations(BothTools, unittest.TestCase):
    SEED, HOSTS_A_FLEET, FLEET_COUNT = 3030, 40, 4

    def test_mutated_records_give_every_host_a_verdict(self):
        sources = [os.path.join(FIXTURES, d, f) for d in FLEETS
                   for f in sorted(os.listdir(os.path.join(FIXTURES, d))) if f.endswith(".jsonl")]
        rnd = random.Random(self.SEED)
        kinds = set()
        with tempfile.TemporaryDirectory() as top:
            for k in range(self.FLEET_COUNT):
                d = os.path.join(top, "fleet%d" % k)
                os.mkdir(d)
                done = {}
                for n in range(self.HOSTS_A_FLEET):
                    src = rnd.choice(sources)
                    with open(src, "rb") as f:
                        data = f.read()
                    said = []
                    for _ in range(rnd.choice((1, 1, 2, 3))):
                        data, what = mutate(data, rnd)
                        said.append(what)
                        kinds.add(what.split(" ")[0])
                    label = "m%02d-%s" % (n, os.path.basename(src).split(".")[0])
                    with open(os.path.join(d, label + ".jsonl"), "wb") as f:
                        f.write(data)
                    done[label] = said
                note = "\nmutations (seed %d):\n%s" % (self.SEED, "\n".join(
                    "  %s: %s" % (k, ", ".join(v)) for k, v in sorted(done.items())))
                self.check(d, list(done), note)
        self.assertEqual(kinds, {"cut", "flip", "type", "null", "deep", "binary"})


if __name__ == "__main__":
    MERGE, REPORT, FIXTURES = sys.argv[1:4]
    FIXTURES = os.path.abspath(FIXTURES)
    unittest.main(argv=[sys.argv[0], "-v"])
