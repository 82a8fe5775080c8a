#!/usr/bin/env python3
"""contrib/kaltor_records.py, the reader kaltor-merge and kaltor-report share:
the verdict it gives a host whose records file was damaged in the ways a
rack's files are (cut by a reset, NULs left by the file system, a flipped
byte, a field of the wrong type or null, deep nesting), built from the
fixture hosts; appended runs (a resumed burn-in, a run after a passed one);
and the bands and margin of the map comparison.

    fleet_records_test.py CONTRIB FIXTURES
"""

import json
import os
import sys
import tempfile
import unittest

FIXTURES = None
kr = None


def fixture(host, d="fleet"):
    with open(os.path.join(FIXTURES, d, host + ".jsonl"), "rb") as f:
        return f.read()


def host_of(data, label="h"):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, label + ".jsonl")
        with open(path, "wb") as f:
            f.write(data)
        return kr.read_host(label, path)


def lines(data):
    return data.rstrip(b"\n").split(b"\n")


def with_line(data, i, new):
    ls = lines(data)
    ls[i] = new
    return b"\n".join(ls) + b"\n"


def edit(data, i, **fields):
    rec = json.loads(lines(data)[i])
    rec.update(fields)
    return with_line(data, i, json.dumps(rec).encode())


class DamagedFiles(unittest.TestCase):
    def test_each_damage_gives_its_verdict(self):
        alpha, bravo = fixture("alpha"), fixture("bravo")
        charlie = fixture("charlie")
        deep = b'{"time":"t","record":"case","result":' + b"[" * 50000 + b"]" * 50000 + b"}"
        # (what, data, verdict, headline or reason it must hold)
        cases = [
            ("null result", edit(alpha, 3, result=None), "unreadable",
             'unreadable record at line 4: the case record\'s "result" is null where a result '
             'belongs'),
            ("result of the wrong type", edit(alpha, 3, result=1), "unreadable",
             'the case record\'s "result" is 1, not "passed" or "failed" or "not run"'),
            ("status a text", edit(alpha, -1, status="0"), "unreadable",
             'line 12: the final line\'s "status" is a text where a whole number belongs'),
            ("nested far too deep", with_line(alpha, 4, deep), "unreadable",
             "line 5: nested deeper than 8 levels"),
            ("nested deeper than any record", with_line(alpha, 4, b"[" * 20 + b"]" * 20),
             "unreadable", "line 5: nested deeper than 8 levels"),
            ("binary", with_line(alpha, 2, b"\x7fELF\x02\x01\x01\xff\xfe"), "unreadable",
             "line 3: binary data (byte 0xff at column 8 is not UTF-8)"),
            ("text among the records", with_line(alpha, 2, b"Segmentation fault"), "unreadable",
             "line 3: not a record (text that is not JSON)"),
            ("a list", with_line(alpha, 2, b"[1, 2]"), "unreadable", "line 3: not a record"),
            ("NaN", with_line(alpha, 9, lines(alpha)[9].replace(b"81.6", b"NaN")), "unreadable",
             "line 10: not JSON (NaN is not a JSON number)"),
            ("a number out of range", with_line(alpha, 9, lines(alpha)[9].replace(b"81.6",
                                                                                b"1e999")),
             "unreadable", "line 10: not JSON (the number 1e999 is out of range)"),
            ("half a surrogate pair", with_line(alpha, 0, lines(alpha)[0].replace(
                b"Starting kaltor", b"Starting \\ud800kaltor")), "unreadable",
             "line 1: a text holds half of a UTF-16 surrogate pair"),
            ("a record cut in the middle of a run", with_line(alpha, 5, lines(alpha)[5][:90]),
             "unreadable", "line 6: a record cut short in the middle of a run"),
            # A finding is not hidden by a line that cannot be read.
            ("a failed host with a flipped byte", with_line(bravo, 1, lines(bravo)[1].replace(
                b'"cpus":[', b'"cpus"[')), "failed", "also unreadable record at line 2"),
            # The status flipped to 0 by one bit: the failed case still counts.
            ("status 1 read as 0", bravo.replace(b'"status":1,"elapsed"', b'"status":0,"elapsed"'),
             "failed", "MP ldstub test: 6000 Multiprocessor check failed"),
            ("cut at the end", alpha[:len(alpha) - 40], "cut off", "records stop before"),
            ("cut at the end, NULs after it", alpha[:len(alpha) - 40] + b"\0" * 512, "cut off",
             "records stop before"),
            ("nothing but NULs", b"\0" * 4096, "sent nothing", "no record in"),
            ("a record cut short alone", alpha[:60], "sent nothing", "a record cut short"),
        ]
        for what, data, word, said in cases:
            with self.subTest(what):
                v = host_of(data).verdict
                self.assertEqual(v.word, word, v)
                self.assertIn(said, "%s; %s" % (v.headline, v.reason))
        # The rest of the damaged file is still read.
        h = host_of(edit(alpha, 3, result=None))
        self.assertEqual([c["case"] for c in h.cases], ["MP ldstub test", "MP swap test"])
        self.assertIsNotNone(h.map)
        self.assertEqual(host_of(charlie).bad, [])

    def test_fleet_status_says_a_record_could_not_be_read(self):
        alpha, bravo = fixture("alpha"), fixture("bravo")
        flipped = with_line(bravo, 1, lines(bravo)[1].replace(b'"cpus":[', b'"cpus"['))
        cases = [
            ([alpha], "1 host: passed", 0),
            ([alpha, bravo], "2 hosts: 1 passed, 1 failed", 1),
            ([alpha, edit(alpha, 3, result=None)], "2 hosts: 1 passed, 1 unreadable", 3),
            ([alpha, flipped], "2 hosts: 1 passed, 1 failed; 1 host also has unreadable records",
             3),
        ]
        for files, line, status in cases:
            with self.subTest(line):
                hosts = [host_of(d, "h%d" % i) for i, d in enumerate(files)]
                self.assertEqual(kr.fleet(hosts)[:2], (line, status))


class AppendedRuns(unittest.TestCase):
    def test_the_last_run_decides_and_any_finding_counts(self):
        alpha, bravo, charlie = fixture("alpha"), fixture("bravo"), fixture("charlie")
        cut = charlie[:-1]  # charlie's last line was cut by the end of its machine
        # Option parsing may say something before "Starting kaltor"; a run
        # whose command line was rejected says only that and its final line.
        notice = b'{"time":"t","pid":9,"type":3,"number":8386,"code":0,"name":"kaltor",' \
                 b'"text":"the kernel log is read from a file"}\n'
        rejected = b'{"time":"t","pid":9,"type":1,"number":8280,"code":2,"name":"kaltor",' \
                   b'"text":"unknown injection"}\n{"time":"t","pid":9,"type":0,"number":0,' \
                   b'"code":2,"name":"kaltor","text":"failed","result":"failed","status":2,' \
                   b'"elapsed":0.001}\n'
        cases = [
            ("cut, a notice, the next run", cut + b"\n" + notice + alpha, "passed", "earlier run"),
            ("passed, then rejected", alpha + rejected, "failed", "command line rejected"),
            ("cut, then rejected", cut + b"\n" + rejected, "failed", "command line rejected"),
            # A passed run, then one the machine ended: not a pass.
            ("passed, then cut off", alpha + charlie, "cut off", None),
            # A failed run then a passed one in the same file: the failure counts.
            ("failed, then passed", bravo + alpha, "failed", "a run from line 1 failed"),
            ("cut off, then passed", charlie + b"\n" + alpha, "passed",
             "an earlier run in this file (from line 1) was cut off"),
            # The next run appended to the line its predecessor never finished.
            ("cut, next run on the same line", cut + alpha, "passed", "earlier run"),
            ("cut, NULs, next run", cut + b"\0" * 300 + alpha, "passed", "earlier run"),
        ]
        for what, data, word, said in cases:
            with self.subTest(what):
                h = host_of(data)
                self.assertEqual(h.bad, [])
                self.assertEqual(len(h.runs), 2)
                self.assertEqual(h.verdict.word, word, h.verdict)
                if said:
                    self.assertIn(said, h.verdict.reason)

    def test_a_notice_before_starting_is_part_of_the_run(self):
        notice = b'{"time":"t","pid":9,"type":3,"number":8386,"code":0,"name":"kaltor",' \
                 b'"text":"the kernel log is read from a file"}\n'
        h = host_of(notice + fixture("alpha"))
        self.assertEqual((len(h.runs), h.verdict.word, h.verdict.reason), (1, "passed", None))

    def test_resumed_burn_in_is_a_reset_with_both_boots(self):
        h = kr.read_host("india", os.path.join(FIXTURES, "fleet-rack", "india.jsonl"))
        self.assertEqual(h.bad, [])
        self.assertEqual([(r.run["boot"], r.final is not None) for r in h.runs],
                         [(1, False), (2, True)])
        self.assertEqual(h.cut_lines, 1)
        v = h.verdict
        self.assertEqual((v.word, v.headline),
                         ("reset", "reset during MP Cons8 (pass 3), 4 h 12 min in"))
        self.assertEqual(v.reason, "the burn-in resumed (boot 2) and ended with status 6")
        self.assertIn("pstore dmesg-efi-179830912001: Kernel panic - not syncing: Fatal machine "
                      "check", v.evidence)
        self.assertEqual([c["pass"] for c in h.cases], [1, 1, 2, 2, 3, 3, 4, 4])

    def test_reset_texts(self):
        base = {"state": "running", "pass": 3, "case": "MP Cons8", "ran_s": 15120.4}
        cases = [
            ({}, "reset during MP Cons8 (pass 3), 4 h 12 min in"),
            ({"ran_s": 725.0}, "reset during MP Cons8 (pass 3), 12 min 5 s in"),
            ({"ran_s": None}, "reset during MP Cons8 (pass 3)"),
            ({"state": "between", "next_case": "MP Cons9"},
             "reset after MP Cons8 (pass 3), before MP Cons9, 4 h 12 min in"),
            ({"state": "between", "case": None, "next_case": "MP Cons9"},
             "reset between cases, before MP Cons9 (pass 3), 4 h 12 min in"),
            ({"state": "between", "case": None}, "reset between passes, after pass 3, "
                                                 "4 h 12 min in"),
        ]
        for change, text in cases:
            with self.subTest(text):
                self.assertEqual(kr.reset_text(dict(base, **change)), text)


def fake_map(slow, fast=48.75, fast_pairs=12, slow_pairs=16):
    """A map record of 8 CPUs whose pairs fall in a fast and a slow band."""
    n = 8
    vals = [fast] * fast_pairs + [slow] * slow_pairs
    ns = [[None] * n for _ in range(n)]
    k = 0
    for i in range(n):
        for j in range(i + 1, n):
            ns[i][j] = ns[j][i] = vals[k]
            k += 1
    return {"cpus": list(range(n)), "ns": ns}


class MapComparison(unittest.TestCase):
    def fleet_of(self, maps, model="X"):
        hosts = []
        for i, m in enumerate(maps):
            h = kr.Host("h%d" % i, None)
            h.run, h.map = {"cpu_model": model}, m
            hosts.append(h)
        return hosts

    def test_bands_of_the_fixture_maps(self):
        for name, bands in (("quebec", [(12, 48.75), (16, 224.0)]),
                            ("tango", [(12, 48.75), (16, 310.0)])):
            h = kr.read_host(name, os.path.join(FIXTURES, "fleet-maps", name + ".jsonl"))
            self.assertEqual(kr.map_bands(h.map), bands)
        # alpha's outlier pair (611 ns) is no band of its own.
        h = kr.read_host("alpha", os.path.join(FIXTURES, "fleet", "alpha.jsonl"))
        self.assertEqual([n for n, _ in kr.map_bands(h.map)], [12, 15])

    def test_margin(self):
        # (the odd host's map, what is said of it, or None)
        cases = [
            (fake_map(258), None),  # 14.7 % slower: within the margin
            (fake_map(260), "slow band 260 ns against 225 ns"),  # 15.6 %
            (fake_map(225, fast=55), None),  # 6.25 ns and 12.8 % off
            (fake_map(225, fast=57), "fast band 57 ns against 49 ns"),  # 8.25 ns, 17 %
            (fake_map(225, fast_pairs=14, slow_pairs=14),
             "fast band 14 pairs against 12; slow band 14 pairs against 16"),
            (fake_map(225, fast_pairs=13, slow_pairs=15), None),  # one pair
            ({"cpus": list(range(8)), "ns": fake_map(225)["ns"][:-1] + [[None] * 8]}, None),
        ]
        for odd, said in cases:
            with self.subTest(said):
                hosts = self.fleet_of([fake_map(224), fake_map(225), fake_map(226), odd])
                flags, compared = kr.compare_maps(hosts)
                self.assertEqual(flags, {"h3": "map differs from its 3 siblings: " + said}
                                 if said else {})

    def test_band_count_and_who_is_compared(self):
        one_band = {"cpus": [0, 1, 2], "ns": [[None, 50, 51], [50, None, 52], [51, 52, None]]}
        flags, _ = kr.compare_maps(self.fleet_of([fake_map(225)] * 3 + [one_band]))
        self.assertEqual(flags, {})  # three CPUs against eight: not siblings
        # Two siblings: the odd one differs from both, each normal host
        # from one of its two only.
        flags, _ = kr.compare_maps(self.fleet_of([fake_map(225), fake_map(225), fake_map(310)]))
        self.assertEqual(flags, {"h2": "map differs from its 2 siblings: slow band 310 ns "
                                       "against 225 ns"})
        # One sibling says nothing about which of the two is off.
        flags, compared = kr.compare_maps(self.fleet_of([fake_map(225), fake_map(310)]))
        self.assertEqual((flags, compared), ({}, []))
        flat = fake_map(0, fast=50.0, fast_pairs=28, slow_pairs=0)
        flags, _ = kr.compare_maps(self.fleet_of([fake_map(225)] * 3 + [flat]))
        self.assertEqual(flags, {"h3": "map differs from its 3 siblings: 1 band against 2"})
        # Another CPU model is no sibling.
        hosts = self.fleet_of([fake_map(225)] * 3) + self.fleet_of([fake_map(310)], model="Y")
        self.assertEqual(kr.compare_maps(hosts)[0], {})


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    sys.path.insert(0, sys.argv[1])
    import kaltor_records as kr  # noqa: E402
    FIXTURES = sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
