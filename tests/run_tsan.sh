#!/bin/sh
# ThreadSanitizer runs of the memory-consistency framework and cases, in one
# sanitizer build tree that a setup step builds once:
#   run_tsan.sh build SOURCE_DIR BUILD_DIR   configure and build the tests
#   run_tsan.sh framework BUILD_DIR          the concurrent framework tests (ring
#                                            hand-offs in every mode, the barrier, the
#                                            console lock) and the whole method on two CPUs
#   run_tsan.sh cases BUILD_DIR              all seventeen cases in every mode, the
#                                            side-byte restore, the list cases, each fault
#                                            injection, a surplus worker (on a third CPU
#                                            where there is one)
# Any report fails the run.
set -eu

# The first k CPUs of this process's CPU set, comma-separated.
first_cpus() {
  awk -v k="$1" '/^Cpus_allowed_list/ {
    n = split($2, r, ","); out = ""; c = 0
    for (i = 1; i <= n && c < k; i++) {
      m = split(r[i], b, "-"); hi = m > 1 ? b[2] : b[1]
      for (x = b[1] + 0; x <= hi + 0 && c < k; x++) { out = out (c ? "," : "") x; c++ }
    }
    print out }' /proc/self/status
}

# halt_on_error: the first report fails the run with status 66.
# report_thread_leaks=0: a detection ends the process from the worker that
# made it (test_exit, then _exit) while the other workers are still being
# joined; a finished worker nobody joined is that ending, not a race.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 report_thread_leaks=0"
export TSAN_OPTIONS

case "$1" in
build)
  src=$2
  build=$3
  jobs=$(nproc 2>/dev/null || echo 2)
  [ "$jobs" -gt 8 ] && jobs=8
  cmake -S "$src" -B "$build" -DKALTOR_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$jobs" \
    --target test_mpcons_util test_mp_ecache_mpcons test_mpcons_cases_run >/dev/null
  echo "ThreadSanitizer build ready in $build"
  ;;
framework)
  build=$2
  cpus=$(first_cpus 2)
  # Death tests fork a multithreaded process, which ThreadSanitizer does not
  # follow; they prove the detectors, not the absence of races, and run in
  # the ordinary build.
  deaths='*Missed*:*TimeOut*:*StoreCheck*:*MessageKinds*:*CacheValidation*:*ThreadCount*'
  taskset -c "$cpus" "$build/tests/test_mpcons_util" --gtest_filter="-$deaths"
  taskset -c "$cpus" "$build/tests/test_mp_ecache_mpcons" \
    --gtest_filter='*Method*:*RandomList*:*ConsInit*'
  echo "ThreadSanitizer: no reports"
  ;;
cases)
  build=$2
  cpus=$(first_cpus 3)
  # The surplus worker's test needs a third CPU: with two it is left out
  # here (the unit run of the ordinary build says it skipped), so that the
  # rest counts as the pass it is rather than as a skipped entry.
  # The release of the private regions is counted in mappings, and the
  # sanitizer maps memory of its own as the threads run (a count 4 higher
  # after the second run once): the ordinary build's unit run checks it;
  # the cases with private regions run here among all seventeen.
  leave_out=MpconsPrivateMemory.ReleasedWhenTheCaseEnds
  case $cpus in
    *,*,*) ;;
    *)
      leave_out=$leave_out:MpconsThreadLimit.SurplusWorkerLeavesAtOnce
      echo "ThreadSanitizer: CPUs $cpus, no third CPU: the surplus worker's test is left out"
      ;;
  esac
  taskset -c "$cpus" "$build/tests/test_mpcons_cases_run" --gtest_filter="-$leave_out"
  echo "ThreadSanitizer: no reports"
  ;;
*)
  echo "usage: run_tsan.sh build SOURCE_DIR BUILD_DIR | framework BUILD_DIR | cases BUILD_DIR" >&2
  exit 2
  ;;
esac
