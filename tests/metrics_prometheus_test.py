#!/usr/bin/env python3
"""The metrics file of --metrics-file against Prometheus's own tools.

    metrics_prometheus_test.py promtool KALTOR
    metrics_prometheus_test.py node-exporter KALTOR

promtool: a default run on two CPUs of the CPU set writes its file, and
`promtool check metrics` (Debian's prometheus package) finds nothing wrong
in it; the file holds the run's result and both default classes.

node-exporter: a run that fails (inject=shm) writes its file into a
directory that Debian's prometheus-node-exporter, started on a free
loopback port with its textfile collector alone, reads; its /metrics has
the run's samples and no textfile scrape error. The exporter is ended when
the test ends.

Each is skipped, with its reason, where its program is not installed
(tools/install-deps --tests installs both where it can).
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SHM = 'class="SharedMemory",method="MP Shared Memory Test Method"'


class Failure(Exception):
    pass


def skip(why):
    print("[  SKIPPED ] %s" % why)
    sys.exit(0)


def two_cpus():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        skip("needs two CPUs in the CPU set")
    return cpus[:2]


def run_kaltor(kaltor, path, extra, want_status):
    a, b = two_cpus()
    cmd = [kaltor, "--metrics-file", path, "-o", "M=%d+%d%s" % (a, b, extra)]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    out = r.stdout.decode("utf-8", "replace")
    if r.returncode != want_status:
        raise Failure("%s: status %d, not %d\n%s" % (" ".join(cmd), r.returncode, want_status,
                                                     out[-3000:]))
    left = sorted(os.listdir(os.path.dirname(path)))
    if left != [os.path.basename(path)]:
        raise Failure("the directory holds %s, not the metrics file alone" % left)
    with open(path) as f:
        return f.read()


def samples(text):
    """{series: value} of the sample lines of an exposition text."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, _, value = line.rpartition(" ")
            out[series] = float(value)
    return out


def expect(cond, what):
    if not cond:
        raise Failure(what)


def check_promtool(kaltor, scratch):
    promtool = shutil.which("promtool")
    if promtool is None:
        skip("promtool not found (Debian's prometheus package; tools/install-deps --tests)")
    path = os.path.join(scratch, "kaltor.prom")
    text = run_kaltor(kaltor, path, "", 0)
    with open(path) as f:
        r = subprocess.run([promtool, "check", "metrics"], stdin=f, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
    said = r.stdout.decode("utf-8", "replace").strip()
    expect(r.returncode == 0 and said == "",
           "promtool check metrics: status %d\n%s\n%s" % (r.returncode, said, text))
    s = samples(text)
    expect(s.get("kaltor_run_exit_status") == 0 and s.get("kaltor_run_passed") == 1,
           "the file does not hold the passed result:\n" + text)
    for cls in ("ECacheCoherency", "SynchronizationPrimitives"):
        passed = sum(v for k, v in s.items()
                     if k.startswith('kaltor_cases_passed{class="%s",' % cls))
        expect(passed > 0, "no passed case of %s in the file:\n%s" % (cls, text))
    print("promtool check metrics: the file of a default run on two CPUs passes (%d samples)"
          % len(s))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_node_exporter(kaltor, scratch):
    exporter = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
    if exporter is None:
        skip("prometheus-node-exporter not found (Debian's package of that name; "
             "tools/install-deps --tests)")
    path = os.path.join(scratch, "kaltor.prom")
    text = run_kaltor(kaltor, path, ",inject=shm", 1)
    port = free_port()
    url = "http://127.0.0.1:%d/metrics" % port
    proc = subprocess.Popen(
        [exporter, "--web.listen-address=127.0.0.1:%d" % port, "--collector.disable-defaults",
         "--collector.textfile", "--collector.textfile.directory=" + scratch],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        body, deadline = None, time.monotonic() + 10
        while body is None:
            if proc.poll() is not None:
                raise Failure("node_exporter ended with status %d:\n%s" % (
                    proc.returncode, proc.stdout.read().decode("utf-8", "replace")))
            try:
                body = urllib.request.urlopen(url, timeout=2).read().decode("utf-8", "replace")
            except OSError:
                if time.monotonic() > deadline:
                    raise Failure("node_exporter did not answer on %s within 10 s" % url)
                time.sleep(0.1)
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    s = samples(body)
    expect(s.get("node_textfile_scrape_error") == 0,
           "node_exporter could not read the file:\n" +
           "\n".join(l for l in body.splitlines() if "textfile" in l))
    # The exporter sorts the labels of a series by name.
    want = {
        "kaltor_run_exit_status": 1,
        "kaltor_run_passed": 0,
        "kaltor_run_injected": 1,
        'kaltor_cases_failed{%s}' % ",".join(sorted(SHM.split(","))): 1,
    }
    for series, value in want.items():
        expect(s.get(series) == value, "%s is %s in node_exporter's /metrics, not %s\n%s" % (
            series, s.get(series), value, "\n".join(l for l in body.splitlines()
                                                      if l.startswith("kaltor_"))))
    kaltor = [k for k in s if re.match(r"kaltor_", k)]
    expect(len(kaltor) == len(samples(text)),
           "node_exporter serves %d kaltor samples, the file holds %d" % (len(kaltor),
                                                                          len(samples(text))))
    print("node_exporter's textfile collector serves the %d samples of a failed run" % len(kaltor))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("promtool", "node-exporter"):
        print(__doc__.strip().splitlines()[2].strip())
        return 2
    scratch = tempfile.mkdtemp(prefix="kaltor_metrics_")
    try:
        (check_promtool if sys.argv[1] == "promtool" else check_node_exporter)(sys.argv[2], scratch)
    except (Failure, subprocess.TimeoutExpired) as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
