#!/usr/bin/env python3
"""contrib/kaltor-merge on the records of three hosts (tests/fixtures/fleet):
alpha passed, bravo failed (a lost trace entry and corrected EDAC errors),
charlie was cut off in the middle of a record. Checks the table, the JUnit
XML (parsed) and the exit status; and the hosts that sent nothing.

    fleet_merge_test.py MERGE FIXTURES
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

MERGE = FIXTURES = None


def merge(*args):
    p = subprocess.run([sys.executable, MERGE, *args], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def table_rows(out):
    """The table's rows as lists of columns (split at two blanks or more)."""
    lines = out.split("\n\n")[0].splitlines()
    header = re.split(r"\s{2,}", lines[0].strip())
    assert header == ["HOST", "PASS", "CASE", "RESULT", "COUNT", "DURATION", "REPORTS"], header
    return [re.split(r"\s{2,}", l.strip(), maxsplit=6) for l in lines[1:]]


def host_lines(out):
    return dict(l.split(": ", 1) for l in out.split("\n\n")[1].splitlines() if ": " in l)


class ThreeHosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.junit = os.path.join(cls.tmp.name, "fleet.xml")
        cls.rc, cls.out, cls.err = merge("--junit", cls.junit, os.path.join(FIXTURES, "fleet"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_status_is_failed_because_two_hosts_did_not_pass(self):
        self.assertEqual(self.rc, 1, self.err)
        self.assertEqual(self.err, "")

    def test_table_has_every_case_of_every_host(self):
        rows = table_rows(self.out)
        by_host = {}
        for r in rows:
            by_host.setdefault(r[0], []).append(r)
        self.assertEqual(sorted(by_host), ["alpha", "bravo", "charlie"])
        self.assertEqual([r[3] for r in by_host["alpha"]], ["passed"] * 3)
        self.assertEqual(by_host["alpha"][1][4], "120 lock acquisitions")
        self.assertEqual(by_host["alpha"][1][5], "5.010 s")
        ldstub = [r for r in by_host["bravo"] if r[2].endswith("MP ldstub test")][0]
        self.assertEqual(ldstub[3], "failed (a lost trace entry)")
        self.assertEqual(ldstub[6], "6000,8103")
        swap = [r for r in by_host["bravo"] if r[2].endswith("MP swap test")][0]
        self.assertTrue(swap[3].startswith("not run"))
        hw = [r for r in by_host["bravo"] if r[2] == "hardware: edac"][0]
        self.assertEqual(hw[3:5], ["failed", "2 errors"])
        cut = by_host["charlie"][-1]
        self.assertEqual(cut[2:4], ["running: MP Xcall munmap", "cut off"])
        self.assertIn("records stop before the final line", cut[6])

    def test_one_verdict_line_per_host(self):
        hosts = host_lines(self.out)
        self.assertTrue(hosts["alpha"].startswith("passed, status 0"))
        self.assertTrue(hosts["bravo"].startswith("failed, status 1"), hosts["bravo"])
        self.assertTrue(hosts["charlie"].startswith("cut off (records stop"), hosts["charlie"])
        self.assertIn("3 hosts: 1 passed, 2 failed", self.out)

    def test_junit_has_a_suite_per_host(self):
        root = ET.parse(self.junit).getroot()
        self.assertEqual(root.tag, "testsuites")
        suites = {s.get("name"): s for s in root.findall("testsuite")}
        self.assertEqual(sorted(suites), ["alpha", "bravo", "charlie"])
        for name, s in suites.items():
            cases = s.findall("testcase")
            self.assertEqual(int(s.get("tests")), len(cases), name)
            self.assertEqual(int(s.get("failures")), len([c for c in cases if c.find("failure") is not None]), name)
            self.assertEqual(int(s.get("skipped")), len([c for c in cases if c.find("skipped") is not None]), name)
        self.assertEqual(int(root.get("tests")), sum(int(s.get("tests")) for s in suites.values()))
        self.assertEqual(int(root.get("failures")), sum(int(s.get("failures")) for s in suites.values()))
        self.assertEqual(suites["alpha"].get("failures"), "0")
        bravo = {c.get("name"): c for c in suites["bravo"].findall("testcase")}
        f = bravo["MP Sync Primitives Method: MP ldstub test [pass 1]"].find("failure")
        self.assertEqual(f.get("message"), "a lost trace entry")
        self.assertIn("reports 6000,8103", f.text)
        self.assertIsNotNone(bravo["hardware: edac"].find("failure"))
        self.assertIsNotNone(bravo["MP Sync Primitives Method: MP swap test [pass 1]"].find("skipped"))
        run = [c for c in suites["charlie"].findall("testcase") if c.get("name") == "kaltor run"][0]
        self.assertEqual(run.find("failure").get("type"), "cut off")
        props = {p.get("name"): p.get("value") for p in suites["alpha"].find("properties")}
        self.assertEqual(props["hostname"], "alpha")
        self.assertEqual(props["version"], "1.0.0")


class HostsThatSentNothing(unittest.TestCase):
    def test_passing_host_alone_exits_0(self):
        rc, out, _ = merge(os.path.join(FIXTURES, "fleet", "alpha.jsonl"))
        self.assertEqual(rc, 0)
        self.assertIn("1 hosts: 1 passed, 0 failed", out)

    def test_empty_file_and_missing_expected_host(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "echo"))
            open(os.path.join(d, "echo", "kaltor.jsonl"), "w").close()
            with open(os.path.join(d, "foxtrot.jsonl"), "w") as f:
                f.write("kaltor: cannot execute binary file\n")
            junit = os.path.join(d, "out.xml")
            rc, out, _ = merge("--junit", junit, "--expect", "echo,golf",
                               os.path.join(FIXTURES, "fleet", "alpha.jsonl"), d)
            self.assertEqual(rc, 1)
            hosts = host_lines(out)
            self.assertEqual(hosts["alpha"].split(",")[0], "passed")
            for h in ("echo", "foxtrot", "golf"):
                self.assertTrue(hosts[h].startswith("sent nothing"), (h, hosts[h]))
            self.assertIn("no records file", hosts["golf"])
            names = [s.get("name") for s in ET.parse(junit).getroot().findall("testsuite")]
            self.assertEqual(sorted(names), ["alpha", "echo", "foxtrot", "golf"])

    def test_bad_path_is_a_usage_error(self):
        rc, _, err = merge("/nonexistent/kaltor-records")
        self.assertEqual(rc, 2)
        self.assertIn("no such file", err)


if __name__ == "__main__":
    MERGE, FIXTURES = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
