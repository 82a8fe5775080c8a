// The barrier's time-out: a barrier of two that one thread never reaches
// ends the run after the time-out of n threads (120 s each in the program,
// 2 s each here) and the spin budgets, with 6140 showing n - 1 arrivals and
// bit 30 (identity -1) in the mask, then the cache validation of the
// arrival count.
#include <gtest/gtest.h>

#include <chrono>

#include "test_mpcons_util_fixture.h"

namespace {

TEST(MpconsBarrier, ThreadThatNeverArrivesTimesOutWithTheMask) {
  mpcons_test_env env;
  env.setup(2, 256 << 10, 64);
  cons_barrier_seconds_per_thread = 2;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        mpcons_output_to_stderr();
        mpcons_install_trap_marker();
        trigger_enable = 1;
        barrier(4, 2);  // the second thread never comes
      },
      ::testing::ExitedWithCode(1),
      "TRAP 0x71\n.* 6140 Barrier time-out after 4 s at barrier 4: 1 threads arrived \\(mask "
      "0x40000000\\).* 2138 Cache validation of 0x[0-9a-f]+ with word reads:.* 2141 [^\n]*expected "
      "0x1: first 0x1, second 0x1");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(s, 4.0);
  cons_barrier_seconds_per_thread = 120;
}

}  // namespace
