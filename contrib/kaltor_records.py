"""The reader of kaltor's -j records, shared by kaltor-merge and kaltor-report.

A records file is the -j output of kaltor on one host: message lines (with
"type") and structured records (with "record"), one JSON object a line. It
may hold several runs one after the other (a burn-in resumed after a reset
appends to the file it wrote before the machine went away). The reader
keeps what the tools need: the runs, their case records, the case that was
running when the records stop, the hardware records, the summary, the map,
the previous_run record, the final line and the messages, each message
tied to the case it came in.

Every record is checked before it is used (kaltor_lines.py beside this
file): a line that is not UTF-8 JSON, a record cut short in the middle of
a run, a field of the wrong type, null where a value belongs, or nesting
deeper than any record kaltor writes makes the line unreadable (Host.bad:
line number and why), never an exception. A line cut short right before
a new run begins, or at the end of the file, is where the machine or the
job went away: the run it belongs to was cut off.

Host.verdict says what became of the host, and fleet() what became of the
fleet, so that kaltor-merge and kaltor-report count alike. Python 3
standard library only.
"""

import collections
import os
import re
import statistics

from kaltor_lines import parse_line, pieces, record_kind

# The generic reports a failing case, method, class and run add on top of
# the detector's own (8103 case, 8102 method, 8101 class, 8100 the test).
WRAPPER_REPORTS = frozenset((8100, 8101, 8102, 8103))

# Statuses of a run ended by SIGINT or SIGTERM: an operator or a job
# scheduler stopped it, which is not a finding about the hardware.
INTERRUPT_STATUSES = (130, 143)
# Every method passed, the machine's error sources reported errors.
HARDWARE_STATUS = 4
# The previous run of the state file ended with the machine.
RESET_STATUS = 6
# "Fault injected for this run: inject=NAME (...)": a run of a kaltor that
# writes no "injected" field still says so.
INJECT_MESSAGE = 8284

# The host verdicts, in the order the fleet line counts them. A self-test
# injection is never a finding: the fleet's verdict does not count it.
VERDICTS = ("passed", "failed", "hardware errors", "reset", "interrupted", "cut off",
            "sent nothing", "unreadable", "self-test injection")
FLEET_OK = ("passed", "self-test injection")

# Exit statuses of both tools (kaltor-report: 0 or 3 once the page is written).
EXIT_PASSED, EXIT_NOT_PASSED, EXIT_USAGE, EXIT_UNREADABLE = 0, 1, 2, 3

class RecordsError(Exception):
    """A path on the command line that does not exist."""


Verdict = collections.namedtuple("Verdict", "ok word headline reason evidence")
Verdict.__doc__ = """What became of a host. ok: it counts as passed for the fleet
(passed, or a self-test injection); word: one of VERDICTS; headline: the
word with where it happened ("cut off in MP Xcall munmap (pass 1)"); reason:
what the records say about it, hardware errors included, or None;
evidence: the lines a reset left (pstore, the journal)."""


# --- runs and hosts -------------------------------------------------------------------

class Run:
    """The records of one run of kaltor, from its first line on."""

    def __init__(self, line):
        self.line = line
        self.run = None
        self.cases = []
        self.case_messages = []  # per case record: the messages that came during it
        self.open_case = None  # case_start (or progress) with no case record after it
        self.hardware = []
        self.summary = None
        self.map = None
        self.final = None
        self.previous_run = None
        self.messages = []  # every message line (any type), in order
        self.records = 0
        self.last_time = None
        self.last_progress = None
        self.cut_short = None  # line of a record cut short where the run ends
        self._during = []  # messages since the last case boundary

    @property
    def injected(self):
        """The inject= name of a self-test injection run, else None."""
        for rec in (self.run, self.summary):
            if rec and rec.get("injected"):
                return rec["injected"]
        for m in self.messages:
            if m.get("number") == INJECT_MESSAGE:
                got = re.search(r"inject=([\w-]+)", m.get("text", ""))
                return got.group(1) if got else "an injected fault"
        return None

    @property
    def status(self):
        return self.final.get("status") if self.final else None

    def hardware_errors(self):
        return [hw for hw in self.hardware if hw.get("errors")]

    def failed_cases(self):
        return [c for c in self.cases if c.get("result") == "failed"]

    def add(self, rec):
        self.records += 1
        self.last_time = rec.get("time", self.last_time)
        kind = record_kind(rec)
        if kind == "run":
            self.run = rec
        elif kind == "case_start":
            self.open_case = rec
            self._during = []
        elif kind == "case":
            self.cases.append(rec)
            self.case_messages.append(self._during)
            self._during = []
            self.open_case = None
        elif kind == "hardware":
            self.hardware.append(rec)
        elif kind == "summary":
            self.summary = rec
        elif kind == "map":
            self.map = rec
        elif kind == "previous_run":
            self.previous_run = rec
        elif kind == "progress":
            self.last_progress = rec
            # Records of a kaltor that writes no case_start: the progress
            # of a case says it was running.
            if self.open_case is None or not same_case(self.open_case, rec):
                self.open_case = rec
        elif kind == "final":
            self.final = rec
        elif kind == "message":
            self.messages.append(rec)
            self._during.append(rec)


def _starts_run(rec):
    """Whether rec is the first record of a run: its "Starting kaltor" line,
    its run record, or the final line of a run whose command line was
    rejected (status 2: it writes nothing before it but messages)."""
    kind = record_kind(rec)
    return kind == "run" or kind == "message" and rec.get("text") == "Starting kaltor" or \
        kind == "final" and rec.get("status") == 2


class Host:
    def __init__(self, label, path):
        self.label = label
        self.path = path
        self.shown_path = printable(path) if path is not None else None
        self.runs = []
        self.bad = []  # (line, why) of each line that cannot be read
        self.records = 0
        self.cut_lines = 0  # lines cut short where a run ends
        self.read_error = None  # the file could not be read
        self._done()

    def _done(self):
        """The host's view of its runs: the last run's run record, final
        line and open case; the cases, hardware records and messages of
        every run."""
        last = self.runs[-1] if self.runs else Run(0)
        self.run = last.run
        self.final = last.final
        self.open_case = last.open_case
        self.summary = last.summary
        self.last_time = last.last_time
        self.last_progress = last.last_progress
        self.map = next((r.map for r in reversed(self.runs) if r.map is not None), None)
        self.cases = [c for r in self.runs for c in r.cases]
        self.case_messages = [m for r in self.runs for m in r.case_messages]
        self.hardware = [hw for r in self.runs for hw in r.hardware]
        self.messages = [m for r in self.runs for m in r.messages]
        self.errors = ["%s %s" % (m.get("number"), m.get("text")) for m in self.messages
                       if m.get("type") in (1, 2)]
        if self.read_error:
            self.errors.append(self.read_error)
        self.resets = [r.previous_run for r in self.runs if r.previous_run]
        self.verdict = _verdict(self)

    @property
    def hostname(self):
        if self.run and self.run.get("host"):
            return self.run["host"]
        return self.label

    @property
    def cut_in(self):
        """The case a cut-off run was in, "CASE (pass N)", or None."""
        return where(self.open_case) if self.open_case else None

    @property
    def injected(self):
        return self.runs[-1].injected if self.runs else None

    def injected_run(self, index):
        """The inject= name of the run the index-th case record came in."""
        for r in self.runs:
            if index < len(r.cases):
                return r.injected
            index -= len(r.cases)
        return None

    def hardware_text(self):
        """"edac reported 2 errors (mc0 ce_count +2; ...)", or None."""
        parts = []
        for hw in self.hardware:
            if hw.get("errors"):
                n = hw["errors"]
                parts.append("%s reported %d error%s%s" % (
                    hw.get("source"), n, "" if n == 1 else "s",
                    " (%s)" % hw["detail"] if hw.get("detail") else ""))
        return "; ".join(parts) or None


def printable(name):
    """A file name as text any output can hold (a byte of a name that is
    not UTF-8 becomes U+FFFD)."""
    return name.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def read_host(label, path):
    h = Host(printable(label), path)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        h.read_error = "cannot read %s: %s" % (h.shown_path, e.strerror)
        h._done()
        return h
    state = {"run": None, "fresh": False}

    def place(n, rec):
        """Add rec to its run: a new one after a final line, at the first
        record of a run when the current one holds more than messages (the
        messages of option parsing come before "Starting kaltor"), and
        after a run that ended with a record cut short."""
        run = state["run"]
        if run is None or state["fresh"] or run.final is not None or \
                _starts_run(rec) and run.records > len(run.messages):
            run = state["run"] = Run(n)
            h.runs.append(run)
            state["fresh"] = False
        run.add(rec)
        h.records += 1

    def cut_short(line):
        if state["run"] is not None:
            state["run"].cut_short = line
        h.cut_lines += 1
        state["fresh"] = True

    pending = None  # (line, why, cut short): judged by what comes after it
    held = []  # messages after a record cut short, until a run begins or a record of a run
    for n, piece in pieces(data):
        rec, why, cut = parse_line(piece)
        if rec is None:
            if pending:
                h.bad.append(pending[:2] if not pending[2] else
                             (pending[0], "a record cut short in the middle of a run"))
            for m in held:
                place(*m)
            held, pending = [], (n, why, cut)
            continue
        if pending and pending[2] and record_kind(rec) == "message" and not _starts_run(rec):
            held.append((n, rec))
            continue
        if pending:
            if pending[2] and _starts_run(rec):
                # Where the previous run ended with its machine or its job.
                cut_short(pending[0])
            else:
                h.bad.append(pending[:2] if not pending[2] else
                             (pending[0], "a record cut short in the middle of a run"))
            pending = None
        for m in held:
            place(*m)
        held = []
        place(n, rec)
    if pending:
        if pending[2]:
            cut_short(pending[0])
        else:
            h.bad.append(pending[:2])
    for m in held:
        place(*m)
    h._done()
    return h


# --- verdicts -------------------------------------------------------------------------

def where(rec):
    """A case record, case_start or progress record as "CASE (pass N)"."""
    s = "%s (pass %s" % (rec.get("case"), rec.get("pass"))
    if rec.get("try") not in (None, 1):
        s += ", try %s" % rec["try"]
    return s + ")"


def same_case(a, b):
    return all(a.get(k) == b.get(k) for k in ("pass", "class", "method", "case"))


def fmt_span(s):
    """Seconds as "4 h 12 min", "12 min 5 s", "42 s"."""
    s = int(s)
    if s >= 3600:
        return "%d h %d min" % (s // 3600, s % 3600 // 60)
    if s >= 60:
        return "%d min %d s" % (s // 60, s % 60)
    return "%d s" % s


def reset_text(p):
    """A previous_run record as "reset during MP Cons8 (pass 3), 4 h 12 min in"."""
    case, pass_, nxt = p.get("case"), p.get("pass"), p.get("next_case")
    in_pass = " (pass %s)" % pass_ if pass_ is not None else ""
    if p.get("state") == "running" and case:
        s = "reset during %s%s" % (case, in_pass)
    elif case and nxt:
        s = "reset after %s%s, before %s" % (case, in_pass, nxt)
    elif case:
        s = "reset after %s%s" % (case, in_pass)
    elif nxt:
        s = "reset between cases, before %s%s" % (nxt, in_pass)
    elif pass_ is not None:
        s = "reset between passes, after pass %s" % pass_
    else:
        s = "reset"
    if p.get("ran_s") is not None and p["ran_s"] >= 0:
        s += ", %s in" % fmt_span(p["ran_s"])
    return s


def reset_evidence(p):
    lines = list(p.get("evidence") or [])
    if not lines:
        lines.append("no machine check, EDAC, panic, watchdog, hung task or soft lockup line "
                     "in pstore or the previous boot's journal")
    if p.get("pstore"):
        lines.append("pstore: %s" % ", ".join(p["pstore"]))
    return lines


STATUS_WHY = {
    2: "command line rejected",
    3: "fewer than two CPUs, nothing tested",
    4: "the hardware reported errors",
    5: "a report file could not be written",
    6: "the previous run ended with the machine",
    124: "time limit",
}


def status_why(status):
    why = STATUS_WHY.get(status)
    if why is None and isinstance(status, int) and status > 128:
        why = "ended by signal %d" % (status - 128)
    return why


def detector_reports(runs):
    """(case, number, text) of every report of the failed cases of runs that
    is not one of the generic wrappers, in order; text None when the
    records hold no message of that number during the case."""
    found = []
    for r in runs:
        for c, msgs in zip(r.cases, r.case_messages):
            if c.get("result") != "failed":
                continue
            for n in c.get("reports") or []:
                if n in WRAPPER_REPORTS:
                    continue
                texts = [m.get("text") for m in msgs if m.get("number") == n]
                found.append((c, n, texts[0] if texts else None))
    return found


def finding(runs):
    """What failed runs found, in one text: the detector's first report,
    else the last error that is not a wrapper, else the last error."""
    det = detector_reports(runs)
    if det:
        c, n, text = det[0]
        s = "%s: %s %s" % (c.get("case", "?"), n, text) if text else \
            "%s: report %s" % (c.get("case", "?"), n)
        if len(det) > 1:
            s += " (and %d more report%s)" % (len(det) - 1, "s" if len(det) > 2 else "")
        return s
    msgs = [m for r in runs for m in r.messages if m.get("type") in (1, 2)]
    own = [m for m in msgs if m.get("number") not in WRAPPER_REPORTS]
    if own:
        return "%s %s" % (own[-1].get("number"), own[-1].get("text"))
    return "%s %s" % (msgs[-1].get("number"), msgs[-1].get("text")) if msgs else None


def _fails(r):
    """Whether a run that injected nothing failed: a failed case, or a
    final line whose status is a failure."""
    if r.injected:
        return False
    s = r.status
    return bool(r.failed_cases()) or s is not None and s not in (
        0, HARDWARE_STATUS, RESET_STATUS) + INTERRUPT_STATUSES


def _nothing_reason(h):
    if h.path is None:
        return "no records file for this host"
    if h.bad or h.cut_lines:
        n = len(h.bad) + h.cut_lines
        return "no whole record in %s (%d line%s: %s)" % (
            h.shown_path, n, "" if n == 1 else "s", (h.bad or [(0, "a record cut short")])[0][1])
    return "no record in %s" % h.shown_path


def _cut_reason(h):
    parts = ["records stop before the final line"]
    if h.last_time:
        parts.append("last record at %s" % h.last_time)
    if h.open_case is None and h.cases:
        parts.append("after %s" % where(h.cases[-1]))
    return "; ".join(parts)


def _verdict(h):
    def v(ok, word, headline, *reason, evidence=()):
        text = "; ".join(p for p in reason if p) or None
        return Verdict(ok, word, headline or word, text, list(evidence))

    if h.read_error:
        return v(False, "unreadable", None, h.read_error)
    if not h.runs:
        return v(False, "sent nothing", None, _nothing_reason(h))
    last = h.runs[-1]
    hw = h.hardware_text()
    bad = "unreadable record at line %d: %s" % h.bad[0] if h.bad else None
    also_bad = "also %s" % bad if bad else None
    earlier = [r for r in h.runs[:-1] if r.final is None]
    earlier_cut = "an earlier run in this file (from line %d) was cut off" % earlier[-1].line \
        if earlier and not h.resets else None
    failing = [r for r in h.runs if _fails(r)]
    fail_text = None
    if failing:
        s = failing[-1].status
        why = status_why(s) if s not in (None, 1) else None
        fail_text = "; ".join(p for p in (why, finding(failing)) if p)
        if failing[-1] is not last:
            fail_text = "a run from line %d failed: %s" % (failing[-1].line, fail_text)
    then_cut = "the records of the run from line %d stop before the final line%s" % (
        last.line, " (in %s)" % where(last.open_case) if last.open_case else "") \
        if last.final is None else None

    if h.resets:
        heads = [reset_text(p) for p in h.resets]
        evidence = [e for p in h.resets for e in reset_evidence(p)]
        resumed = "the burn-in resumed (boot %s) and ended with status %s" % (
            (last.run or {}).get("boot") or "?", last.status) \
            if last.final is not None and not failing else None
        return v(False, "reset", heads[-1], "; ".join(heads[:-1]) and "earlier: " + "; ".join(
            heads[:-1]), resumed, fail_text and "then " + fail_text,
            hw and "hardware errors: " + hw, then_cut, also_bad, evidence=evidence)
    if failing:
        return v(False, "failed", None, fail_text, hw and "hardware errors: " + hw,
                 then_cut, also_bad)
    if hw or any(r.status == HARDWARE_STATUS for r in h.runs):
        inj = "during a self-test injection of %s" % last.injected if last.injected else None
        return v(False, "hardware errors", None, hw or "the final line says so (status 4)",
                 inj, then_cut, also_bad)
    if last.injected:
        if last.final is None:
            how = "the records stop before the final line"
        elif last.failed_cases() or last.status not in (0, None):
            how = "caught: %s" % (finding([last]) or status_why(last.status) or
                                  "status %s" % last.status)
        else:
            how = "not caught: the run passed"
        return v(True, "self-test injection", "self-test injection: inject=%s" % last.injected,
                 "a fault kaltor put in itself, not a hardware finding; " + how, also_bad)
    if bad:
        more = " (and %d more)" % (len(h.bad) - 1) if len(h.bad) > 1 else ""
        return v(False, "unreadable", bad + more,
                 "the other records say: %s" % (
                     "passed" if last.status == 0 else
                     "cut off" if last.final is None else "status %s" % last.status))
    if last.final is None:
        return v(False, "cut off", "cut off in %s" % h.cut_in if h.cut_in else None,
                 _cut_reason(h))
    s = last.status
    if s in INTERRUPT_STATUSES:
        why = status_why(s)
        cut = [c for c in last.cases if c.get("result") == "interrupted"]
        if cut:
            why += " during %s" % where(cut[-1])
        return v(False, "interrupted", None, why, earlier_cut)
    if s == RESET_STATUS:
        return v(False, "reset", None, status_why(s) + " (no previous_run record in the file)")
    return v(True, "passed", None, earlier_cut)


def fleet(hosts):
    """(line, exit status, {word: [labels]}) of the fleet: "3 hosts: 1
    passed, 1 failed, 1 cut off"; the status 3 when a record of any host
    could not be read (a finding of that host keeps its verdict, and the
    line says so), else 1 when a host that counts did not pass, else 0."""
    by = collections.OrderedDict((w, []) for w in VERDICTS)
    for h in hosts:
        by.setdefault(h.verdict.word, []).append(h.label)
    n = len(hosts)
    counted = n - len(by["self-test injection"])
    if counted and len(by["passed"]) == counted:
        parts = ["passed" if n == 1 else "all passed" if counted == n
                 else "all %d passed" % counted]
    elif counted:
        parts = ["%d passed" % len(by["passed"])]
    else:
        parts = []
    for w in VERDICTS[1:-1]:
        if by[w]:
            parts.append("%d %s" % (len(by[w]), "with hardware errors" if w == "hardware errors"
                                    else w))
    if by["self-test injection"]:
        parts.append("%s (not counted)" % plural(len(by["self-test injection"]),
                                                 "self-test injection"))
    line = "%s: %s" % (plural(n, "host"), ", ".join(parts))
    also = [h for h in hosts if h.bad and h.verdict.word not in ("unreadable", "sent nothing")]
    if also:
        line += "; %s also %s unreadable records" % (plural(len(also), "host"),
                                                     "has" if len(also) == 1 else "have")
    if by["unreadable"] or also:
        status = EXIT_UNREADABLE
    elif counted > len(by["passed"]):
        status = EXIT_NOT_PASSED
    else:
        status = EXIT_PASSED
    return line, status, by


# --- the CPU-pair hand-off maps of a fleet ------------------------------------------------

# Bands of a map's pair times: where two neighbouring sorted times differ by
# more than six typical pair spreads and a tenth, as kaltor itself splits a
# group; a cluster of fewer than a twentieth of the pairs (at least 2) is no band.
BAND_GAP_SPREADS, BAND_GAP_SHARE = 6.0, 0.10
# A band differs from a sibling's when its median differs by more than
# 15 % of the sibling's and by more than 5 ns, or its size by more than
# 10 % of the sibling's and by more than one pair; a host is flagged when it
# differs so from more than half of its siblings (at least two).
MAP_MEDIAN_SHARE, MAP_MEDIAN_NS = 0.15, 5.0
MAP_SIZE_SHARE, MAP_SIZE_PAIRS = 0.10, 1
MAP_MARGIN_TEXT = ("Hosts of one CPU model and CPU count, three or more, are compared band by "
                   "band. A host is flagged when, against more than half of its siblings, a "
                   "band's median differs by more than 15 % and more than 5 ns, or a band's "
                   "size by more than 10 % and more than one pair.")


def map_bands(m):
    """[(pairs, median ns)] of the bands of a map record, fastest first, or
    None when it has no square matrix of two or more measured pairs."""
    cpus, ns = m.get("cpus"), m.get("ns")
    if not isinstance(cpus, list) or not isinstance(ns, list) or len(ns) != len(cpus) or \
            any(len(r) != len(cpus) for r in ns):
        return None
    spread = m.get("spread_ns")
    if not isinstance(spread, list) or len(spread) != len(cpus) or \
            any(len(r) != len(cpus) for r in spread):
        spread = None
    n = len(cpus)
    vals = sorted(ns[i][j] for i in range(n) for j in range(i + 1, n) if ns[i][j] is not None)
    if len(vals) < 2:
        return None
    spreads = [spread[i][j] for i in range(n) for j in range(i + 1, n)
               if spread and spread[i][j] is not None and ns[i][j] is not None]
    typical = statistics.median(spreads) if spreads else 0.0
    least = max(2, len(vals) // 20)
    bands, first = [], 0
    for k in range(1, len(vals) + 1):
        if k < len(vals) and vals[k] - vals[k - 1] <= max(BAND_GAP_SPREADS * typical,
                                                          BAND_GAP_SHARE * vals[k - 1]):
            continue
        if k - first >= least:
            bands.append((k - first, statistics.median(vals[first:k])))
        first = k
    return bands or [(len(vals), statistics.median(vals))]


def band_name(k, n):
    names = {1: ("band",), 2: ("fast band", "slow band"),
             3: ("fast band", "middle band", "slow band")}.get(n)
    return names[k] if names else "band %d of %d" % (k + 1, n)


def _differs(a, b, share, least):
    return abs(a - b) > share * abs(b) and abs(a - b) > least


def _fig(x):
    return "%.0f" % x


def compare_maps(hosts):
    """{label: text} of the hosts whose map differs from its siblings'
    ("map differs from its 3 siblings: slow band 310 ns against 225 ns"),
    and [(cpu model, CPU count, [labels])] of the sets compared."""
    sets = collections.OrderedDict()
    for h in hosts:
        run = h.run or {}
        bands = map_bands(h.map) if h.map else None
        if bands and run.get("cpu_model"):
            sets.setdefault((run["cpu_model"], len(h.map["cpus"])), []).append((h.label, bands))
    flags, compared = {}, []
    for (model, count), members in sets.items():
        if len(members) < 3:
            continue
        compared.append((model, count, [label for label, _ in members]))
        for label, bands in members:
            sibs = [b for other, b in members if other != label]
            said = []
            counts = collections.Counter(len(b) for b in sibs)
            usual, seen = counts.most_common(1)[0]
            if sum(1 for b in sibs if len(b) != len(bands)) * 2 > len(sibs):
                said.append("%d band%s against %d" % (len(bands), "" if len(bands) == 1 else "s",
                                                      usual))
            same = [b for b in sibs if len(b) == len(bands)]
            for k, (pairs, med) in enumerate(bands):
                if len(same) * 2 <= len(sibs):
                    break
                name = band_name(k, len(bands))
                if sum(1 for b in same if _differs(med, b[k][1], MAP_MEDIAN_SHARE,
                                                   MAP_MEDIAN_NS)) * 2 > len(sibs):
                    said.append("%s %s ns against %s ns" % (
                        name, _fig(med), _fig(statistics.median(b[k][1] for b in same))))
                if sum(1 for b in same if _differs(pairs, b[k][0], MAP_SIZE_SHARE,
                                                   MAP_SIZE_PAIRS)) * 2 > len(sibs):
                    said.append("%s %d pairs against %s" % (
                        name, pairs, _fig(statistics.median(b[k][0] for b in same))))
            if said:
                flags[label] = "map differs from its %d sibling%s: %s" % (
                    len(sibs), "" if len(sibs) == 1 else "s", "; ".join(said))
    return flags, compared


# --- files and directories --------------------------------------------------------------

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
        elif os.path.exists(p) or os.path.islink(p):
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


# --- text -----------------------------------------------------------------------------

def plural(n, word, words=None):
    return "%d %s" % (n, word if n == 1 else words or word + "s")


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
    except (TypeError, ValueError, OverflowError):
        return str(v)


def case_name(c):
    name = "%s: %s" % (c.get("method", "?"), c.get("case", "?"))
    if c.get("try", 1) not in (None, 1):
        name += " (try %s)" % c["try"]
    return name
