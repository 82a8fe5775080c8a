// The E-cache token ring: cycles for N, tokens, the buffer fill and reset,
// both cases on two and on every CPU, and a ring whose predecessor never
// hands on, caught by the harness time limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "atomic_ops.h"
#include "kaltor.h"
#include "mp_ecache_kaltor.h"
#include "test_kaltor_util.h"

namespace {

int16_t pos(int offset) {
  return static_cast<int16_t>(load_16(static_cast<char*>(mp_ecache_kaltor_buffer()) + offset));
}

struct CycleCase {
  int n, k;
};
class EcacheCycles : public ::testing::TestWithParam<CycleCase> {};
TEST_P(EcacheCycles, ForN) { EXPECT_EQ(mp_ecache_kaltor_cycles(GetParam().n), GetParam().k); }
INSTANTIATE_TEST_SUITE_P(Table, EcacheCycles,
                         ::testing::Values(CycleCase{1, 1}, CycleCase{2, 2}, CycleCase{32, 32},
                                           CycleCase{33, 16}, CycleCase{64, 32}, CycleCase{65, 21},
                                           CycleCase{128, 42}, CycleCase{129, 32},
                                           CycleCase{256, 64}, CycleCase{257, 51},
                                           CycleCase{1023, 204}));

TEST(EcacheTokens, RingOfFour) {
  if (test_select_cpus(4) < 4) GTEST_SKIP() << "needs four CPUs";
  EXPECT_EQ(rotate(-1), 0);
  EXPECT_EQ(rotate(0), -1);
  EXPECT_EQ(rotate(1), 2);
  EXPECT_EQ(rotate(2), -3);
  EXPECT_EQ(rotate(3), 0);
}

// Setup: a page-aligned buffer of (N + 1) * 32 KiB of 0x8F with position 0
// = 0; the reset: 0 at 0, 0xA5A5 at the 1024 single-line and N multiple-line
// positions, the rest untouched.
TEST(EcacheBuffer, SetupFillAndResetPattern) {
  const int n = test_select_cpus(3);
  ASSERT_EQ(0, setup_cache_consistency_test());
  ASSERT_EQ(mp_ecache_kaltor_buffer_size(), static_cast<size_t>(n + 1) << 15);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mp_ecache_kaltor_buffer()) % mp_glbldatap->page_size, 0u);
  EXPECT_EQ(pos(0), 0);
  for (size_t off = 2; off < mp_ecache_kaltor_buffer_size(); off += 2)
    ASSERT_EQ(static_cast<uint16_t>(pos(off)), 0x8F8F) << off;
  store_16(mp_ecache_kaltor_buffer(), 7);
  ready_go();
  EXPECT_EQ(pos(0), 0);
  for (int k = 1; k <= 1024; ++k) ASSERT_EQ(static_cast<uint16_t>(pos(2 * k)), 0xA5A5) << k;
  for (int k = 1; k <= n; ++k) EXPECT_EQ(static_cast<uint16_t>(pos(2048 * k)), 0xA5A5) << k;
  EXPECT_EQ(static_cast<uint16_t>(pos(2050)), 0x8F8F);
  EXPECT_EQ(static_cast<uint16_t>(pos(2048 * (n + 1))), 0x8F8F);
  // Both fill values read far below any token.
  EXPECT_LT(static_cast<int16_t>(0x8F8F), -1024);
  EXPECT_LT(static_cast<int16_t>(0xA5A5), -1024);
  EXPECT_EQ(0, mp_ecache_kaltor_method_cleanup(-1));
}

// After K cycles positions 0 .. K-1 hold the last ordinal's token (what the
// ordinal before it stored) and position K holds 0.
void expect_ring_done(int n, int stride) {
  const int k = mp_ecache_kaltor_cycles(n);
  const int last = n == 1 ? 0 : rotate(n - 2);
  for (int c = 0; c < k; ++c) EXPECT_EQ(pos(c * stride), last) << "position " << c;
  EXPECT_EQ(pos(k * stride), 0);
}

class EcacheRing : public ::testing::TestWithParam<int> {};
TEST_P(EcacheRing, BothCasesPass) {
  const int n = test_select_cpus(GetParam());
  ASSERT_EQ(0, setup_cache_consistency_test());
  mp_thrarg a{};
  a.enable = 1;
  a.count = 5;
  a.cpuid = -1;
  EXPECT_EQ(0, mp_run_thr(mp_ecache_singline_run, &a, mp_glbldatap->selected_ids, n));
  expect_ring_done(n, 2);
  ready_go();
  EXPECT_EQ(0, mp_run_thr(mp_ecache_multline_run, &a, mp_glbldatap->selected_ids, n));
  expect_ring_done(n, 2048);
  EXPECT_EQ(0, mp_ecache_kaltor_method_cleanup(-1));
}
// One CPU, two CPUs, every CPU of the machine.
INSTANTIATE_TEST_SUITE_P(Cpus, EcacheRing, ::testing::Values(1, 2, 1024));

// Run first in its process (ctest runs each test alone): nothing was set
// up, so the cleanups unlock nothing, twice.
TEST(EcacheMethod, CleanupWithoutARun) {
  if (mp_ecache_kaltor_buffer() != nullptr) GTEST_SKIP() << "a buffer exists in this process";
  EXPECT_EQ(0, mp_ecache_kaltor_method_cleanup(-1));
  EXPECT_EQ(0, mp_ecache_kaltor_method_cleanup(-1));
  EXPECT_EQ(mp_ecache_kaltor_buffer_size(), 0u);
}

TEST(EcacheMethod, RunsBothCasesOnEveryCpu) {
  test_select_cpus(1024);
  EXPECT_EQ(0, mp_ecache_kaltor_method_run(1, 5, 10));
  EXPECT_EQ(0, mp_ecache_kaltor_method_cleanup(-1));
  EXPECT_EQ(0, mp_ecache_kaltor_method_cleanup(-1));
}

int accept_all(char*) { return 1; }
int no_usage() { return 0; }

// In the death test's child: the harness with a 2-second limit, output on
// stderr, and only ordinal 1 of a ring of two.
void ring_without_predecessor() {
  char a0[] = "kaltor", a1[] = "-t", a2[] = "2";
  char* argv[] = {a0, a1, a2, nullptr};
  zel_reset_for_test();  // this child's own clock, hooks and limit
  test_init(3, argv, accept_all, no_usage, "");
  zel_set_output_fd(2);
  test_select_cpus(2);
  setup_cache_consistency_test();
  mp_thrarg a{};
  a.enable = 1;
  a.cpuid = -1;
  const int ord1[1] = {mp_glbldatap->selected_ids[1]};
  mp_run_thr(mp_ecache_singline_run, &a, ord1, 1);
  test_exit(0);
}

// A ring of two in which ordinal 0 never runs: ordinal 1 waits for its
// token for ever. The harness time limit must end the run with 124 and name
// the function the waiting worker is in.
TEST(EcacheRingDeathTest, NeverHandedOnIsCaughtByTheTimeLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (test_select_cpus(2) < 2) GTEST_SKIP() << "needs two CPUs";
  EXPECT_EXIT(ring_without_predecessor(), ::testing::ExitedWithCode(124),
              "mp_ecache_singline_run");
}

}  // namespace
