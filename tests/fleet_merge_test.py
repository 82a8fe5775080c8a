#!/usr/bin/env python3
"""contrib/kaltor-merge on the records of three hosts (tests/fixtures/fleet):
alpha passed, bravo failed (a lost trace entry and corrected EDAC errors),
charlie was cut off in the middle of a record. Checks the table, the JUnit
XML (parsed) and the exit status; the hosts that sent nothing; in
tests/fixtures/fleet-more, a run stopped by SIGINT (delta) and a failure
whose detector report is a type-4 message (hotel); and in fleet-rack a
host reset during a burn-in, a self-test injection, an unreadable record
and hardware errors alone.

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
    """{host: verdict} of the verdict lines (not the evidence under them,
    not the fleet's line)."""
    lines = out.split("\n\n")[1].splitlines()[:-1]
    return dict(l.split(": ", 1) for l in lines if ": " in l and not l.startswith(" "))


def fleet_line(out):
    return out.rstrip("\n").splitlines()[-1]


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
        # Its hardware errors are in its verdict line too.
        self.assertIn("; hardware errors: edac reported 2 errors (mc0 ce_count +2; ", hosts["bravo"])
        # The detector's report, not the generic 8100 "Test failed".
        self.assertIn("(MP ldstub test: 6000 Multiprocessor check failed", hosts["bravo"])
        self.assertNotIn("8100", hosts["bravo"])
        # The case it was in when the records stop, from its case_start.
        self.assertTrue(hosts["charlie"].startswith(
            "cut off in MP Xcall munmap (pass 1) (records stop"), hosts["charlie"])
        # A cut-off host is counted apart, as kaltor-report counts it.
        self.assertEqual(fleet_line(self.out), "3 hosts: 1 passed, 1 failed, 1 cut off")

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
        self.assertTrue(run.find("failure").get("message").startswith(
            "cut off in MP Xcall munmap (pass 1): "), run.find("failure").get("message"))
        props = {p.get("name"): p.get("value") for p in suites["alpha"].find("properties")}
        self.assertEqual(props["hostname"], "alpha")
        self.assertEqual(props["version"], "1.0.0")


class InterruptedAndTypeFourReports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.junit = os.path.join(cls.tmp.name, "more.xml")
        cls.rc, cls.out, cls.err = merge("--junit", cls.junit, os.path.join(FIXTURES, "fleet-more"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_sigint_is_interrupted_not_failed(self):
        self.assertEqual(self.rc, 1, self.err)
        rows = [r for r in table_rows(self.out) if r[0] == "delta"]
        self.assertEqual(rows[-1][3], "interrupted (signal 2 ended the run during the case)")
        hosts = host_lines(self.out)
        self.assertEqual(hosts["delta"], "interrupted, status 130, 23.5 s "
                         "(ended by signal 2 during MP E-Cache Single Line (pass 2))")
        self.assertEqual(fleet_line(self.out), "2 hosts: 0 passed, 1 failed, 1 interrupted")

    def test_sigint_is_a_junit_error(self):
        root = ET.parse(self.junit).getroot()
        delta = [s for s in root.findall("testsuite") if s.get("name") == "delta"][0]
        self.assertEqual((delta.get("failures"), delta.get("errors")), ("0", "2"))
        self.assertEqual(len(delta.findall("testcase/error")), 2)
        self.assertEqual(root.get("errors"), "2")

    def test_type_four_detector_report_is_named(self):
        self.assertIn("(MP Shared Memory Test Case: 2002 Data mismatch in shmem_test : "
                      "read_shmem on CPU 2:", host_lines(self.out)["hotel"])

    def test_sigint_after_a_failure_is_failed(self):
        with tempfile.TemporaryDirectory() as d:
            lines = open(os.path.join(FIXTURES, "fleet-more", "hotel.jsonl")).read().splitlines()
            final = lines[-1].replace('"status":1', '"status":130')
            with open(os.path.join(d, "kilo.jsonl"), "w") as f:
                f.write("\n".join(lines[:-1] + [final]) + "\n")
            rc, out, _ = merge(d)
            self.assertEqual(rc, 1)
            self.assertTrue(host_lines(out)["kilo"].startswith(
                "failed, status 130, 2.3 s (ended by signal 2; MP Shared Memory Test Case: 2002 "),
                host_lines(out)["kilo"])


class TheRackTheMorningAfter(unittest.TestCase):
    """tests/fixtures/fleet-rack: india reset during a burn-in and resumed it
    (boot 1 and boot 2 in one file), juliet ran a self-test injection,
    kilo's records hold "result":null, lima's EDAC counters rose."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.junit = os.path.join(cls.tmp.name, "rack.xml")
        cls.rc, cls.out, cls.err = merge("--junit", cls.junit, os.path.join(FIXTURES, "fleet-rack"))
        cls.suites = {s.get("name"): s for s in ET.parse(cls.junit).getroot().findall("testsuite")}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_case(self, host):
        return [c for c in self.suites[host].findall("testcase") if c.get("name") == "kaltor run"][0]

    def test_verdicts_and_the_fleet_line(self):
        hosts = host_lines(self.out)
        self.assertEqual(hosts["india"], "reset during MP Cons8 (pass 3), 4 h 12 min in, status 6, "
                         "6480.0 s (the burn-in resumed (boot 2) and ended with status 6)")
        self.assertTrue(hosts["juliet"].startswith(
            "self-test injection: inject=shm, status 1, 0.3 s (a fault kaltor put in itself, not a "
            "hardware finding; caught: MP Shared Memory Test Case: 2002 Data mismatch"), hosts["juliet"])
        self.assertTrue(hosts["kilo"].startswith(
            'unreadable record at line 4: the case record\'s "result" is null where a result '
            'belongs, status 0'), hosts["kilo"])
        self.assertEqual(hosts["lima"], "hardware errors, status 4, 7.0 s (edac reported 1 error "
                         "(mc1 ue_count +1; mc1/dimm3 (P1 CHANNEL D DIMM 0) ue +1))")
        hw = [r for r in table_rows(self.out) if r[0] == "lima" and r[2] == "hardware: edac"]
        self.assertEqual(hw[0][3:5], ["failed", "1 error"])
        self.assertEqual(fleet_line(self.out), "4 hosts: 0 passed, 1 with hardware errors, 1 reset, "
                         "1 unreadable, 1 self-test injection (not counted)")
        self.assertEqual((self.rc, self.err), (3, ""))

    def test_reset_shows_its_evidence_and_both_boots(self):
        verdicts = self.out.split("\n\n")[1].splitlines()
        at = verdicts.index([l for l in verdicts if l.startswith("india: ")][0])
        self.assertEqual(verdicts[at + 1:at + 5], [
            "    evidence: pstore dmesg-efi-179830912001: Kernel panic - not syncing: Fatal machine check",
            "    evidence: pstore dmesg-efi-179830912001: mce: [Hardware Error]: CPU 1: Machine Check "
            "Exception: 5 Bank 4: be00000000800400",
            "    evidence: journal: mce: [Hardware Error]: Machine check events logged",
            "    evidence: pstore: dmesg-efi-179830912001"])
        rows = [r for r in table_rows(self.out) if r[0] == "india"]
        self.assertEqual([r[1] for r in rows if r[3] == "passed"], ["1", "1", "2", "2", "3", "3", "4", "4"])
        self.assertEqual(rows[-1][1:5], ["3", "running: MP Cons8", "reset", "-"])

    def test_junit_reset_is_a_failure_of_the_host_injection_none(self):
        f = self.run_case("india").find("failure")
        self.assertEqual(f.get("type"), "reset")
        self.assertTrue(f.get("message").startswith("reset during MP Cons8 (pass 3), 4 h 12 min in"))
        self.assertIn("evidence: pstore dmesg-efi-179830912001: Kernel panic", f.text)
        self.assertEqual(self.suites["india"].get("failures"), "1")
        juliet = self.suites["juliet"]
        self.assertEqual((juliet.get("failures"), juliet.get("errors"), juliet.get("skipped")),
                         ("0", "0", "2"))
        self.assertTrue(self.run_case("juliet").find("skipped").get("message").startswith(
            "self-test injection: inject=shm"))
        props = {p.get("name"): p.get("value") for p in juliet.find("properties")}
        self.assertEqual(props["injected"], "shm")
        self.assertEqual(self.run_case("kilo").find("failure").get("type"), "unreadable")
        self.assertEqual(self.run_case("lima").find("failure").get("type"), "hardware errors")

    def test_exit_statuses(self):
        rack = os.path.join(FIXTURES, "fleet-rack")
        cases = [
            ([os.path.join(FIXTURES, "fleet-maps")], 0),
            ([os.path.join(rack, "juliet.jsonl")], 0),
            ([os.path.join(FIXTURES, "fleet", "alpha.jsonl"), os.path.join(rack, "juliet.jsonl")], 0),
            ([os.path.join(rack, "india.jsonl"), os.path.join(rack, "juliet.jsonl")], 1),
            ([os.path.join(rack, "lima.jsonl")], 1),
            ([os.path.join(rack, "kilo.jsonl"), os.path.join(FIXTURES, "fleet")], 3),
        ]
        for paths, status in cases:
            self.assertEqual(merge(*paths)[0], status, paths)

    def test_record_text_cannot_drive_the_terminal(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(FIXTURES, "fleet-more", "hotel.jsonl")) as f:
                text = f.read().replace("Data mismatch", "Data\\u001b[2J\\u0007 mismatch")
            with open(os.path.join(d, "hotel.jsonl"), "w") as f:
                f.write(text)
            junit = os.path.join(d, "out.xml")
            rc, out, _ = merge("--junit", junit, d)
            self.assertEqual(rc, 1)
            self.assertIn("Data\\x1b[2J\\x07 mismatch", host_lines(out)["hotel"])
            self.assertNotIn("\x1b", out)
            ET.parse(junit)  # a control character would make it no XML at all


class HostsThatSentNothing(unittest.TestCase):
    def test_passing_host_alone_exits_0(self):
        rc, out, _ = merge(os.path.join(FIXTURES, "fleet", "alpha.jsonl"))
        self.assertEqual(rc, 0)
        self.assertEqual(fleet_line(out), "1 host: passed")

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
