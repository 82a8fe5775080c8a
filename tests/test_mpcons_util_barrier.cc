// The barrier's time-out: a barrier of two that one thread never reaches
// ends the run after the time-out of n threads (120 s each in the program,
// 2 s each here) and the spin budgets, with 6140 showing n - 1 arrivals and
// the arrival mask by ring id, 6141 naming the ring ids that never came,
// then the cache validation of the arrival count.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "test_mpcons_util_fixture.h"

namespace {

// Ring id 1 arrives, ring id 2 never does: the mask holds bit 0 and the
// report names thread 2.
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
        mpcons_ring_id = 1;
        barrier(4, 2);  // the second thread never comes
      },
      ::testing::ExitedWithCode(1),
      "TRAP 0x71\n.* 6140 Barrier time-out after 4 s at barrier 4: 1 threads arrived \\(mask "
      "0x1\\).* 6141 Barrier 4: threads that did not arrive: 2 \\(of 2\\)\n"
      ".* 2138 Cache validation of 0x[0-9a-f]+ with word reads:.* 2141 [^\n]*expected "
      "0x1: first 0x1, second 0x1");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(s, 4.0);
  cons_barrier_seconds_per_thread = 120;
}

// Arrivals by ring id: each sets its own bit, so the missing ones can be
// named, gaps and all. Ids beyond the 32 bits of the mask set none.
TEST(MpconsBarrier, ArrivalsSetTheRingIdBitAndTheMissingAreNamed) {
  mpcons_test_env env;
  env.setup(2, 256 << 10, 64);
  struct {
    std::vector<int> arrived;
    int n;
    uint32_t mask;
    const char* missing;
  } rows[] = {
      {{1}, 2, 0x1u, "2"},
      {{2}, 2, 0x2u, "1"},
      {{1, 3}, 3, 0x5u, "2"},
      {{3, 1, 4}, 7, 0xDu, "2,5-7"},
      {{32}, 32, 0x80000000u, "1-31"},
      {{1, 2}, 2, 0x3u, "none of ids 1 to 2"},
      {{1, 33}, 40, 0x1u, "2-32"},
      {{0}, 2, 0x0u, "1-2"},  // outside a case: no bit
  };
  for (const auto& r : rows) {
    barrier_slot slot = {};
    for (size_t i = 0; i < r.arrived.size(); ++i)
      EXPECT_EQ(mpcons_barrier_arrive(&slot, r.arrived[i]), i + 1);
    // The slot words are big-endian images.
    EXPECT_EQ(__builtin_bswap32(slot.arrived_mask), r.mask) << r.missing;
    char text[160];
    mpcons_barrier_missing(__builtin_bswap32(slot.arrived_mask), r.n, text, sizeof text);
    EXPECT_STREQ(text, r.missing);
  }
}

}  // namespace
