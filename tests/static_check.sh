#!/bin/sh
# The statically linked kaltor: no dynamic section, no interpreter, and it
# runs the I/O-cache case on two CPUs of this process's set.
#   static_check.sh BINARY FIXTURES
set -eu
bin=$1
fixtures=$2
if readelf -d "$bin" | grep -q 'Dynamic section'; then
  echo "$bin has a dynamic section: not static"; exit 1
fi
if readelf -l "$bin" | grep -q 'INTERP'; then
  echo "$bin asks for a program interpreter: not static"; exit 1
fi
"$bin" --version | grep -qx 'kaltor 1\.[0-9.]*' || { echo "$bin --version"; exit 1; }
cpus=$(python3 -c 'import os; print("+".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))')
case $cpus in
  *+*) ;;
  *) echo "[  SKIPPED ] the static binary's run needs two CPUs; this CPU set has $cpus"; exit 0 ;;
esac
out=$(cd "${TMPDIR:-/tmp}" && KALTOR_TEST_KMSG="$fixtures/kmsg-empty/kmsg" "$bin" -o "M=$cpus,method=IOCacheCoherency" 2>&1) ||
  { echo "$out"; echo "the static binary's run failed"; exit 1; }
echo "$out" | tail -1
echo "static binary: no dynamic section, runs"
