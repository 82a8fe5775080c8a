"""One line of a kaltor records file, read for kaltor-merge and kaltor-report:
decoded as UTF-8, parsed as JSON, and checked against the types of the
fields the tools read. parse_line() gives the record, or why the line
cannot be read and whether it is a record cut short (what a line looks
like when its writer went away); pieces() splits a file into its lines.
Python 3 standard library only.
"""

import json
import math
import re

# The deepest record kaltor writes is the map (record, matrix, row): a line
# nested deeper than this is not one of its records.
MAX_DEPTH = 8

RESULTS = ("passed", "failed", "not run", "interrupted")


# --- the fields a tool reads, and their types --------------------------------------

def _whole(v):
    return isinstance(v, int) and not isinstance(v, bool) and -2 ** 64 < v < 2 ** 64


def _number(v):
    return _whole(v) or isinstance(v, float)  # no NaN or infinity: refused at parse


def _list_of(test):
    return lambda v: isinstance(v, list) and all(test(x) for x in v)


def _matrix(v):
    return isinstance(v, list) and all(
        isinstance(r, list) and all(x is None or _number(x) for x in r) for r in v)


def _text(v):
    return isinstance(v, str)


def _one_of(*words):
    test = lambda v: v in words  # noqa: E731
    test.names = words
    return test


# (test, what belongs there, null allowed)
TEXT, TEXT_OR_NULL = (_text, "a text", False), (_text, "a text", True)
WHOLE, WHOLE_OR_NULL = (_whole, "a whole number", False), (_whole, "a whole number", True)
NUMBER_OR_NULL = (_number, "a number", True)
FLAG = (lambda v: isinstance(v, bool), "true or false", False)
WHOLES, WHOLES_OR_NULL = (_list_of(_whole), "a list of whole numbers", False), \
    (_list_of(_whole), "a list of whole numbers", True)
TEXTS = (_list_of(_text), "a list of texts", False)
MATRIX = (_matrix, "rows of numbers", False)

COMMON = {"time": TEXT, "pid": WHOLE}
GROUP = {"name": TEXT, "pairs": WHOLE, "median_ns": NUMBER_OR_NULL, "mad_ns": NUMBER_OR_NULL,
         "bands": WHOLE}
OUTLIER = {"cpus": WHOLES, "ns": NUMBER_OR_NULL, "group": TEXT, "group_median_ns": NUMBER_OR_NULL}

FIELDS = {
    "run": {"version": TEXT, "host": TEXT, "kernel": TEXT, "cpu_model": TEXT_OR_NULL,
            "cpus": WHOLES, "selection": TEXT, "suboptions": TEXT, "seed": WHOLE,
            "duration_s": NUMBER_OR_NULL, "keep_going": FLAG, "retest": WHOLE,
            "injected": TEXT_OR_NULL, "run_id": TEXT, "boot": WHOLE},
    "case_start": {"pass": WHOLE, "try": WHOLE, "class": TEXT, "method": TEXT, "case": TEXT,
                   "cpus": WHOLES, "start": TEXT_OR_NULL},
    "case": {"pass": WHOLE, "try": WHOLE, "class": TEXT, "method": TEXT, "case": TEXT,
             "cpus": WHOLES_OR_NULL, "start": TEXT_OR_NULL, "duration_s": NUMBER_OR_NULL,
             "result": (_one_of(*RESULTS), "a result", False), "reason": TEXT_OR_NULL,
             "count": NUMBER_OR_NULL, "count_name": TEXT_OR_NULL, "reports": WHOLES},
    "progress": {"pass": WHOLE, "class": TEXT, "method": TEXT, "case": TEXT,
                 "elapsed_s": NUMBER_OR_NULL},
    "hardware": {"source": TEXT, "errors": WHOLE, "detail": TEXT_OR_NULL},
    "summary": {"passes": WHOLE, "status": WHOLE, "result": TEXT,
                "cpu_busy_percent": NUMBER_OR_NULL, "pairs_adjacent": WHOLE_OR_NULL,
                "pairs_total": WHOLE_OR_NULL, "injected": TEXT_OR_NULL,
                "cpu_steal_percent": NUMBER_OR_NULL},
    "map": {"host": TEXT, "cpus": WHOLES, "ns": MATRIX, "spread_ns": MATRIX,
            "groups": (GROUP, "a list of groups", False),
            "outliers": (OUTLIER, "a list of outliers", False),
            "notices": TEXTS, "pairs_measured": WHOLE, "pairs": WHOLE},
    "previous_run": {"run_id": TEXT_OR_NULL, "boot": WHOLE_OR_NULL,
                     "state": (_one_of("running", "between"), "running or between", False),
                     "pass": WHOLE_OR_NULL, "class": TEXT_OR_NULL, "method": TEXT_OR_NULL,
                     "case": TEXT_OR_NULL, "cpus": WHOLES_OR_NULL, "next_case": TEXT_OR_NULL,
                     "ran_s": NUMBER_OR_NULL, "last_write": TEXT_OR_NULL,
                     "boot_time": TEXT_OR_NULL, "evidence": TEXTS, "pstore": TEXTS},
    # Message lines, and the final line (a message of type 0 with a status).
    "message": {"type": WHOLE, "number": WHOLE, "text": TEXT},
    "final": {"type": WHOLE, "number": WHOLE, "text": TEXT, "status": WHOLE,
              "elapsed": NUMBER_OR_NULL, "result": TEXT},
}
# A record without these says nothing a tool can use.
REQUIRED = {"case": ("pass", "class", "method", "case", "result"),
            "hardware": ("source", "errors"), "previous_run": ("state",),
            "final": ("status",)}


def _kind_of(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true or false"
    if isinstance(v, (int, float)):
        return "a number"
    if isinstance(v, str):
        return "a text"
    return "a list" if isinstance(v, list) else "an object"


def _check_fields(rec, fields, what):
    """None, or why the fields of rec are not what they must be."""
    for name, (test, belongs, nullable) in fields.items():
        if name not in rec:
            continue
        v = rec[name]
        if v is None:
            if nullable:
                continue
            return '%s "%s" is null where %s belongs' % (what, name, belongs)
        if isinstance(test, dict):  # a list of objects of these fields
            if not isinstance(v, list):
                return '%s "%s" is %s where %s belongs' % (what, name, _kind_of(v), belongs)
            for item in v:
                if not isinstance(item, dict):
                    return '%s "%s" holds %s where an object belongs' % (what, name,
                                                                         _kind_of(item))
                why = _check_fields(item, test, '%s "%s" entry' % (what, name))
                if why:
                    return why
            continue
        if not test(v):
            if hasattr(test, "names"):
                return '%s "%s" is %s, not %s' % (what, name, _shown(v), " or ".join(
                    '"%s"' % w for w in test.names))
            return '%s "%s" is %s where %s belongs' % (what, name, _kind_of(v), belongs)
    return None


def _shown(v):
    s = json.dumps(v) if not isinstance(v, (list, dict)) else _kind_of(v)
    return s if len(s) <= 40 else s[:37] + "..."


def record_kind(rec):
    """The kind of a record: its "record", else "final" or "message"."""
    if "record" in rec:
        return rec["record"]
    if "type" in rec:
        return "final" if rec.get("type") == 0 and "status" in rec else "message"
    return None


def check(rec):
    """None when rec can be read as the record it says it is, else why not."""
    kind = record_kind(rec)
    if kind is None:
        return "an object that is neither a record nor a message"
    if not isinstance(kind, str):
        return '"record" is %s where a text belongs' % _kind_of(kind)
    what = "the %s record's" % kind if kind not in ("final", "message") else \
        "the final line's" if kind == "final" else "the message's"
    for name in REQUIRED.get(kind, ()):
        if name not in rec:
            return '%s "%s" is missing' % (what, name)
    return _check_fields(rec, COMMON, what) or _check_fields(rec, FIELDS.get(kind, {}), what)


# --- lines ------------------------------------------------------------------------

def _refuse_constant(name):
    raise ValueError("%s is not a JSON number" % name)


def _finite(text):
    v = float(text)
    if not math.isfinite(v):
        raise ValueError("the number %s is out of range" % (text[:20]))
    return v


_DECODER = json.JSONDecoder(parse_constant=_refuse_constant, parse_float=_finite)
# The rest of a line cut inside a token: a literal or a number begun.
_PARTIAL_TOKEN = re.compile(r"t(r(ue?)?)?|f(a(ls?)?)?|n(u(ll?)?)?|-?\d*(\.\d*)?([eE][-+]?\d*)?")
_NULS = re.compile(rb"\x00+")
_RECORD_START = '{"time":'


def _depth_and_text(v):
    """How deep v is nested, and whether a text in it holds half of a
    UTF-16 surrogate pair (no output can encode it)."""
    deepest, stack = 0, [(v, 1)]
    while stack:
        x, d = stack.pop()
        if isinstance(x, dict):
            if d > MAX_DEPTH:
                return d, False
            deepest = max(deepest, d)
            for k, y in x.items():
                if _SURROGATE.search(k):
                    return deepest, True
                stack.append((y, d + 1))
        elif isinstance(x, list):
            if d > MAX_DEPTH:
                return d, False
            deepest = max(deepest, d)
            stack.extend((y, d + 1) for y in x)
        elif isinstance(x, str) and _SURROGATE.search(x):
            return deepest, True
    return deepest, False


_SURROGATE = re.compile("[\ud800-\udfff]")


def parse_line(raw):
    """(record, why, cut_short) of the bytes of one line: the record, or
    None with why it cannot be read and whether it is a record cut short
    (what a line looks like when its writer went away)."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        if e.reason == "unexpected end of data" and e.end >= len(raw):
            return None, "a record cut short", True
        return None, "binary data (byte 0x%02x at column %d is not UTF-8)" % (
            raw[e.start], e.start + 1), False
    if not text.startswith(("{", "[")):
        return None, "not a record (text that is not JSON)", False
    try:
        rec, end = _DECODER.raw_decode(text)
    except RecursionError:
        return None, "nested deeper than %d levels" % MAX_DEPTH, False
    except json.JSONDecodeError as e:
        rest = text[e.pos:]
        if e.msg.startswith("Unterminated string") or not rest.strip() or \
                _PARTIAL_TOKEN.fullmatch(rest):
            return None, "a record cut short", True
        return None, "not JSON (%s at column %d)" % (e.msg.lower(), e.pos + 1), False
    except ValueError as e:
        return None, "not JSON (%s)" % e, False
    if text[end:].strip():
        return None, "not JSON (more after the record, at column %d)" % (end + 1), False
    depth, surrogate = _depth_and_text(rec)
    if depth > MAX_DEPTH:
        return None, "nested deeper than %d levels" % MAX_DEPTH, False
    if surrogate:
        return None, "a text holds half of a UTF-16 surrogate pair", False
    if not isinstance(rec, dict):
        return None, "not a record (a JSON %s)" % ("list" if isinstance(rec, list) else "value"), \
            False
    why = check(rec)
    if why:
        return None, why, False
    return rec, None, False


def pieces(data):
    """(line number, bytes) of each piece of the file that may be a record:
    the lines, split at runs of NUL bytes (what a file system leaves at the
    end of a file written up to a crash) and where a record begins right
    after one cut short (the next run appended to a line its predecessor
    never finished)."""
    start = _RECORD_START.encode()
    for n, raw in enumerate(data.split(b"\n"), 1):
        for part in _NULS.split(raw):
            part = part.strip(b" \t\r\f\v")
            while part:
                k = part.find(start, 1)
                if k < 0 or parse_line(part)[0] is not None or not parse_line(part[:k])[2]:
                    yield n, part
                    break
                yield n, part[:k]
                part = part[k:]
