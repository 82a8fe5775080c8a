#!/usr/bin/env bash
# As root on this machine: a hardware-error record written into the real
# kernel log (/dev/kmsg) while a short run goes on fails that run with the
# line's report and status 4, and a `hardware` record of source kmsg.
# Skipped where the kernel log cannot be written or read (not root, a
# container without /dev/kmsg). The record stays in the machine's log, marked
# as this test's; kaltor runs that start later do not read it, and the ctest
# entry runs alone (RUN_SERIAL) so that no other run of the suite sees it.
#
#   hwcheck_kmsg_test.sh KALTOR_BINARY
set -u
kaltor=$1
skip() { echo "[  SKIPPED ] $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root to write the kernel log"
[ -w /dev/kmsg ] && [ -r /dev/kmsg ] || skip "no readable and writable /dev/kmsg here"
cpus=$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print("+".join(map(str, c[:2])) if len(c) >= 2 else "")' 2>/dev/null)
[ -n "$cpus" ] || skip "needs two CPUs in the CPU set"
out=$(mktemp /tmp/kaltor_kmsg_XXXXXX)
trap 'rm -f "$out"' EXIT

"$kaltor" -j -t 120 -o "method=SharedMemory,M=$cpus" > "$out" 2>&1 &
pid=$!
sleep 1
first=${cpus%%+*}
echo "<3>kaltor-test-injection: mce: [Hardware Error]: CPU $first: Machine Check: 0 Bank 5: be00000000800400" > /dev/kmsg
wait "$pid"
rc=$?
python3 - "$out" "$rc" <<'PY'
import json, sys
recs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
rc = int(sys.argv[2])
final = recs[-1]
assert rc == 4 and final.get("type") == 0 and final.get("status") == 4, (rc, final)
line = [r for r in recs if r.get("number") == 8265]
assert line and "kaltor-test-injection" in line[0]["text"] and line[0]["code"] == 4, line
hw = [r for r in recs if r.get("record") == "hardware"]
assert [h["source"] for h in hw] == ["kmsg"] and hw[0]["errors"] == 1 and hw[0]["schema"] == 1, hw
assert any(r.get("number") == 8260 for r in recs)
print("status 4 with 8265:", line[0]["text"])
PY
