"""The reader of kaltor's -j records, shared by kaltor-merge and kaltor-report.

A records file is the -j output of one kaltor run on one host: message lines
(with "type") and structured records (with "record"), one JSON object a line.
The reader keeps what the tools need of them: the run record, the case
records and the case that was running when the records stop, the hardware
records, the summary, the map, the final line and the messages, each
message tied to the case it came in. Host.verdict says what became of the
run. Python 3 standard library only.
"""

import json
import os

# The generic reports a failing case, method, class and run add on top of
# the detector's own (8103 case, 8102 method, 8101 class, 8100 the test).
WRAPPER_REPORTS = frozenset((8100, 8101, 8102, 8103))

# Statuses of a run ended by SIGINT or SIGTERM: an operator or a job
# scheduler stopped it, which is not a finding about the hardware.
INTERRUPT_STATUSES = (130, 143)


class RecordsError(Exception):
    """A path on the command line that cannot be read."""


class Host:
    def __init__(self, label, path):
        self.label = label
        self.path = path
        self.run = None
        self.cases = []
        self.case_messages = []  # per case record: the messages that came during it
        self.open_case = None  # case_start (or progress) with no case record after it
        self.hardware = []
        self.summary = None
        self.map = None
        self.final = None
        self.records = 0
        self.bad_lines = 0
        self.last_time = None
        self.last_progress = None
        self.messages = []  # every message line (any type), in order
        self.errors = []  # texts of error messages (types 1 and 2)
        self.read_error = None  # the file could not be read

    @property
    def interrupted(self):
        """Ended by SIGINT/SIGTERM with nothing found before that."""
        if self.final is None or self.final.get("status") not in INTERRUPT_STATUSES:
            return False
        if any(c.get("result") == "failed" for c in self.cases):
            return False
        return not any(hw.get("errors") for hw in self.hardware)

    @property
    def verdict(self):
        """(passed, word, reason)"""
        if self.records == 0:
            return False, "sent nothing", self.nothing_reason()
        if self.final is None:
            return False, "cut off", self.cut_reason()
        status = self.final.get("status")
        if status == 0:
            return True, "passed", None
        why = {
            2: "command line rejected",
            3: "fewer than two CPUs, nothing tested",
            4: "the hardware reported errors",
            5: "a report file could not be written",
            124: "time limit",
        }.get(status)
        if why is None and isinstance(status, int) and status > 128:
            why = "ended by signal %d" % (status - 128)
        if self.interrupted:
            cut = [c for c in self.cases if c.get("result") == "interrupted"]
            if cut:
                why += " during %s" % where(cut[-1])
            return False, "interrupted", why
        parts = [p for p in (why, self.finding()) if p]
        return False, "failed", "; ".join(parts) or None

    def detector_reports(self):
        """(case, number, text) of every report of the failed cases that is
        not one of the generic wrappers, in order; text None when the
        records hold no message of that number during the case."""
        found = []
        for c, msgs in zip(self.cases, self.case_messages):
            if c.get("result") != "failed":
                continue
            for n in c.get("reports") or []:
                if not isinstance(n, int) or n in WRAPPER_REPORTS:
                    continue
                texts = [m.get("text") for m in msgs if m.get("number") == n]
                found.append((c, n, texts[0] if texts else None))
        return found

    def finding(self):
        """What a failed run found, in one text: the detector's first
        report, else the last error that is not a wrapper, else the last."""
        det = self.detector_reports()
        if det:
            c, n, text = det[0]
            s = "%s: %s %s" % (c.get("case", "?"), n, text) if text else \
                "%s: report %s" % (c.get("case", "?"), n)
            if len(det) > 1:
                s += " (and %d more report%s)" % (len(det) - 1, "s" if len(det) > 2 else "")
            return s
        own = [m for m in self.messages if m.get("type") in (1, 2)
               and m.get("number") not in WRAPPER_REPORTS]
        if own:
            return "%s %s" % (own[-1].get("number"), own[-1].get("text"))
        return self.errors[-1] if self.errors else None

    def nothing_reason(self):
        if self.path is None:
            return "no records file for this host"
        if self.read_error:
            return self.read_error
        if self.bad_lines:
            return "no JSON record in %s (%d lines that are not records)" % (
                self.path, self.bad_lines)
        return "no record in %s" % self.path

    @property
    def cut_in(self):
        """The case a cut-off run was in, "CASE (pass N)", or None."""
        return where(self.open_case) if self.open_case else None

    def cut_reason(self):
        parts = ["records stop before the final line"]
        if self.last_time:
            parts.append("last record at %s" % self.last_time)
        if self.open_case is None and self.cases:
            parts.append("after %s" % where(self.cases[-1]))
        return "; ".join(parts)

    @property
    def hostname(self):
        if self.run and self.run.get("host"):
            return self.run["host"]
        return self.label


def where(rec):
    """A case record, case_start or progress record as "CASE (pass N)"."""
    s = "%s (pass %s" % (rec.get("case"), rec.get("pass"))
    if rec.get("try") not in (None, 1):
        s += ", try %s" % rec["try"]
    return s + ")"


def same_case(a, b):
    return all(a.get(k) == b.get(k) for k in ("pass", "class", "method", "case"))


def read_host(label, path):
    h = Host(label, path)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        h.read_error = "cannot read %s: %s" % (path, e.strerror)
        h.errors.append(h.read_error)
        return h
    during = []  # messages since the last case boundary
    for raw in data.decode("utf-8", "replace").splitlines():
        line = raw.strip()
        if not line:
            continue
        try:
            rec = json.loads(line)
        except ValueError:
            h.bad_lines += 1  # a line cut by the ending of the machine, or not a record
            continue
        if not isinstance(rec, dict):
            h.bad_lines += 1
            continue
        h.records += 1
        h.last_time = rec.get("time", h.last_time)
        kind = rec.get("record")
        if kind == "run":
            h.run = rec
        elif kind == "case_start":
            h.open_case = rec
            during = []
        elif kind == "case":
            h.cases.append(rec)
            h.case_messages.append(during)
            during = []
            h.open_case = None
        elif kind == "hardware":
            h.hardware.append(rec)
        elif kind == "summary":
            h.summary = rec
        elif kind == "map":
            h.map = rec
        elif kind == "progress":
            h.last_progress = rec
            # Records of a kaltor that writes no case_start: the progress
            # of a case says it was running.
            if h.open_case is None or not same_case(h.open_case, rec):
                h.open_case = rec
        elif kind is None and rec.get("type") == 0 and "status" in rec:
            h.final = rec
        elif kind is None and "type" in rec:
            h.messages.append(rec)
            during.append(rec)
            if rec.get("type") in (1, 2):
                h.errors.append("%s %s" % (rec.get("number"), rec.get("text")))
    return h


def label_of(root, path):
    rel = os.path.relpath(path, root)
    parts = rel.split(os.sep)
    if len(parts) > 1:
        return parts[0]
    base = os.path.basename(path)
    return base.split(".")[0] or base


def collect(paths, expect, walk_errors=None):
    """The hosts of PATHs (files, or directories read recursively) and of
    the --expect names that have no file. Raises RecordsError for a path
    that does not exist. Directories that cannot be listed go to
    walk_errors when a list is given, and are passed over otherwise."""
    hosts = []
    for p in paths:
        if os.path.isdir(p):
            found = []
            onerror = walk_errors.append if walk_errors is not None else None
            for d, _, files in os.walk(p, onerror=onerror):
                for name in sorted(files):
                    if name.startswith(".") or not name.endswith((".jsonl", ".json")):
                        continue
                    found.append(os.path.join(d, name))
            for f in sorted(found):
                hosts.append(read_host(label_of(p, f), f))
        elif os.path.exists(p):
            base = os.path.basename(p)
            hosts.append(read_host(base.split(".")[0] or base, p))
        else:
            raise RecordsError("%s: no such file or directory" % p)
    # Two files of one name: keep both, told apart.
    seen = {}
    for h in hosts:
        n = seen.get(h.label, 0) + 1
        seen[h.label] = n
        if n > 1:
            h.label = "%s#%d" % (h.label, n)
    for name in expect:
        if name not in seen:
            hosts.append(Host(name, None))
    return hosts


def fmt_count(c):
    if c.get("count") is None:
        return "-"
    if c.get("count_name"):
        return "%s %s" % (c["count"], c["count_name"])
    return str(c["count"])


def fmt_duration(v):
    if v is None:
        return "-"
    try:
        return "%.3f s" % float(v)
    except (TypeError, ValueError):
        return str(v)


def case_name(c):
    name = "%s: %s" % (c.get("method", "?"), c.get("case", "?"))
    if c.get("try", 1) not in (None, 1):
        name += " (try %s)" % c["try"]
    return name
