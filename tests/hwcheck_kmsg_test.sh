#!/usr/bin/env bash
# A hardware-error record that reaches the kernel log while a short run goes
# on fails that run with the line's report and status 4, and a `hardware`
# record of source kmsg.
#
#   hwcheck_kmsg_test.sh KALTOR_BINARY fixture   the record is appended to a
#       file that stands in for /dev/kmsg (KALTOR_TEST_KMSG): the machine's
#       log is neither read nor written.
#   hwcheck_kmsg_test.sh KALTOR_BINARY real      the record is written into
#       the machine's real kernel log. Runs only when asked with
#       KALTOR_TEST_REAL_KMSG=1, as root: on a server under burn-in or in a
#       fleet such a line is a hardware-error alert for rasdaemon, log
#       shippers and every other kaltor run on the machine.
set -u
kaltor=$1
mode=${2:-fixture}
skip() { echo "[  SKIPPED ] $*"; exit 0; }
cpus=$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print("+".join(map(str, c[:2])) if len(c) >= 2 else "")' 2>/dev/null)
[ -n "$cpus" ] || skip "needs two CPUs in the CPU set"
first=${cpus%%+*}
out=$(mktemp /tmp/kaltor_kmsg_XXXXXX)
log=$(mktemp /tmp/kaltor_kmsg_log_XXXXXX)
trap 'rm -f "$out" "$log"' EXIT
line="mce: [Hardware Error]: CPU $first: Machine Check: 0 Bank 5: be00000000800400"

if [ "$mode" = real ]; then
  [ "${KALTOR_TEST_REAL_KMSG:-}" = 1 ] ||
    skip "writes a hardware-error line into the machine's kernel log: set KALTOR_TEST_REAL_KMSG=1 to run it"
  [ "$(id -u)" -eq 0 ] || skip "needs root to write the kernel log"
  [ -w /dev/kmsg ] && [ -r /dev/kmsg ] || skip "no readable and writable /dev/kmsg here"
  unset KALTOR_TEST_KMSG
else
  export KALTOR_TEST_KMSG="$log"
  # Records a reader of /dev/kmsg sees before the run started: not read.
  echo "3,1,100,-;mce: [Hardware Error]: logged before the run" > "$log"
fi

"$kaltor" -j -t 120 -o "method=SharedMemory,M=$cpus" > "$out" 2>&1 &
pid=$!
sleep 1
if [ "$mode" = real ]; then
  echo "<3>kaltor-test-injection: $line" > /dev/kmsg
else
  echo "3,2,200,-;kaltor-test-injection: $line" >> "$log"
fi
wait "$pid"
rc=$?
python3 - "$out" "$rc" "$mode" <<'PY'
import json, sys
recs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
rc = int(sys.argv[2])
# A run whose kernel log is a stand-in says so; one that reads the real log does not.
said = [r for r in recs if r.get("number") == 8386]
assert len(said) == (1 if sys.argv[3] == "fixture" else 0), said
final = recs[-1]
assert rc == 4 and final.get("type") == 0 and final.get("status") == 4, (rc, final)
line = [r for r in recs if r.get("number") == 8265]
assert len(line) == 1 and "kaltor-test-injection" in line[0]["text"] and line[0]["code"] == 4, line
hw = [r for r in recs if r.get("record") == "hardware"]
assert [h["source"] for h in hw] == ["kmsg"] and hw[0]["errors"] == 1 and hw[0]["schema"] == 1, hw
assert any(r.get("number") == 8260 for r in recs)
print("status 4 with 8265:", line[0]["text"])
PY
