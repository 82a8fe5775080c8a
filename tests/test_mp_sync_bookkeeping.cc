// The lock test's bookkeeping: everything the lock protects (the holder
// record, the trace's entries and its tail) shows a store made outside it,
// a lock that nobody holds is reported at once, the trace check names the
// entries that are missing, and the first report ends the case. The faults
// are as narrow as real ones (a store moved just past the release, nothing
// widening the window), put in through the method's seams.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "atomic_ops.h"
#include "kaltor_case.h"
#include "mp_sync_atomic.h"
#include "mp_sync_class.h"
#include "mp_sync_trace.h"
#include "test_kaltor_util.h"

namespace {

// ---------------------------------------------------------------------------
// Faults of the bookkeeping: one store of the critical section made right
// after the release instead of before it. The append keeps the other store
// in its place and leaves the moved one to the leave, which makes it just
// after the release store, nothing between them.
thread_local void* late_slot = nullptr;
thread_local int64_t late_value = 0;
thread_local void* late_cell = nullptr;
thread_local uint64_t late_tail = 0;

void append_entry_late(void* slot, int64_t value, void* tail_cell, uint64_t next_tail) {
  late_slot = slot;
  late_value = value;
  store_64(tail_cell, next_tail, release);
}
void leave_then_entry(void* lock_word, void* record, uint64_t exit_value) {
  store_64(record, exit_value, relaxed);
  mpunlk(lock_word);
  if (late_slot != nullptr) mp_sync_store_entry(late_slot, late_value);
  late_slot = nullptr;
}

void append_tail_late(void* slot, int64_t value, void* tail_cell, uint64_t next_tail) {
  mp_sync_store_entry(slot, value);
  late_cell = tail_cell;
  late_tail = next_tail;
}
void leave_then_tail(void* lock_word, void* record, uint64_t exit_value) {
  store_64(record, exit_value, relaxed);
  mpunlk(lock_word);
  if (late_cell != nullptr) store_64(late_cell, late_tail, relaxed);
  late_cell = nullptr;
}

void leave_then_record(void* lock_word, void* record, uint64_t exit_value) {
  mpunlk(lock_word);
  store_64(record, exit_value, relaxed);
}

// Takes that are not atomic: a plain load, then a plain store of all ones
// (a store over a busy word can lose a release), or the store only when it
// read 0 (it loses none).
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

struct lock_fault {
  const char* name;  // as KALTOR_SYNC_FAULT gives it to the measurement
  mp_sync_take_fn take[2];  // ldstub, swap (null: the method's own)
  mp_sync_append_fn append;
  mp_sync_leave_fn leave;
};
const lock_fault kFaults[] = {
    {"take", {take_split_ldstub, take_split_swap}, nullptr, nullptr},
    {"test-and-set", {take_test_and_set_byte, take_test_and_set_word}, nullptr, nullptr},
    {"release", {nullptr, nullptr}, nullptr, leave_then_record},
    {"entry", {nullptr, nullptr}, append_entry_late, leave_then_entry},
    {"tail", {nullptr, nullptr}, append_tail_late, leave_then_tail},
};
const lock_fault* find_fault(const std::string& name) {
  for (const lock_fault& f : kFaults)
    if (name == f.name) return &f;
  return nullptr;
}

// One run of one lock case with the fault in, in this process.
struct lock_run {
  int result = 0;
  double seconds = 0;
  std::string out;
  std::vector<int> lock_reports;  // 6000 .. 6016, in order
};
lock_run run_case(const lock_fault* f, bool swap, int start_ms) {
  kaltor_case_select_only("MP Sync Primitives Method", swap ? "MP swap test" : "MP ldstub test");
  mp_sync_take_hook = f != nullptr ? f->take[swap ? 1 : 0] : nullptr;
  mp_sync_append_hook = f != nullptr ? f->append : nullptr;
  mp_sync_leave_hook = f != nullptr ? f->leave : nullptr;
  mp_sync_start_delay_ms = start_ms;
  lock_run r;
  {
    test_capture cap;
    const auto t0 = std::chrono::steady_clock::now();
    r.result = mp_sync_atomic_method_run(1, 5, 10);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.out = cap.text();
  }
  mp_sync_take_hook = nullptr;
  mp_sync_append_hook = nullptr;
  mp_sync_leave_hook = nullptr;
  mp_sync_start_delay_ms = 5000;
  kaltor_case_select_only(nullptr, nullptr);
  mp_sync_atomic_method_cleanup(-1);
  clean_mplock();
  for (const test_report& rep : test_reports(r.out))
    if (rep.number >= 6000 && rep.number <= 6016) r.lock_reports.push_back(rep.number);
  return r;
}

// A store of the trace, or of the holder record, made just after the
// release: the next holder (the entry or the tail not where the record's
// count says) or a waiter looking across the release sees it, names the
// store and the case fails. With both locks; a run in which the two CPUs
// seldom met is run again, up to five runs.
TEST(SyncBookkeeping, AStoreMadeAfterTheReleaseIsCaught) {
  test_deadline deadline(120, "the bookkeeping faults' runs");
  if (test_select_cpus(2) < 2) GTEST_SKIP() << "needs two CPUs";
  // The record's exit store after the release is seen by a waiter across
  // the release (6012) or, by a worker that took the lock without waiting,
  // on taking it (6010, the holder still recorded inside).
  struct {
    const char* fault;
    int report;        // the detector's report
    const char* says;  // what it says of the store
    int other;         // or this report, saying this
    const char* other_says;
  } rows[] = {
      {"entry", 6015, "a store to the trace made outside the lock", 0, ""},
      {"tail", 6015, "a store to the tail made outside the lock", 0, ""},
      {"release", 6012, "became visible after its release", 6010,
       "on taking the lock: the holder record"},
  };
  for (const auto& row : rows) {
    for (bool swap : {false, true}) {
      SCOPED_TRACE(std::string(row.fault) + (swap ? ", swap" : ", ldstub"));
      lock_run r;
      for (int attempt = 0; attempt < 5 && r.lock_reports.empty(); ++attempt)
        r = run_case(find_fault(row.fault), swap, 20);
      EXPECT_NE(r.result, 0) << r.out;
      ASSERT_FALSE(r.lock_reports.empty()) << r.out;
      bool said = false;
      for (const test_report& rep : test_reports(r.out))
        said = said || (rep.number == row.report && rep.text.find(row.says) != std::string::npos) ||
               (rep.number == row.other && rep.text.find(row.other_says) != std::string::npos);
      EXPECT_TRUE(said) << r.out;
      EXPECT_EQ(test_count_reports(r.out, 6011), 0) << r.out;
    }
  }
}

// A release lost with nobody inside (the fifth release of one worker never
// stored): every worker waits with the lock word set. The first whose spin
// budget runs out finds every other one waiting too and reports at once
// (6014), with the record's last CPU and its even count, instead of the
// lock wait's 10 s; the case ends with it, having made the acquisitions it
// counts.
std::atomic<int> releases_until_lost{0};
void leave_losing_the_fifth(void* lock_word, void* record, uint64_t exit_value) {
  if (releases_until_lost.fetch_sub(1) == 1) {
    store_64(record, exit_value, relaxed);
    return;
  }
  mp_sync_leave(lock_word, record, exit_value);
}

TEST(SyncBookkeeping, ALostReleaseIsALockHeldByNobodyReportedAtOnce) {
  test_deadline deadline(60, "the lost release's run");
  if (test_select_cpus(2) < 2) GTEST_SKIP() << "needs two CPUs";
  releases_until_lost = 5;
  mp_sync_leave_hook = leave_losing_the_fifth;
  mp_sync_start_delay_ms = 20;
  kaltor_case_select_only("MP Sync Primitives Method", "MP ldstub test");
  test_case_log log;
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
  EXPECT_LT(seconds, 2.0) << out;
  EXPECT_EQ(test_count_reports(out, 6011), 0) << out;
  ASSERT_EQ(test_count_reports(out, 6014), 1) << out;
  const std::string text = test_report_text(out, 6014);
  EXPECT_NE(text.find("reads 0xff with the holder record at CPU 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("count 10: nobody holds the lock"), std::string::npos) << text;
  // Five acquisitions were made before the lost release, and perhaps none
  // after: the case counts what was made, not its share of 2^18.
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0].count, 5u) << out;
  EXPECT_EQ(log[0].result, KALTOR_CASE_FAILED);
}

// The first report ends the case: with a take that is not atomic, the
// workers stop at their next check, far short of the case's acquisitions,
// and the case takes its start and a fraction of a second.
TEST(SyncBookkeeping, TheFirstReportEndsTheCase) {
  test_deadline deadline(120, "the take fault's runs");
  if (test_select_cpus(2) < 2) GTEST_SKIP() << "needs two CPUs";
  lock_run r;
  for (int attempt = 0; attempt < 5 && r.lock_reports.empty(); ++attempt) {
    test_case_log log;
    r = run_case(find_fault("test-and-set"), false, 20);
    if (r.lock_reports.empty()) continue;
    ASSERT_EQ(log.size(), 1u);
    EXPECT_LT(log[0].count, uint64_t(mp_sync_case_acquisitions)) << r.out;
  }
  ASSERT_FALSE(r.lock_reports.empty()) << r.out;
  // Two CPUs inside: seen on the holder record, or on the trace entry both
  // were to write.
  EXPECT_TRUE(r.lock_reports[0] == 6010 || r.lock_reports[0] == 6015) << r.out;
  EXPECT_LT(r.seconds, 1.5) << r.out;
}

// The trace check of a round, on traces built by hand: the entries that are
// all zero are named with their neighbours, a CPU's missing iterations with
// the entry where its sequence goes on, a trace that ends short with the
// acquisitions it should hold; a sound trace passes silently.
TEST(SyncBookkeeping, TheTraceCheckNamesZeroAndMissingEntries) {
  const std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const int a = cpus[0], b = cpus[1];
  const size_t bytes = mp_sync_trace_page_bytes(600);
  std::vector<uint64_t> page(bytes / 8 + 1);
  void* p = page.data();
  // Entries 0 .. 599: CPU a and CPU b taking turns, iterations 1 .. 300
  // each; entry 508 lies past the record's line.
  auto fill = [&] {
    for (uint64_t k = 0; k < 600; ++k)
      mp_sync_store_entry(mp_sync_trace_slot(p, k),
                          mp_sync_trace_entry(k % 2 ? b : a, int(k % 2), uint32_t(k / 2 + 1)));
  };
  const uint64_t tail = reinterpret_cast<uint64_t>(mp_sync_trace_slot(p, 600));
  struct {
    const char* what;
    void (*spoil)(void* page, int a, int b);
    uint64_t expected;
    std::vector<std::string> says;
  } rows[] = {
      {"sound", [](void*, int, int) {}, 600, {}},
      {"a zero entry past the record's line",
       [](void* q, int, int) { store_64(mp_sync_trace_slot(q, 511), 0); },
       600,
       {"entry 511 at ", " is all zero (never written); before it CPU "}},
      {"an entry overwritten by the other CPU",
       [](void* q, int, int bb) {
         mp_sync_store_entry(mp_sync_trace_slot(q, 40), mp_sync_trace_entry(bb, 1, 20));
       },
       600,
       {"'s entry of iteration 21 is missing (entry 42 holds its iteration 22)",
        "'s iteration 20 after its iteration 20: an entry written twice"}},
      {"a trace one short", [](void*, int, int) {}, 601,
       {"the tail says 600 entries were made; the round made 601 acquisitions"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fill();
    row.spoil(p, a, b);
    test_capture cap;
    const int bad = mp_sync_trace_check(p, tail, 600, row.expected, 1, true);
    const std::string out = cap.text();
    EXPECT_EQ(bad, row.says.empty() ? 0 : 1) << out;
    EXPECT_EQ(test_count_reports(out, 6000), row.says.empty() ? 0 : 1) << out;
    for (const std::string& s : row.says) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    if (!row.says.empty()) {
      // The CPU named for the overwritten entry is the one whose iteration
      // is missing.
      if (std::string(row.what).find("overwritten") != std::string::npos)
        EXPECT_NE(out.find("CPU " + std::to_string(a) + "'s entry of iteration 21 is missing"),
                  std::string::npos)
            << out;
    }
  }
}

// ---------------------------------------------------------------------------
// The catch-rate measurement, run by hand: one default run of one lock case
// with one fault, in this process (KALTOR_SYNC_FAULT take, test-and-set,
// release, entry or tail; KALTOR_SYNC_LOCK ldstub or swap), the start delay
// and the amounts as a run has them. tools/lock-catch-rates runs it 20 times
// a row on the CPUs given and makes the table of doc/reference.md.
TEST(SyncBookkeepingMeasure, DISABLED_FaultInADefaultRun) {
  const int n = test_select_cpus(1024);
  const char* f = getenv("KALTOR_SYNC_FAULT");
  const char* l = getenv("KALTOR_SYNC_LOCK");
  const std::string fault = f ? f : "take";
  const bool swap = l != nullptr && std::string(l) == "swap";
  const lock_fault* lf = find_fault(fault);
  ASSERT_NE(lf, nullptr) << fault;
  const lock_run r = run_case(lf, swap, 5000);
  std::string reports;
  for (int number : r.lock_reports) reports += " " + std::to_string(number);
  fprintf(stderr, "MEASURE cpus=%d fault=%s lock=%s caught=%d seconds=%.3f first=%d reports=%s\n",
          n, fault.c_str(), swap ? "swap" : "ldstub", r.result != 0 && !r.lock_reports.empty(),
          r.seconds, r.lock_reports.empty() ? 0 : r.lock_reports[0], reports.c_str());
}

}  // namespace
