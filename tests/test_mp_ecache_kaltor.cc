// The E-cache token ring: cycles for N, tokens, the buffer fill and reset,
// both cases on two and on every CPU, a ring whose predecessor never hands
// on, caught by the harness time limit, and a lost token, caught by the
// stall report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "atomic_ops.h"
#include "run/kaltor.h"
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

// A lost token: ordinal 0's hand-on to ordinal 1 is never stored. With a
// one-second base limit (1.5 s for two CPUs) the first waiter to see no
// change for the limit reports the hand-off the ring stopped at, whoever it
// is: ordinal 1 waits at position 0 for its token, which still holds ordinal
// 0's, and ordinal 0 made its hand-on and went on; every worker ends failed.
void drop_first_hand_on(char* position, int16_t token) {
  if (token == rotate(0)) return;
  mp_ecache_kaltor_hand_on(position, token);
}

struct stall_limit_for_test {
  int saved = mp_ecache_kaltor_stall_seconds;
  explicit stall_limit_for_test(mp_ecache_hand_on_fn hook = drop_first_hand_on) {
    mp_ecache_kaltor_stall_seconds = 1;
    mp_ecache_kaltor_hand_on_hook = hook;
  }
  ~stall_limit_for_test() {
    mp_ecache_kaltor_stall_seconds = saved;
    mp_ecache_kaltor_hand_on_hook = nullptr;
  }
};

// The 6160 text after its seconds for the hand-off that ordinal ord waits
// for at position pos, reading read.
std::string stall_text(int ord, long pos, int stride, int awaited, int16_t read) {
  const int n = mp_glbldatap->num_selected;
  const int pred = (ord + n - 1) % n;
  const char* at = static_cast<char*>(mp_ecache_kaltor_buffer()) + pos * stride;
  char t[256];
  snprintf(t, sizeof t,
           " s: ordinal %d (CPU %d) waits at 0x%lx for token %d, reads %d (0x%x), to be written "
           "by ordinal %d (CPU %d)",
           ord, mp_glbldatap->selected_ids[ord],
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(at)), awaited, read,
           static_cast<unsigned>(static_cast<uint16_t>(read)), pred,
           mp_glbldatap->selected_ids[pred]);
  return t;
}

// The one unnumbered error line that follows 6160.
std::string stall_detail(const std::string& out) {
  std::vector<std::string> errors;
  for (const test_report& e : test_reports(out))
    if (e.type == "ERROR" && e.number == 0) errors.push_back(e.text);
  EXPECT_EQ(errors.size(), 1u) << out;
  return errors.empty() ? "" : errors[0];
}

// The line after 6160 when ordinal 0's hand-on at position 0 of a ring of
// two never arrived.
std::string lost_first_hand_on_detail() {
  char detail[300];
  snprintf(detail, sizeof detail,
           "E-cache token ring: position 0 (%p) still holds the token of ordinal 0 (CPU %d): "
           "ordinal 0 (CPU %d) made its hand-on of token -1 to ordinal 1 (CPU %d) and went on, "
           "but the store never arrived",
           mp_ecache_kaltor_buffer(), mp_glbldatap->selected_ids[0],
           mp_glbldatap->selected_ids[0], mp_glbldatap->selected_ids[1]);
  return detail;
}

struct StallCase {
  const char* what;
  void (*run)(mp_thrarg*);
  int stride;
  bool after_reset;  // the positions hold 0xA5A5 (ready_go), else 0x8F8F
};
class EcacheStall : public ::testing::TestWithParam<StallCase> {};
TEST_P(EcacheStall, LostTokenIsReportedAndEndsTheRing) {
  const StallCase c = GetParam();
  if (test_select_cpus(2) < 2) GTEST_SKIP() << "needs two CPUs";
  ASSERT_EQ(0, setup_cache_consistency_test());
  if (c.after_reset) ready_go();
  mp_thrarg a{};
  a.enable = 1;
  a.cpuid = -1;
  std::string out;
  int r = 0;
  double seconds = 0;
  {
    stall_limit_for_test limit;
    test_capture cap;
    const auto t0 = std::chrono::steady_clock::now();
    r = mp_run_thr(c.run, &a, mp_glbldatap->selected_ids, 2);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out = cap.text();
  }
  EXPECT_NE(r, 0) << out;
  // 1 s base + 0.5 s for two CPUs, then at most a 52 ms sleep to end.
  EXPECT_GE(seconds, 1.5) << out;
  EXPECT_LT(seconds, 10.0) << out;
  ASSERT_EQ(test_count_reports(out, 6160), 1) << out;
  const std::string report = test_report_text(out, 6160);
  EXPECT_NE(report.find("E-cache token ring stalled for 1 s: "), std::string::npos) << report;
  const std::string want = stall_text(1, 0, c.stride, rotate(0), 0);
  EXPECT_TRUE(report.ends_with(want)) << report << "\n  expected " << want;
  const std::string detail = lost_first_hand_on_detail();
  const std::string line = stall_detail(out);
  EXPECT_TRUE(line.ends_with(detail)) << line << "\n  expected " << detail;
  // The abort is cleared for the next ring: a sound one passes again.
  ready_go();
  EXPECT_EQ(0, mp_run_thr(c.run, &a, mp_glbldatap->selected_ids, 2));
  EXPECT_EQ(0, mp_ecache_kaltor_method_cleanup(-1));
}
// With a case time the ring goes round again from the first position, as
// many rounds as the time allows, every worker the same number: the count is
// every round's hand-offs. A token lost in a later round is reported as in
// the first, and the case fails.
std::atomic<int> g_hand_ons{0};
int g_drop_at = 0;
void drop_one_hand_on(char* position, int16_t token) {
  if (g_hand_ons.fetch_add(1) + 1 == g_drop_at) return;
  mp_ecache_kaltor_hand_on(position, token);
}

TEST(EcacheRounds, CaseTimeRepeatsTheRingAndALaterLostTokenIsReported) {
  const int n = test_select_cpus(2);
  if (n < 2) GTEST_SKIP() << "needs two CPUs";
  const int k = mp_ecache_kaltor_cycles(n);
  {
    test_case_time time(0.3);
    test_case_log log;
    test_capture cap;
    ASSERT_EQ(0, mp_ecache_kaltor_method_run(1, 5, 10)) << cap.text();
    ASSERT_EQ(log.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
      EXPECT_GT(log[i].repeats, 1u);
      EXPECT_EQ(log[i].count, uint64_t{log[i].repeats} * n * k);
      EXPECT_TRUE(log[i].ring);
      EXPECT_GE(log[i].duration_s, 0.3);
    }
  }
  // The first hand-on of round 2 is lost.
  stall_limit_for_test limit;
  g_hand_ons = 0;
  g_drop_at = n * k + 1;
  mp_ecache_kaltor_hand_on_hook = drop_one_hand_on;
  test_case_time time(60);
  test_case_log log;
  test_capture cap;
  EXPECT_NE(0, mp_ecache_kaltor_method_run(1, 5, 10));
  const std::string out = cap.text();
  EXPECT_EQ(test_count_reports(out, 6160), 1) << out;
  EXPECT_EQ(test_count_reports(out, 8103), 1) << out;
  // The report finds the hand-off in its round: position 0 again, which
  // the last ordinal opened with token 0 for the second round.
  const std::string want = stall_text(1, 0, 2, rotate(0), 0);
  EXPECT_TRUE(test_report_text(out, 6160).ends_with(want)) << out << "\n  expected " << want;
  const std::string detail = lost_first_hand_on_detail();
  EXPECT_TRUE(stall_detail(out).ends_with(detail)) << out << "\n  expected " << detail;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, KALTOR_CASE_FAILED);
  EXPECT_EQ(log[0].repeats, 2u);
  EXPECT_EQ(0, mp_ecache_kaltor_method_cleanup(-1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EcacheStall,
    ::testing::Values(StallCase{"SingleLine", mp_ecache_singline_run, 2, false},
                      StallCase{"MultipleLine", mp_ecache_multline_run, 2048, true}),
    [](const ::testing::TestParamInfo<StallCase>& i) { return std::string(i.param.what); });

// A torn token: the tearing ordinal's hand-on in cycle 1 stores only the low
// byte of the token, so position 1 holds a value that is no token of the
// ring. Whichever waiter sees the limit first, the report names the ordinal
// waiting there, the torn value and the ordinal that stored it: on two CPUs
// ordinal 0 tears, on five ordinal 2 (one in the middle of the ring).
int g_tearer = 0;
std::atomic<int> g_tear_count{0};
void tear_second_hand_on(char* position, int16_t token) {
  if (token == rotate(g_tearer) && g_tear_count.fetch_add(1) == 1) {
    store_8(position, static_cast<uint8_t>(token), release);
    return;
  }
  mp_ecache_kaltor_hand_on(position, token);
}

struct TornCase {
  int n;
  int tearer;
  void (*run)(mp_thrarg*);
  int stride;
};
class EcacheTorn : public ::testing::TestWithParam<TornCase> {};
TEST_P(EcacheTorn, TheReportNamesTheOrdinalThatStoredIt) {
  const TornCase c = GetParam();
  if (test_select_cpus(c.n) < c.n) GTEST_SKIP() << "needs " << c.n << " CPUs";
  ASSERT_EQ(0, setup_cache_consistency_test());
  g_tearer = c.tearer;
  g_tear_count = 0;
  mp_thrarg a{};
  a.enable = 1;
  a.cpuid = -1;
  std::string out;
  int r = 0;
  {
    stall_limit_for_test limit(tear_second_hand_on);
    test_capture cap;
    r = mp_run_thr(c.run, &a, mp_glbldatap->selected_ids, c.n);
    out = cap.text();
  }
  EXPECT_NE(r, 0) << out;
  const int waiter = (c.tearer + 1) % c.n;
  const int old_token = rotate(c.tearer - 1), token = rotate(c.tearer);
  const int16_t torn = static_cast<int16_t>((static_cast<uint16_t>(old_token) & 0xFF00) |
                                            (static_cast<uint16_t>(token) & 0x00FF));
  ASSERT_EQ(test_count_reports(out, 6160), 1) << out;
  const std::string report = test_report_text(out, 6160);
  const std::string want = stall_text(waiter, 1, c.stride, token, torn);
  EXPECT_TRUE(report.ends_with(want)) << report << "\n  expected " << want;
  const int* cpu = mp_glbldatap->selected_ids;
  char detail[300];
  snprintf(detail, sizeof detail,
           "E-cache token ring: position 1 (%p) holds %d (0x%x), which is no token of this ring: "
           "ordinal %d (CPU %d) stored it there in place of token %d for ordinal %d (CPU %d)",
           static_cast<void*>(static_cast<char*>(mp_ecache_kaltor_buffer()) + c.stride), torn,
           static_cast<unsigned>(static_cast<uint16_t>(torn)), c.tearer, cpu[c.tearer], token,
           waiter, cpu[waiter]);
  const std::string line = stall_detail(out);
  EXPECT_TRUE(line.ends_with(detail)) << line << "\n  expected " << detail;
  EXPECT_EQ(0, mp_ecache_kaltor_method_cleanup(-1));
}
INSTANTIATE_TEST_SUITE_P(Rings, EcacheTorn,
                         ::testing::Values(TornCase{2, 0, mp_ecache_singline_run, 2},
                                           TornCase{2, 0, mp_ecache_multline_run, 2048},
                                           TornCase{5, 2, mp_ecache_singline_run, 2},
                                           TornCase{5, 2, mp_ecache_multline_run, 2048}));

// The stall limit follows what the case has shown: 200 times its slowest
// step, never below 10 s, never above the ceiling of 300 s and a quarter
// second a CPU (and the ceiling where that is below 10 s).
TEST(EcacheStallLimit, FollowsTheSlowestStepBetweenTheFloorAndTheCeiling) {
  const int saved = mp_ecache_kaltor_stall_seconds;
  constexpr long long ms = 1000000LL, s = 1000 * ms;
  struct {
    int base_s;
    long long slowest;
    int n;
    long long limit;
  } rows[] = {
      {300, 0, 2, 10 * s},             // nothing seen yet: the floor
      {300, 3 * ms, 2, 10 * s},        // 0.6 s: the floor
      {300, 50 * ms, 2, 10 * s},       // exactly the floor
      {300, 55 * ms, 2, 11 * s},
      {300, 110 * ms, 15, 22 * s},
      {300, 1500 * ms, 15, 300 * s},
      {300, 2 * s, 2, 300 * s + 500 * ms},  // 400 s: the ceiling
      {300, 10 * s, 1024, 556 * s},
      {1, 0, 2, 1500 * ms},            // a ceiling below the floor holds
      {2, 30 * ms, 4, 3 * s},
  };
  for (const auto& r : rows) {
    mp_ecache_kaltor_stall_seconds = r.base_s;
    EXPECT_EQ(mp_ecache_kaltor_stall_limit_ns(r.slowest, r.n), r.limit)
        << r.base_s << " s base, slowest " << r.slowest << " ns, " << r.n << " CPUs";
  }
  mp_ecache_kaltor_stall_seconds = saved;
}

// The method: the stalled first case fails it (8103 names that case) and the
// second case is not run; a run without the lost token passes again.
TEST(EcacheMethod, LostTokenFailsTheMethod) {
  if (test_select_cpus(2) < 2) GTEST_SKIP() << "needs two CPUs";
  std::string out;
  int r = 0;
  {
    stall_limit_for_test limit;
    test_capture cap;
    r = mp_ecache_kaltor_method_run(1, 5, 10);
    out = cap.text();
  }
  EXPECT_NE(r, 0) << out;
  EXPECT_EQ(test_count_reports(out, 6160), 1) << out;
  ASSERT_EQ(test_count_reports(out, 8103), 1) << out;
  EXPECT_TRUE(test_report_text(out, 8103).ends_with("Test case MP E-Cache Single Line failed"))
      << out;
  EXPECT_EQ(test_count(out, "Running test case MP E-Cache Multiple Line"), 0) << out;
  EXPECT_EQ(0, mp_ecache_kaltor_method_cleanup(-1));
  EXPECT_EQ(0, mp_ecache_kaltor_method_run(1, 5, 10));
  EXPECT_EQ(0, mp_ecache_kaltor_method_cleanup(-1));
}

}  // namespace
