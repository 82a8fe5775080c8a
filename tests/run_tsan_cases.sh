#!/bin/sh
# ThreadSanitizer run of the memory-consistency cases' own tests: all
# seventeen cases on two CPUs in every mode, the side-byte restore checked
# after every iteration, the list cases, the release of private regions and a
# surplus worker (on a third CPU where there is one). Builds into the same
# ThreadSanitizer tree as the framework's run. Any report fails the run.
#   run_tsan_cases.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S "$src" -B "$build" -DKALTOR_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target test_mpcons_cases_run >/dev/null

cpus=$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:3]))' 2>/dev/null \
       || echo 0,1)
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
export TSAN_OPTIONS
taskset -c "$cpus" "$build/tests/test_mpcons_cases_run"
echo "ThreadSanitizer: no reports"
