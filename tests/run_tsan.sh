#!/bin/sh
# ThreadSanitizer run of the memory-consistency framework: builds the
# framework's tests in a separate ThreadSanitizer build and runs them on two
# CPUs: the concurrent framework tests (ring hand-offs in every mode, the
# barrier, the console lock) and the whole method on two CPUs (every case,
# plain and with every mode). Any report fails the run.
#   run_tsan.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S "$src" -B "$build" -DKALTOR_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target test_mpcons_util test_mp_ecache_mpcons >/dev/null

# The first two CPUs this process may run on.
cpus=$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))' 2>/dev/null \
       || echo 0,1)

# halt_on_error: the first report fails the run with status 66.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
export TSAN_OPTIONS

# Death tests fork a multithreaded process, which ThreadSanitizer does not
# follow; they prove the detectors, not the absence of races, and run in the
# ordinary build.
deaths='*Missed*:*TimeOut*:*StoreCheck*:*MessageKinds*:*CacheValidation*:*ThreadCount*'

taskset -c "$cpus" "$build/tests/test_mpcons_util" --gtest_filter="-$deaths"
taskset -c "$cpus" "$build/tests/test_mp_ecache_mpcons" \
  --gtest_filter='*Method*:*RandomList*:*ConsInit*'
echo "ThreadSanitizer: no reports"
