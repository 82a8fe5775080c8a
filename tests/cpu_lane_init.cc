// Linked into every unit-test executable: when ctest runs it with
// KALTOR_TEST_LANE=LANES:LANE, the process keeps to that lane of its CPU set
// from before main, so that every thread it starts (and every death test it
// forks) stays off the CPUs of the long runs going on beside it. Every
// kaltor it runs reads the empty kernel-log fixture (cpu_lane.h).
#include <cstdio>
#include <cstdlib>

#include "cpu_lane.h"

namespace {

const bool entered = [] {
  cpu_lane_quiet_kernel_log();
  int lanes = 0, lane = 0;
  if (!cpu_lane_parse(getenv("KALTOR_TEST_LANE"), lanes, lane)) return false;
  if (cpu_lane_enter(lanes, lane).empty()) {
    perror("KALTOR_TEST_LANE: sched_setaffinity");
    return false;
  }
  return true;
}();

}  // namespace
