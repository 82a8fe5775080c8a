// The spin-lock test: its worked numbers (iterations, entries, dump lines),
// the lock primitives on their exact widths, and the trace check against a
// lock that really excludes and one that does not.
#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "atomic_ops.h"
#include "run/kaltor.h"
#include "kaltor_case.h"
#include "mp_sync_atomic.h"
#include "mp_sync_class.h"
#include "test_kaltor_util.h"

namespace {

struct IterCase {
  int n, p;
};
class SyncIterations : public ::testing::TestWithParam<IterCase> {};
TEST_P(SyncIterations, PerWorker) {
  EXPECT_EQ(mp_sync_iterations(GetParam().n), GetParam().p);
  EXPECT_LE(GetParam().n * GetParam().p, 120);
}
INSTANTIATE_TEST_SUITE_P(Table, SyncIterations,
                         ::testing::Values(IterCase{2, 60}, IterCase{3, 40}, IterCase{4, 30},
                                           IterCase{7, 17}, IterCase{8, 15}, IterCase{16, 7},
                                           IterCase{64, 1}, IterCase{120, 1}, IterCase{121, 0},
                                           IterCase{1023, 0}));

TEST(SyncTrace, EntryImageIsBigEndianHighWordFirst) {
  alignas(8) unsigned char slot[8];
  mp_sync_store_entry(slot, mp_sync_trace_value(5, 2));
  const unsigned char want[8] = {0, 0, 0, 0, 0, 0x05, 0, 0x03};
  EXPECT_EQ(0, memcmp(slot, want, 8));
  EXPECT_EQ(mp_sync_load_entry(slot), 0x50003);
}

struct DumpCase {
  int n;
  int lines;
  int last_number;
  int last_entries;
};
class SyncDump : public ::testing::TestWithParam<DumpCase> {};

struct Lines {
  std::vector<int> numbers;
  std::vector<std::string> texts;
};
void collect(int walked, const char* line, void* ctx) {
  auto* l = static_cast<Lines*>(ctx);
  l->numbers.push_back(walked);
  l->texts.push_back(line);
}

TEST_P(SyncDump, LinesOfFourNumberedByEntriesWalked) {
  const DumpCase c = GetParam();
  const int entries = c.n * mp_sync_iterations(c.n);
  std::vector<uint64_t> buf(std::max(entries, 1));
  for (int i = 0; i < entries; ++i) mp_sync_store_entry(&buf[i], mp_sync_trace_value(i % 7, i % c.n));
  Lines l;
  EXPECT_EQ(0, mp_sync_trace_walk(buf.data(), entries, collect, &l));
  ASSERT_EQ(static_cast<int>(l.numbers.size()), c.lines);
  if (c.lines == 0) return;
  for (int i = 0; i + 1 < c.lines; ++i) {
    EXPECT_EQ(l.numbers[i], 4 * (i + 1));
    EXPECT_EQ(l.texts[i].size(), 4u * 17);
  }
  EXPECT_EQ(l.numbers.back(), c.last_number);
  EXPECT_EQ(l.texts.back().size(), static_cast<size_t>(17 * c.last_entries));
}
INSTANTIATE_TEST_SUITE_P(Table, SyncDump,
                         ::testing::Values(DumpCase{2, 30, 120, 4}, DumpCase{3, 30, 120, 4},
                                           DumpCase{7, 30, 119, 3}, DumpCase{121, 0, 0, 0}));

TEST(SyncTrace, EntryOfCpu5Ordinal2Prints) {
  alignas(8) uint64_t e;
  mp_sync_store_entry(&e, mp_sync_trace_value(5, 2));
  Lines l;
  EXPECT_EQ(0, mp_sync_trace_walk(&e, 1, collect, &l));
  ASSERT_EQ(l.texts.size(), 1u);
  EXPECT_EQ(l.texts[0], "0000000000050003 ");
  EXPECT_EQ(l.numbers[0], 1);
}

TEST(SyncTrace, AnUnwrittenEntryIsCorrupted) {
  std::vector<uint64_t> buf(120);
  for (int i = 0; i < 120; ++i) mp_sync_store_entry(&buf[i], mp_sync_trace_value(1, 0));
  buf[77] = 0;
  Lines l;
  EXPECT_EQ(1, mp_sync_trace_walk(buf.data(), 120, collect, &l));
  EXPECT_EQ(l.numbers.size(), 30u);  // still printed whole
  EXPECT_NE(l.texts[19].find("0000000000000000 "), std::string::npos);
}

TEST(SyncMode, ToneSelectsTheMode) {
  EXPECT_EQ(mp_sync_mode(1), 1);
  EXPECT_EQ(mp_sync_mode(3), 2);  // ParallelMode: untraced atomic spinning
  EXPECT_EQ(mp_sync_mode(5), 4);  // Random: traced, random start
  EXPECT_EQ(mp_sync_mode(7), 4);
}

// The workers' generator gives nrand48's numbers from the state it is
// handed alone: the same sequence for the same seed, and two states that
// are stepped apart do not disturb each other.
TEST(SyncRandom, OwnGeneratorMatchesNrand48AndSharesNothing) {
  for (unsigned short seed : {0, 1, 4711, 65535}) {
    unsigned short mine[3] = {0x330E, seed, static_cast<unsigned short>(seed ^ 0x5a5a)};
    unsigned short theirs[3] = {mine[0], mine[1], mine[2]};
    unsigned short other[3] = {1, 2, 3};
    for (int i = 0; i < 1000; ++i) {
      const long want = nrand48(theirs);
      mp_sync_rand48(other);  // another worker's draw in between
      ASSERT_EQ(mp_sync_rand48(mine), want) << "seed " << seed << " draw " << i;
    }
    EXPECT_EQ(std::memcmp(mine, theirs, sizeof mine), 0);
  }
}

// One CPU is always alone in the lock: the method says it needs two CPUs,
// and fails without a launch.
TEST(SyncMethod, OneCpuFailsWithoutALaunch) {
  test_select_cpus(1);
  test_capture cap;
  EXPECT_NE(mp_sync_atomic_method_run(1, 5, 10), 0);
  const std::string out = cap.text();
  EXPECT_EQ(test_count_reports(out, 6002), 1) << out;
  EXPECT_NE(test_report_text(out, 6002).find("MP Sync Primitives Method"), std::string::npos)
      << out;
  EXPECT_EQ(test_count_reports(out, 6000), 0) << out;
  EXPECT_EQ(test_count(out, "Spawning test case"), 0) << out;
}

// The primitives touch exactly their own bytes: ldstub the first byte, swap
// and the release the whole 32-bit word, nothing beyond.
TEST(SyncPrimitives, WidthsAndStates) {
  alignas(8) unsigned char w[8];
  memset(w, 0, sizeof w);
  mplock(w, 1);
  const unsigned char held_ldstub[8] = {0xFF, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(w, held_ldstub, 8));
  mpunlk(w);
  EXPECT_EQ(load_64(w), 0u);
  mplock_swap(w, 0xFFFFFFFFu, 1);
  const unsigned char held_swap[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(w, held_swap, 8));
  memset(w + 4, 0x5A, 4);
  mpunlk(w);
  const unsigned char released[8] = {0, 0, 0, 0, 0x5A, 0x5A, 0x5A, 0x5A};
  EXPECT_EQ(0, memcmp(w, released, 8));
}

// A held lock keeps a second taker out until it is released, in both modes.
TEST(SyncPrimitives, HeldLockExcludesUntilReleased) {
  for (int mode : {1, 2}) {
    for (int swap : {0, 1}) {
      alignas(8) uint32_t word = 0;
      if (swap) mplock_swap(&word, 0xFFFFFFFFu, mode); else mplock(&word, mode);
      std::atomic<bool> got{false};
      std::thread t([&] {
        if (swap) mplock_swap(&word, 0xFFFFFFFFu, mode); else mplock(&word, mode);
        got.store(true);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(got.load()) << "mode " << mode << " swap " << swap;
      mpunlk(&word);
      t.join();
      EXPECT_TRUE(got.load());
      mpunlk(&word);
    }
  }
}

// The workers' takes: a free lock is taken at once; a lock nobody releases
// is given up after the limit (not before), in both modes, and stays busy.
TEST(SyncPrimitives, LimitedTakesGiveUpOnlyAfterTheLimit) {
  test_deadline deadline(60, "the takes' 150 ms limit");
  const int saved = mp_sync_lock_limit_ms;
  mp_sync_lock_limit_ms = 150;
  for (int mode : {1, 2}) {
    for (int swap : {0, 1}) {
      alignas(8) uint32_t word = 0;
      auto take = [&] { return swap ? mplock_swap_timed(&word, 0xFFFFFFFFu, mode) : mplock_timed(&word, mode); };
      EXPECT_EQ(take(), 0) << "mode " << mode << " swap " << swap;
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(take(), 1) << "mode " << mode << " swap " << swap;
      const auto waited = std::chrono::steady_clock::now() - t0;
      EXPECT_GE(waited, std::chrono::milliseconds(150));
      EXPECT_LT(waited, std::chrono::seconds(20));
      EXPECT_NE(word, 0u);
    }
  }
  mp_sync_lock_limit_ms = saved;
}

void release_now(mp_thrarg*) { mpunlk(mplock_vaddr); }

// With a case time the workers take the lock round after round (the start
// once): the count is every round's acquisitions, and the trace of every
// round is checked. A trace entry lost in round 2 (zeroed by the holder of
// one acquisition there) is reported by that round's check, once, and
// fails the case; the rounds stop.
std::atomic<int> g_takes{0};
int g_lose_at = 0;
int take_and_lose_an_entry(void* word, int mode, mp_sync_watch* watch) {
  const int r = mplock_timed(word, mode, watch);
  if (r == 0 && g_takes.fetch_add(1) + 1 == g_lose_at)
    store_64(static_cast<unsigned char*>(mplock_vaddr) + 32, 0, relaxed);
  return r;
}

TEST(SyncRounds, CaseTimeRepeatsTheAcquisitionsAndChecksEveryRoundsTrace) {
  const int n = test_select_cpus(2);
  ASSERT_EQ(n, 2) << "needs two CPUs";
  const int saved_delay = mp_sync_start_delay_ms;
  mp_sync_start_delay_ms = 50;
  // Rounds of 4096 acquisitions, not 2^18: milliseconds on two quiet CPUs,
  // so that even a loaded machine has time for several in the case time.
  const long saved_acquisitions = mp_sync_case_acquisitions;
  mp_sync_case_acquisitions = 4096;
  {
    test_case_time time(1);
    test_case_log log;
    test_capture cap;
    ASSERT_EQ(0, mp_sync_atomic_method_run(1, 5, 10)) << cap.text();
    ASSERT_EQ(log.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
      EXPECT_GT(log[i].repeats, 1u);
      EXPECT_EQ(log[i].count, uint64_t{log[i].repeats} * n * mp_sync_acquisitions(n));
    }
    EXPECT_FALSE(test_has_report(cap.text(), 6000)) << cap.text();
  }
  g_takes = 0;
  g_lose_at = n * mp_sync_acquisitions(n) + 10;  // round 2
  mp_sync_take_hook = take_and_lose_an_entry;
  test_case_time time(2);  // round 2 comes; the loss in it ends the rounds (the swap case runs 2 s)
  test_case_log log;
  test_capture cap;
  EXPECT_NE(0, mp_sync_atomic_method_run(1, 5, 10));
  mp_sync_take_hook = nullptr;
  mp_sync_start_delay_ms = saved_delay;
  mp_sync_case_acquisitions = saved_acquisitions;
  const std::string out = cap.text();
  EXPECT_EQ(test_count_reports(out, 6000), 1) << out;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].result, KALTOR_CASE_FAILED);
  EXPECT_EQ(log[0].repeats, 2u);
  EXPECT_EQ(log[1].result, KALTOR_CASE_PASSED);
  EXPECT_EQ(0, mp_sync_atomic_method_cleanup(-1));
}

// The real workers on every CPU: the lock excludes, every entry is there.
TEST(SyncCase, RealLocksKeepTheTraceIntactOnEveryCpu) {
  const int n = test_select_cpus(1024);
  for (int i = 0; i < 2; ++i) {
    setup_mplock(i);
    mp_thrarg a{};
    a.enable = 1;
    a.count = 5;
    a.cpuid = -1;
    void (*run)(mp_thrarg*) = i == 0 ? mp_sync_ldstub_run : mp_sync_swap_run;
    EXPECT_EQ(0, mp_run_thr_init(run, &a, mp_glbldatap->selected_ids, n, release_now));
    // Every acquisition appended its entry: the tail stands after them all.
    const uint64_t entries = static_cast<uint64_t>(n) * mp_sync_acquisitions(n);
    EXPECT_EQ(load_64(traceptr), reinterpret_cast<uint64_t>(mp_sync_trace_slot(mplock_vaddr, entries)));
    // Every CPU's entries are there, each with its own ordinal and its
    // iterations in order.
    std::vector<uint32_t> per_ordinal(n);
    for (uint64_t e = 0; e < entries; ++e) {
      const int64_t v = mp_sync_load_entry(mp_sync_trace_slot(mplock_vaddr, e));
      const uint32_t low = static_cast<uint32_t>(v);
      const int start = static_cast<int>(low % 65536) - 1;
      ASSERT_GE(start, 0);
      ASSERT_LT(start, n);
      ASSERT_EQ(static_cast<int>(low / 65536), mp_glbldatap->selected_ids[start]);
      ASSERT_EQ(mp_sync_trace_iteration(v), ++per_ordinal[start]) << "entry " << e;
    }
    for (int k = 0; k < n; ++k) EXPECT_EQ(per_ordinal[k], mp_sync_acquisitions(n));
    EXPECT_EQ(0, print_trace_buffer());
    // Every acquisition entered and left the holder record once.
    EXPECT_EQ(0, mp_sync_check_record(static_cast<uint64_t>(n) * mp_sync_acquisitions(n)));
    clean_mplock();
  }
}

// The Random tone: traced, start = random mod N, still every entry written.
TEST(SyncCase, RandomToneTracesEveryEntry) {
  const int n = test_select_cpus(1024);
  setup_mplock(0);
  mp_thrarg a{};
  a.enable = 5;
  a.cpuid = -1;
  EXPECT_EQ(0, mp_run_thr_init(mp_sync_ldstub_run, &a, mp_glbldatap->selected_ids, n, release_now));
  EXPECT_EQ(0, print_trace_buffer());
  const uint64_t entries = static_cast<uint64_t>(n) * mp_sync_acquisitions(n);
  EXPECT_EQ(load_64(traceptr), reinterpret_cast<uint64_t>(mp_sync_trace_slot(mplock_vaddr, entries)));
  clean_mplock();
}

// The ParallelMode tone: 512 untraced iterations of pure atomic spinning per
// worker; the lock ends free and the trace untouched.
TEST(SyncCase, ParallelToneSpinsUntraced) {
  const int n = test_select_cpus(1024);
  for (int i = 0; i < 2; ++i) {
    setup_mplock(i);
    mp_thrarg a{};
    a.enable = 3;
    a.cpuid = -1;
    void (*run)(mp_thrarg*) = i == 0 ? mp_sync_ldstub_run : mp_sync_swap_run;
    EXPECT_EQ(0, mp_run_thr_init(run, &a, mp_glbldatap->selected_ids, n, release_now));
    EXPECT_EQ(load_32(mplock_vaddr), 0u);
    const unsigned char* head = static_cast<unsigned char*>(mplock_vaddr) + 32;
    EXPECT_EQ(load_64(traceptr), reinterpret_cast<uint64_t>(head));
    clean_mplock();
  }
}

// The end-of-case check of the holder record: only an even count of two
// per acquisition passes (with the CPU that left last); a count short or
// over by one acquisition, or an odd one, fails with the values read.
TEST(SyncRecord, OnlyTheExactCountWithNobodyInsidePasses) {
  test_select_cpus(2);
  setup_mplock(2);  // a page with the lock free
  void* record = static_cast<unsigned char*>(mplock_vaddr) + mp_sync_record_offset;
  constexpr uint32_t acq = 262144;
  struct {
    uint32_t count, cpu;
    int fails;
  } rows[] = {
      {2 * acq, mp_sync_nobody, 0},     {2 * acq - 2, mp_sync_nobody, 1},
      {2 * acq + 2, mp_sync_nobody, 1}, {2 * acq - 1, 7, 1},
      {2 * acq + 1, 7, 1},              {2 * acq, 7, 0},  // 7 left last
      {2 * acq + (1u << 16), mp_sync_nobody, 1}, {2 * acq - 1, mp_sync_nobody, 1},
  };
  for (const auto& r : rows) {
    store_64(record, mp_sync_record(r.count, r.cpu));
    test_capture cap;
    EXPECT_EQ(mp_sync_check_record(acq), r.fails) << r.count << " " << r.cpu;
    EXPECT_EQ(test_count_reports(cap.text(), 6013), r.fails) << cap.text();
    if (r.fails) {
      char want[160];
      snprintf(want, sizeof want,
               "after 262144 acquisitions the holder record at 0x%lx reads CPU 0x%x, count %u; "
               "expected count 524288, nobody inside",
               reinterpret_cast<unsigned long>(record), r.cpu, r.count);
      EXPECT_NE(test_report_text(cap.text(), 6013).find(want), std::string::npos) << cap.text();
    }
  }
  clean_mplock();
}

// A lock that excludes but loses one trace slot the first time it is taken
// (as a holder whose tail update went astray would): the ldstub case's
// trace has an unwritten entry, the swap case still runs, and the method
// fails.
std::atomic<bool> skip_once{false};
int take_and_skip_a_slot(void* word, int mode, mp_sync_watch*) {
  mplock(word, mode);
  if (skip_once.exchange(false)) store_64(traceptr, load_64(traceptr) + 8);
  return 0;
}

TEST(SyncMethod, CorruptedTraceFailsTheMethodAfterTheOtherCase) {
  test_select_cpus(2);
  skip_once = true;
  mp_sync_take_hook = take_and_skip_a_slot;
  mp_sync_start_delay_ms = 200;  // the tally is under test, not the start signal
  test_capture cap;
  const int r = mp_sync_atomic_method_run(1, 5, 10);
  const std::string out = cap.text();
  mp_sync_take_hook = nullptr;
  mp_sync_start_delay_ms = 5000;
  EXPECT_NE(r, 0);
  EXPECT_EQ(test_count_reports(out, 6000), 1) << out;
  EXPECT_NE(out.find("Test case MP ldstub test failed"), std::string::npos) << out;
  EXPECT_NE(out.find("Trace buffer for MP swap test"), std::string::npos) << out;
  EXPECT_EQ(mplock_created, 0);
  EXPECT_EQ(0, mp_sync_atomic_method_cleanup(-1));
}

TEST(SyncMethod, CleanupsWithAndWithoutARunTwice) {
  EXPECT_EQ(0, mp_sync_atomic_method_cleanup(-1));
  EXPECT_EQ(0, mp_sync_atomic_method_cleanup(-1));
  test_select_cpus(2);
  setup_mplock(2);  // a page left as a failed case leaves it
  EXPECT_EQ(mplock_created, 1);
  EXPECT_EQ(0, mp_sync_atomic_method_cleanup(-1));
  EXPECT_EQ(mplock_created, 0);
  EXPECT_EQ(0, mp_sync_atomic_method_cleanup(-1));
  clean_mplock();
}

}  // namespace

namespace {

// The whole driver with that lock on two CPUs: the method's failure ends the
// run through 8103, 8102, 8101 and 8100 with status 1.
void driver_with_lossy_lock() {
  char a0[] = "kaltor", a1[] = "-d", a2[] = "-o", a3[96];
  snprintf(a3, sizeof a3, "method=SynchronizationPrimitives,%s", test_two_cpus_item().c_str());
  char* argv[] = {a0, a1, a2, a3, nullptr};
  zel_reset_for_test();
  dup2(2, 1);
  skip_once = true;
  mp_sync_take_hook = take_and_skip_a_slot;
  mp_sync_start_delay_ms = 200;  // a child of the death test: nothing to restore
  kaltor_main(4, argv);
}

TEST(SyncMethodDeathTest, LostEntryEndsTheRunWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (test_usable_cpus(2).size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  EXPECT_EXIT(driver_with_lossy_lock(), ::testing::ExitedWithCode(1),
              "ERROR +6000 .* 8103 [^\n]*MP ldstub test.*Trace buffer for MP swap test.* 8102 .* 8101 "
              ".* 8100 ");
}

}  // namespace
