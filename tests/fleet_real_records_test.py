#!/usr/bin/env python3
"""The fleet tools on records the built kaltor writes, on two CPUs of the
CPU set: a run of two short methods with the map, read by kaltor-merge and
kaltor-report with no unreadable line and passed, and a run with
inject=shm, which both show as a self-test injection, not as failed, with
the fleet passing.

    fleet_real_records_test.py KALTOR MERGE REPORT
"""

import html
import os
import re
import subprocess
import sys
import tempfile


def fail(why):
    print("FAILED: %s" % why)
    sys.exit(1)


def main(kaltor, merge, report):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        print("[  SKIPPED ] needs two CPUs in the CPU set")
        return 0
    pair = "%d+%d" % (cpus[0], cpus[1])
    with tempfile.TemporaryDirectory() as d:
        runs = {"plain": (["-j", "-t", "120", "--map", "-o",
                           "M=%s,method=SharedMemory+IOCacheCoherency" % pair], 0),
                "selftest": (["-j", "-t", "120", "-o", "M=%s,inject=shm" % pair], 1)}
        for name, (args, want) in runs.items():
            with open(os.path.join(d, name + ".jsonl"), "wb") as out:
                p = subprocess.run([kaltor] + args, stdout=out, stderr=subprocess.PIPE,
                                   timeout=150)
            if p.returncode != want:
                fail("kaltor %s ended with %d, not %d: %s" % (" ".join(args), p.returncode, want,
                                                              p.stderr.decode()[-2000:]))
        m = subprocess.run([sys.executable, merge, d], capture_output=True, text=True, timeout=60)
        r = subprocess.run([sys.executable, report, d], capture_output=True, text=True,
                           timeout=60)
    print(m.stdout)
    if m.returncode != 0 or m.stderr or "Traceback" in r.stderr:
        fail("kaltor-merge ended with %d (%s), kaltor-report with %d (%s)" % (
            m.returncode, m.stderr, r.returncode, r.stderr))
    lines = {l.split(": ", 1)[0]: l.split(": ", 1)[1] for l in m.stdout.splitlines()
             if l.startswith(("plain: ", "selftest: "))}
    if not lines.get("plain", "").startswith("passed, status 0"):
        fail("the plain run is not passed: %r" % lines.get("plain"))
    if not lines.get("selftest", "").startswith("self-test injection: inject=shm, status 1") or \
            "caught: " not in lines["selftest"]:
        fail("the injected run is not a caught self-test injection: %r" % lines.get("selftest"))
    if "unreadable" in m.stdout:
        fail("a record the built kaltor writes was not read")
    last = m.stdout.rstrip("\n").splitlines()[-1]
    if last != "2 hosts: all 1 passed, 1 self-test injection (not counted)":
        fail("fleet line %r" % last)
    if r.returncode != 0:
        fail("kaltor-report ended with %d: %s" % (r.returncode, r.stderr))
    badges = dict(re.findall(r'<td class="host">(\w+).*?<span class="badge \w+">(.*?)</span>',
                             r.stdout, re.S))
    if badges != {"plain": "passed", "selftest": "self-test injection"}:
        fail("the page's verdicts: %s" % badges)
    if "self-test injection: inject=shm" not in html.unescape(r.stdout):
        fail("the page does not name the injection")
    if '<svg xmlns="http://www.w3.org/2000/svg" class="map"' not in r.stdout:
        fail("the page has no map of the plain run")
    print("both runs read: plain passed, selftest a self-test injection of shm")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
