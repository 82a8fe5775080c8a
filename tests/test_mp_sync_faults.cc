// The spin-lock test's detectors against locks that fail: a second CPU
// inside, a release lost at the start or later, a take that gives up, a
// plain load-then-store lock, and faults as narrow as real ones (a split
// ldstub or swap, a release before the last store) through the whole method
// in every tone; sound locks that never report. Measurements of those
// faults' catch rates, run by hand.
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

// The workers' leave hook of the runs here: the lock freed at once.
void release_now(mp_thrarg*) { mpunlk(mplock_vaddr); }

// The checks on sound locks: in every tone and with both primitives, whole
// cases on every CPU and on two, no report, and the holder record ends
// saying that nobody is inside after two counts per acquisition.
TEST(SyncExclusion, SoundLocksNeverReport) {
  for (int cpus : {1024, 2}) {
    const int n = test_select_cpus(cpus);
    for (unsigned char enable : {1, 3, 5}) {
      for (int i = 0; i < 2; ++i) {
        setup_mplock(i);
        mp_thrarg a{};
        a.enable = enable;
        a.cpuid = -1;
        void (*fn)(mp_thrarg*) = i == 0 ? mp_sync_ldstub_run : mp_sync_swap_run;
        test_capture cap;
        ASSERT_EQ(0, mp_run_thr_init(fn, &a, mp_glbldatap->selected_ids, n, release_now));
        const std::string out = cap.text();
        ASSERT_EQ(test_count_reports(out, 6010), 0) << "enable " << int(enable) << "\n" << out;
        ASSERT_EQ(test_count_reports(out, 6012), 0) << "enable " << int(enable) << "\n" << out;
        ASSERT_EQ(load_32(&mp_sync_exclusion_failures), 0u);
        ASSERT_EQ(0, mp_sync_check_record(static_cast<uint64_t>(n) * mp_sync_acquisitions(n)));
        ASSERT_EQ(load_32(mplock_vaddr), 0u);
        clean_mplock();
      }
    }
  }
}

// A CPU recorded inside when a worker has just taken the lock (here written
// there by the take, as a second CPU inside would have): the worker reports
// it with its CPU, the iteration and both values, the case fails, the other
// case still runs and the method fails; in the traced and the untraced tone.
std::atomic<bool> intruder_once{false};
int take_with_intruder(void* word, int mode, mp_sync_watch* watch) {
  const int r = mplock_timed(word, mode, watch);
  if (intruder_once.exchange(false))
    store_64(static_cast<unsigned char*>(word) + mp_sync_record_offset,
             mp_sync_record(1, 0x1234));
  return r;
}

TEST(SyncExclusion, ASecondCpuInsideFailsTheCaseAndTheMethod) {
  const int n = test_select_cpus(2);
  for (unsigned char enable : {1, 3}) {
    intruder_once = true;
    mp_sync_take_hook = take_with_intruder;
    mp_sync_start_delay_ms = 100;
    test_capture cap;
    const int r = mp_sync_atomic_method_run(enable, 5, 10);
    const std::string out = cap.text();
    mp_sync_take_hook = nullptr;
    mp_sync_start_delay_ms = 5000;
    EXPECT_NE(r, 0);
    ASSERT_EQ(test_count_reports(out, 6010), 1) << out;
    const std::string text = test_report_text(out, 6010);
    bool named = false;
    for (int k = 0; k < n; ++k) {
      named |= text.find("on CPU " + std::to_string(mp_glbldatap->selected_ids[k]) +
                         " at iteration 1 on taking the lock") != std::string::npos;
    }
    EXPECT_TRUE(named) << text;
    EXPECT_NE(text.find("reads CPU 0x1234, count 1; expected an even count"),
              std::string::npos) << text;
    EXPECT_EQ(test_count_reports(out, 6000), 0) << out;
    EXPECT_EQ(test_count_reports(out, 8103), 1) << out;
    EXPECT_NE(test_report_text(out, 8103).find("MP ldstub test"), std::string::npos) << out;
    // The swap case ran to its end (its workers said so).
    EXPECT_NE(out.find("sync_swap case over on cpuid"), std::string::npos) << out;
    EXPECT_EQ(mplock_created, 0);
  }
  EXPECT_EQ(0, mp_sync_atomic_method_cleanup(-1));
}

// A lock that nobody releases (a lost release): every worker gives up after
// the limit and reports its CPU, the lock word and the holder word, in the
// traced and the untraced tone, with both primitives.
void no_release(mp_thrarg*) {}

TEST(SyncLockLimit, ALockNeverReleasedIsReportedByEveryWaiter) {
  test_deadline deadline(60, "the lock wait's 0.2 s limit");
  const int n = test_select_cpus(1024);
  const int saved = mp_sync_lock_limit_ms;
  mp_sync_lock_limit_ms = 200;
  for (unsigned char enable : {1, 3}) {
    for (int i = 0; i < 2; ++i) {
      setup_mplock(i);
      mp_thrarg a{};
      a.enable = enable;
      a.cpuid = -1;
      void (*fn)(mp_thrarg*) = i == 0 ? mp_sync_ldstub_run : mp_sync_swap_run;
      test_capture cap;
      EXPECT_EQ(n, mp_run_thr_init(fn, &a, mp_glbldatap->selected_ids, n, no_release));
      const std::string out = cap.text();
      EXPECT_EQ(test_count_reports(out, 6011), n) << out;
      const std::string word = i == 0 ? "lock word 0xff," : "lock word 0xffffffff,";
      for (const test_report& rep : test_reports(out)) {
        if (rep.number != 6011) continue;
        EXPECT_NE(rep.text.find("after 0.2 s"), std::string::npos) << rep.text;
        EXPECT_NE(rep.text.find("iteration 1): " + word + " holder record CPU 0xffffffff, count 0"),
                  std::string::npos) << rep.text;
      }
      clean_mplock();
    }
  }
  mp_sync_lock_limit_ms = saved;
}

// After the first acquisition the wait follows the case: 200 times its
// slowest wait, at least 10 s, at most the fixed limit (and that where it is
// below 10 s).
TEST(SyncLockLimit, LaterWaitsFollowTheSlowestWaitBetweenTheFloorAndTheCeiling) {
  const int saved = mp_sync_lock_limit_ms;
  constexpr int64_t ms = 1000000, s = 1000 * ms;
  struct {
    int ceiling_ms;
    int64_t slowest, limit;
  } rows[] = {
      {300000, 0, 10 * s},          {300000, 4 * ms, 10 * s},  {300000, 50 * ms, 10 * s},
      {300000, 80 * ms, 16 * s},    {300000, 1 * s, 200 * s},  {300000, 2 * s, 300 * s},
      {200, 0, 200 * ms},           {2000, 30 * ms, 2 * s},
  };
  for (const auto& r : rows) {
    mp_sync_lock_limit_ms = r.ceiling_ms;
    EXPECT_EQ(mp_sync_wait_limit_ns(r.slowest), r.limit)
        << r.ceiling_ms << " ms ceiling, slowest " << r.slowest << " ns";
  }
  mp_sync_lock_limit_ms = saved;
}

// A holder that stays inside after the start (the fifth release of one
// worker comes 11 s late): the other worker gives up at the floor of 10 s
// (10.02 s if it was still in its first take, which waits out the 20 ms
// start too), not after 5 minutes, and names the CPU inside with its odd
// count. (A release that is lost with nobody inside is reported at once:
// tests/test_mp_sync_bookkeeping.cc.)
std::atomic<int> releases_until_late{0};
void leave_late_the_fifth(void* lock_word, void* record, uint64_t exit_value) {
  if (releases_until_late.fetch_sub(1) == 1) std::this_thread::sleep_for(std::chrono::seconds(11));
  mp_sync_leave(lock_word, record, exit_value);
}

TEST(SyncLockLimit, AHolderThatStaysInsideIsReportedAfterTheFloor) {
  test_deadline deadline(60, "the lock wait's 10 s floor");
  const int n = test_select_cpus(2);
  ASSERT_EQ(n, 2) << "needs two CPUs";
  releases_until_late = 5;
  mp_sync_leave_hook = leave_late_the_fifth;
  mp_sync_start_delay_ms = 20;
  kaltor_case_select_only("MP Sync Primitives Method", "MP ldstub test");
  test_capture cap;
  const auto t0 = std::chrono::steady_clock::now();
  const int r = mp_sync_atomic_method_run(1, 5, 10);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string out = cap.text();
  mp_sync_leave_hook = nullptr;
  mp_sync_start_delay_ms = 5000;
  kaltor_case_select_only(nullptr, nullptr);
  mp_sync_atomic_method_cleanup(-1);
  clean_mplock();
  EXPECT_NE(r, 0);
  EXPECT_GE(seconds, 10.0) << out;
  EXPECT_LT(seconds, 20.0) << out;
  // The holder does not give up; the other worker does, at the limit it
  // names, not at a multiple of it.
  EXPECT_EQ(test_count_reports(out, 6011), 1) << out;
  const std::string text = test_report_text(out, 6011);
  const size_t at = text.find("gave up waiting for the lock after ");
  ASSERT_NE(at, std::string::npos) << text;
  const double limit = atof(text.c_str() + at + 35);
  EXPECT_GE(limit, 10.0) << text;
  EXPECT_LE(limit, 10.02) << text;
  bool named = false;
  for (int k = 0; k < 2; ++k) {
    char holder[64];
    snprintf(holder, sizeof holder, "lock word 0xff, holder record CPU 0x%x, count ",
             mp_glbldatap->selected_ids[k]);
    named = named || text.find(holder) != std::string::npos;
  }
  EXPECT_TRUE(named) << text;
  EXPECT_NE(text.find("the odd count says that CPU is still inside"), std::string::npos) << text;
  EXPECT_EQ(test_count_reports(out, 6014), 0) << out;
}

// A take that gave up fails its worker, so the launch fails: the method
// stops at that case (8103) as for any failed worker.
int take_gives_up(void*, int, mp_sync_watch*) { return 1; }

TEST(SyncLockLimit, AGivenUpTakeStopsTheMethod) {
  const int n = test_select_cpus(2);
  mp_sync_take_hook = take_gives_up;
  mp_sync_start_delay_ms = 100;
  test_capture cap;
  const int r = mp_sync_atomic_method_run(1, 5, 10);
  const std::string out = cap.text();
  mp_sync_take_hook = nullptr;
  mp_sync_start_delay_ms = 5000;
  EXPECT_NE(r, 0);
  EXPECT_EQ(test_count_reports(out, 6011), n) << out;
  EXPECT_NE(test_report_text(out, 8103).find("MP ldstub test"), std::string::npos) << out;
  EXPECT_EQ(out.find("Trace buffer for"), std::string::npos) << out;
  EXPECT_EQ(0, mp_sync_atomic_method_cleanup(-1));
  clean_mplock();
}

// A lock built on a plain load, then a plain store: not atomic. The window
// between the two lets a second CPU that saw the word free come in too; the
// trace shows it when two CPUs inside read the same tail. That needs them to
// enter within a few stores of each other: with the workers' pause after
// each release, on two CPUs in about two cases of five (one in twenty
// without it), so the case is repeated until it shows.
int take_plain(void* word, int, mp_sync_watch*) {
  for (;;) {
    while (load_32(word, relaxed) != 0) {
    }
    for (int i = 0; i < 200; ++i) keep_value(i);
    store_32(word, 0xFFFFFFFFu, relaxed);
    return 0;
  }
}
void broken_worker(mp_thrarg* a) {
  lock2cpu(a->cpuid);
  mp_sync_lock_loop(a, take_plain, mp_sync_leave, 50);
}

TEST(SyncCase, PlainLoadThenStoreLockCorruptsTheTrace) {
  const int n = test_select_cpus(1024);
  ASSERT_GE(n, 2) << "needs two CPUs";
  int corrupted = 0;
  for (int attempt = 0; attempt < 300 && !corrupted; ++attempt) {
    setup_mplock(0);
    mp_thrarg a{};
    a.enable = 1;
    a.cpuid = -1;
    test_capture cap;
    ASSERT_EQ(0, mp_run_thr_init(broken_worker, &a, mp_glbldatap->selected_ids, n, release_now));
    corrupted = print_trace_buffer();
    clean_mplock();
  }
  EXPECT_EQ(corrupted, 1);
}

// Faults as narrow as real ones, with nothing widening their windows: a
// take that is a plain load, then a plain store of all ones (ldstub made of
// a byte load and a byte store, swap of a word load and a word store; a
// store over a busy word can lose a release, which the lock wait reports),
// and a release stored before the critical section's last store.
int take_split_ldstub(void* word, int mode, mp_sync_watch* watch) {
  return mp_sync_take_limited(word, mode, watch, [](void* a) -> uint32_t {
    const uint8_t old = load_8(a);
    store_8(a, 0xFF);
    return old;
  });
}
int take_split_swap(void* word, int mode, mp_sync_watch* watch) {
  return mp_sync_take_limited(word, mode, watch, [](void* a) -> uint32_t {
    const uint32_t old = load_32(a);
    store_32(a, 0xFFFFFFFFu);
    return old;
  });
}
void leave_release_first(void* lock_word, void* record, uint64_t exit_value) {
  mpunlk(lock_word);
  store_64(record, exit_value, relaxed);
}

// Each of them through the whole method on two CPUs, in every tone, with
// the case of its lock: one of the lock checks catches it and the case and
// the method fail. Measured on two CPUs of this machine they are caught in
// every run; the test allows up to ten runs for CPUs crowded by other tests
// (the suite on two CPUs missed a windowless release five runs in a row:
// the two workers seldom held their CPUs at the same time).
TEST(SyncExclusion, WindowlessFaultsAreCaughtInEveryTone) {
  test_select_cpus(2);
  struct {
    const char* what;
    const char* tcase;
    mp_sync_take_fn take;
    mp_sync_leave_fn leave;
  } rows[] = {
      {"split ldstub", "MP ldstub test", take_split_ldstub, nullptr},
      {"split swap", "MP swap test", take_split_swap, nullptr},
      {"release first, ldstub", "MP ldstub test", nullptr, leave_release_first},
      {"release first, swap", "MP swap test", nullptr, leave_release_first},
  };
  const int saved_limit = mp_sync_lock_limit_ms;
  mp_sync_lock_limit_ms = 1000;  // a lost release is reported after 1 s
  mp_sync_start_delay_ms = 20;
  for (const auto& row : rows) {
    for (unsigned char enable : {1, 3, 5}) {
      SCOPED_TRACE(std::string(row.what) + ", enable " + std::to_string(enable));
      kaltor_case_select_only("MP Sync Primitives Method", row.tcase);
      mp_sync_take_hook = row.take;
      mp_sync_leave_hook = row.leave;
      int r = 0;
      std::string out;
      for (int attempt = 0; attempt < 10 && r == 0; ++attempt) {
        test_capture cap;
        r = mp_sync_atomic_method_run(enable, 5, 10);
        out = cap.text();
        mp_sync_atomic_method_cleanup(-1);
        clean_mplock();
      }
      EXPECT_NE(r, 0);
      int seen = 0;
      // The lock's checks, the bookkeeping ones (6014 a lock held by
      // nobody, 6015 the trace against the record) among them: whichever
      // sees the fault first ends the case.
      for (int n : {6010, 6012, 6013, 6000, 6011, 6014, 6015}) seen += test_count_reports(out, n);
      EXPECT_GE(seen, 1) << out;
      EXPECT_EQ(test_count_reports(out, 8103), 1) << out;
      EXPECT_NE(test_report_text(out, 8103).find(row.tcase), std::string::npos) << out;
    }
  }
  mp_sync_take_hook = nullptr;
  mp_sync_leave_hook = nullptr;
  kaltor_case_select_only(nullptr, nullptr);
  mp_sync_start_delay_ms = 5000;
  mp_sync_lock_limit_ms = saved_limit;
}

// A release that overtakes the critical section's last store by 2 ms, in
// each worker's first hundred acquisitions: the waiting CPU sees the lock free
// while the record still names the holder, and says so (6012) with the
// holder's CPU and count, and the case ends with it.
thread_local int early_releases = 0;
void leave_release_2ms_early(void* lock_word, void* record, uint64_t exit_value) {
  if (early_releases++ >= 100) return mp_sync_leave(lock_word, record, exit_value);
  // The holder keeps the lock for 2 ms first, so that the other CPU is
  // spinning on it when the release comes (not in its pause, from which it
  // would take the free lock without a waiting load).
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  while (std::chrono::steady_clock::now() < until) cpu_relax();
  mpunlk(lock_word);
  until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  while (std::chrono::steady_clock::now() < until) cpu_relax();
  store_64(record, exit_value, relaxed);
}

TEST(SyncExclusion, AReleaseBeforeTheLastStoreIsSeenByTheWaiter) {
  const int n = test_select_cpus(2);
  ASSERT_EQ(n, 2) << "needs two CPUs";
  mp_sync_leave_hook = leave_release_2ms_early;
  mp_sync_start_delay_ms = 20;
  kaltor_case_select_only("MP Sync Primitives Method", "MP ldstub test");
  // A waiter sees the window only while it spins on the lock; on a loaded
  // machine it may be off its CPU through all of them, and then takes the
  // lock without waiting and finds the record odd (6010), which ends the
  // case: so up to twenty runs of well under a second each (the suite's
  // unit run on fourteen CPUs saw 6010 three runs in a row).
  int r = 0;
  std::string out;
  for (int attempt = 0; attempt < 20 && test_count_reports(out, 6012) == 0; ++attempt) {
    test_capture cap;
    r = mp_sync_atomic_method_run(1, 5, 10);
    out = cap.text();
    mp_sync_atomic_method_cleanup(-1);
    clean_mplock();
  }
  mp_sync_leave_hook = nullptr;
  mp_sync_start_delay_ms = 5000;
  kaltor_case_select_only(nullptr, nullptr);
  clean_mplock();
  EXPECT_NE(r, 0);
  ASSERT_GE(test_count_reports(out, 6012), 1) << out;
  const int* cpu = mp_glbldatap->selected_ids;
  bool named = false;
  for (const test_report& rep : test_reports(out)) {
    if (rep.number != 6012) continue;
    for (int k = 0; k < 2; ++k) {
      char head[64], holder[64];
      snprintf(head, sizeof head, "failed on CPU %d at iteration ", cpu[k]);
      snprintf(holder, sizeof holder, "still read CPU 0x%x inside (count ", cpu[1 - k]);
      named = named || (rep.text.find(head) != std::string::npos &&
                        rep.text.find(holder) != std::string::npos);
    }
    EXPECT_NE(rep.text.find("became visible after its release"), std::string::npos) << rep.text;
  }
  EXPECT_TRUE(named) << out;
  EXPECT_EQ(test_count_reports(out, 8103), 1) << out;
}

// Measurements, run by hand (--gtest_also_run_disabled_tests) under taskset.
unsigned char measure_enable() {
  const char* e = getenv("KALTOR_SYNC_ENABLE");
  return static_cast<unsigned char>(e ? atoi(e) : 1);
}
int measure_runs() {
  const char* e = getenv("KALTOR_SYNC_RUNS");
  return e ? atoi(e) : 20;
}
TEST(SyncMeasure, DISABLED_PlainLockCaughtPerMethodRun) {
  const int n = test_select_cpus(1024);
  const int runs = measure_runs();
  int caught = 0, excl = 0, at_release = 0, trace = 0;
  mp_sync_take_hook = take_plain;
  const char* delay = getenv("KALTOR_SYNC_DELAY_MS");
  mp_sync_start_delay_ms = delay ? atoi(delay) : 50;
  for (int r = 0; r < runs; ++r) {
    test_capture cap;
    if (mp_sync_atomic_method_run(measure_enable(), 5, 10) != 0) ++caught;
    excl += test_count_reports(cap.text(), 6010);
    for (const test_report& rep : test_reports(cap.text()))
      at_release += rep.number == 6010 && rep.text.find("before releasing") != std::string::npos;
    trace += test_count_reports(cap.text(), 6000);
    mp_sync_atomic_method_cleanup(0);
    clean_mplock();
  }
  mp_sync_take_hook = nullptr;
  mp_sync_start_delay_ms = 5000;
  printf("MEASURE cpus=%d plain lock caught in %d of %d method runs (%d exclusion reports, %d of them before the release; %d trace reports)\n", n, caught, runs, excl, at_release, trace);
}
TEST(SyncMeasure, DISABLED_HandOversPerCase) {
  const int n = test_select_cpus(1024);
  const int runs = measure_runs();
  int lo = 1 << 30, hi = 0;
  long sum = 0;
  for (int r = 0; r < runs; ++r) {
    setup_mplock(r & 1);
    mp_thrarg a{};
    a.enable = 1;
    a.cpuid = -1;
    void (*run)(mp_thrarg*) = (r & 1) == 0 ? mp_sync_ldstub_run : mp_sync_swap_run;
    test_capture cap;
    EXPECT_EQ(0, mp_run_thr_init(run, &a, mp_glbldatap->selected_ids, n, release_now));
    const unsigned char* head = static_cast<unsigned char*>(mplock_vaddr) + 32;
    int changes = 0;
    for (int e = 1; e < n * mp_sync_iterations(n); ++e)
      if (mp_sync_load_entry(head + 8 * e) != mp_sync_load_entry(head + 8 * (e - 1))) ++changes;
    lo = std::min(lo, changes);
    hi = std::max(hi, changes);
    sum += changes;
    clean_mplock();
  }
  printf("MEASURE cpus=%d hand-overs per case of %d entries: min %d max %d mean %.1f over %d cases\n",
         n, n * mp_sync_iterations(n), lo, hi, static_cast<double>(sum) / runs, runs);
}
// ldstub made of a byte load and a byte store: a failed attempt stores 0xFF
// over the holder's release, and then nobody holds the lock and every CPU
// waits for it.
int take_nonatomic_ldstub(void* word, int mode, mp_sync_watch* watch) {
  return mp_sync_take_limited(word, mode, watch, [](void* a) -> uint32_t {
    const uint8_t old = load_8(a);
    store_8(a, 0xFF);
    return old;
  });
}
TEST(SyncMeasure, DISABLED_NonAtomicLdstubLosesReleases) {
  const int n = test_select_cpus(1024);
  const int runs = measure_runs();
  int stalled = 0, caught = 0;
  mp_sync_take_hook = take_nonatomic_ldstub;
  mp_sync_start_delay_ms = 50;
  const int saved = mp_sync_lock_limit_ms;
  mp_sync_lock_limit_ms = 1000;
  for (int r = 0; r < runs; ++r) {
    test_capture cap;
    if (mp_sync_atomic_method_run(measure_enable(), 5, 10) != 0) ++caught;
    stalled += test_count_reports(cap.text(), 6011) > 0;
    mp_sync_atomic_method_cleanup(0);
    clean_mplock();
  }
  mp_sync_take_hook = nullptr;
  mp_sync_start_delay_ms = 5000;
  mp_sync_lock_limit_ms = saved;
  printf("MEASURE cpus=%d enable %d non-atomic ldstub: %d of %d method runs failed, %d with a lost release (6011)\n",
         n, measure_enable(), caught, runs, stalled);
}

// A take that stores only over a free word: a plain load, then, when it
// read 0, a plain store of all ones; it loses no release, so only the
// exclusion checks can see it.
int take_test_and_set_byte(void* word, int mode, mp_sync_watch* watch) {
  return mp_sync_take_limited(word, mode, watch, [](void* a) -> uint32_t {
    const uint8_t old = load_8(a);
    if (old == 0) store_8(a, 0xFF);
    return old;
  });
}
int take_test_and_set_word(void* word, int mode, mp_sync_watch* watch) {
  return mp_sync_take_limited(word, mode, watch, [](void* a) -> uint32_t {
    const uint32_t old = load_32(a);
    if (old == 0) store_32(a, 0xFFFFFFFFu);
    return old;
  });
}

// One default run of one lock case with one of those faults, in this
// process (KALTOR_SYNC_FAULT take, test-and-set or release,
// KALTOR_SYNC_LOCK ldstub or swap): the start delay and the amounts as a
// run has them. A release lost to the split ldstub (a store of 0xFF over
// the holder's 0) is reported after the wait limit, 10 s here.
TEST(SyncMeasure, DISABLED_WindowlessFaultInADefaultRun) {
  const int n = test_select_cpus(1024);
  const char* f = getenv("KALTOR_SYNC_FAULT");
  const char* l = getenv("KALTOR_SYNC_LOCK");
  const std::string fault = f ? f : "take";
  const bool swap = l != nullptr && std::string(l) == "swap";
  kaltor_case_select_only("MP Sync Primitives Method", swap ? "MP swap test" : "MP ldstub test");
  if (fault == "take")
    mp_sync_take_hook = swap ? take_split_swap : take_split_ldstub;
  else if (fault == "test-and-set")
    mp_sync_take_hook = swap ? take_test_and_set_word : take_test_and_set_byte;
  else
    mp_sync_leave_hook = leave_release_first;
  test_capture cap;
  const auto t0 = std::chrono::steady_clock::now();
  const int r = mp_sync_atomic_method_run(1, 5, 10);
  const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string reports;
  for (const test_report& rep : test_reports(cap.text()))
    if (rep.number >= 6000 && rep.number <= 6013) reports += " " + std::to_string(rep.number);
  fprintf(stderr, "MEASURE cpus=%d fault=%s lock=%s caught=%d seconds=%.3f reports=%s\n", n,
          fault.c_str(), swap ? "swap" : "ldstub", r != 0, dt, reports.c_str());
}
}  // namespace
