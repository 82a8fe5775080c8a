// The "MP Synchronization Primitives Test Class": its method table and class walk.
#include "mp_sync_class.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atomic_ops.h"
#include "kaltor_case.h"
#include "kaltor_msg.h"
#include "mp_sync_atomic.h"
#include "mp_testmatrix.h"
#include "mputil.h"
#include "zeltest.h"

mp_node mp_sync_mtds[1];
unsigned char mp_sync_enable[1];

namespace {
int mp_sync_class_run(unsigned char* enable, int count, int coverage) {
  return mp_class_run_walk("mp_sync_class_run", &mp_classes[4], enable, count, coverage, "Running Sync class; number of \t\t\ttest methods =%d");
}
int mp_sync_class_cleanup(int arg) { return mp_class_cleanup_walk(&mp_classes[4], arg); }
}  // namespace

void mp_sync_class_init() {
  mp_sync_mtds[0] = mp_sync_atomic_mtd;
}

const mp_node mp_sync_class = {
    .name = "MP Synchronization Primitives Test Class",
    .run = {.cls = mp_sync_class_run},
    .children = {.nodes = mp_sync_mtds},
    .nchildren = 1,
    .cleanup = mp_sync_class_cleanup,
    .data = nullptr,
};

// ---------------------------------------------------------------------------
// MP Sync Primitives Method: every selected CPU takes the lock many times;
// the first acquisitions of each append one trace entry under it, and every
// acquisition keeps the holder record. The entries must all be there
// afterwards, and the record must never show a second CPU inside.
//
// Lock page (one per case), offsets from its start:
//   0     lock word, 32 bits: 0 free, first byte 0xFF (ldstub) or all ones (swap)
//   4     cleared at setup, not used
//   8     tail cell, 64 bits: address of the next free trace entry
//   32    trace entries, 8 bytes each, big-endian image, in lock order (at
//         most 120, so they end before 1024)
//   4096  holder record, 64 bits (mp_sync_atomic.h), in a line of its own
// The lock word, the tail cell and the first entries share one line, so the
// spinners' loads, the holder's stores and the atomic all meet there. Only
// the holder of the lock reads and writes the tail cell, the entries and the
// holder record; the release store of the unlock orders them before the
// next holder's exchange. Waiting CPUs read the lock word and the holder
// record. The method-run thread reads them after every worker has ended.
//
// Checks, in every tone:
// - on taking the lock, the record must say that nobody is inside (an even
//   count); the worker then stores its CPU id and the next count;
// - just before the release it must still hold that entry; the worker's
//   last store under the lock puts nobody and the next count there;
// - while it waits, a worker watches the record across the release it
//   waits for (mp_sync_watch): a holder still recorded inside once the lock
//   word reads free is a release that overtook the critical section's last
//   store;
// - after the case the count must be two for every acquisition.
// A second CPU inside shows in the first two (one CPU entered while the
// other was recorded inside, or overwrote its entry) or, when both read the
// record before either wrote it, in the last; the trace, in its part of the
// case, shows entries lost to two CPUs reading the same tail.

void* mplock_vaddr = nullptr;
int mplock_pagesize = 0;
int mplock_created = 0;
void* traceptr = nullptr;

const char* mplock_addr = "Lock/Unlock Test:  head = %lx, tail = %lx";
const char* mplock_end_test_loop = "Lock/Unlock Test:  Test loop complete";
const char* mplock_buff_count = "Lock/Unlock Test:  Buffer Count = %d";

mp_sync_take_fn mp_sync_take_hook = nullptr;
mp_sync_leave_fn mp_sync_leave_hook = nullptr;
int mp_sync_start_delay_ms = 5000;
uint32_t mp_sync_exclusion_failures = 0;
uint64_t mp_sync_slowest_wait = 0;

extern const mp_tcase mp_sync_atomic_tcases[2];

namespace {

constexpr int trace_head_offset = 32;
// Acquisitions of a whole case, shared out among the workers. A narrow race
// (a take that is not one atomic operation, a release that overtakes the
// critical section's last store) needs two CPUs to meet at the lock within
// a few nanoseconds; on two CPUs of this machine about one hand-over in a
// thousand does, so a case needs thousands of them to catch it in nearly
// every run. 2^18 acquisitions take about 0.3 s on two CPUs here; they also
// span many time slices, so a worker that loses its CPU for a while still
// meets the others for most of the case.
constexpr long case_acquisitions = 1L << 18;
// After each release the worker pauses 0 to handover_pause - 1 loop
// iterations (up to about 3 us here), outside the lock, before it tries
// again, so that a waiting CPU can take the lock: without the pause the
// releaser, which still has the line, takes it straight back, and on two
// CPUs the lock changed hands 1 to 3 times in 120 acquisitions (measured
// here: 45 to 120 with the pause). A range well beyond the time a line
// takes to move between CPUs also makes the releaser come back while the
// new holder is just entering, which is where a lock that does not exclude
// lets both in.
constexpr long handover_pause = 8192;
// The wait limit after the first acquisition: a multiple of the slowest
// wait the case has shown (a holder that lost its CPU for a time slice),
// never below 10 s.
constexpr int64_t wait_multiple = 200;
constexpr int64_t wait_floor_ns = int64_t{10} * 1000000000;

uint32_t to_be32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
  return v;
}

// Each worker draws from its own generator state, seeded from the process
// id the way srand48 seeds the shared one.
void seed_from_pid(unsigned short xsubi[3]) {
  const unsigned pid = static_cast<unsigned>(getpid());
  xsubi[0] = 0x330E;
  xsubi[1] = static_cast<unsigned short>(pid & 0xFFFF);
  xsubi[2] = static_cast<unsigned short>(pid >> 16);
}

}  // namespace

// nrand48's recurrence, computed here: glibc's nrand48 keeps its multiplier
// and addend in one lazily initialised global record that every caller
// shares, so the workers would touch common state.
long mp_sync_rand48(unsigned short xsubi[3]) {
  uint64_t x = static_cast<uint64_t>(xsubi[0]) | (static_cast<uint64_t>(xsubi[1]) << 16) |
               (static_cast<uint64_t>(xsubi[2]) << 32);
  x = (x * 0x5DEECE66Dull + 0xBull) & ((1ull << 48) - 1);
  xsubi[0] = static_cast<unsigned short>(x);
  xsubi[1] = static_cast<unsigned short>(x >> 16);
  xsubi[2] = static_cast<unsigned short>(x >> 32);
  return static_cast<long>(x >> 17);
}

namespace {

// Count down from d while holding the lock; keep_value keeps the loop.
void busy_wait(long d) {
  for (long i = d; i > 0; --i) keep_value(i);
}

int take_ldstub(void* lock_word, int mode, mp_sync_watch* watch) {
  return mplock_timed(lock_word, mode, watch);
}
int take_swap(void* lock_word, int mode, mp_sync_watch* watch) {
  return mplock_swap_timed(lock_word, 0xFFFFFFFFu, mode, watch);
}

// Out of line: the reports are the rare paths of the loop.
__attribute__((noinline, cold)) void report_exclusion(uint32_t me, long iteration,
                                                      const char* when, void* record,
                                                      uint64_t read, const char* expected) {
  zel_message(-20, ZEL_SETUP_ERROR, nullptr, MSG_LOCK_EXCLUSION, static_cast<int>(me),
              static_cast<unsigned long>(iteration), when, record, mp_sync_record_cpu(read),
              mp_sync_record_count(read), expected);
  fetch_add_32(&mp_sync_exclusion_failures, 1);
}

__attribute__((noinline, cold)) void report_order(uint32_t me, long iteration, void* lock_word,
                                                  void* record, uint64_t stale) {
  zel_message(-20, ZEL_SETUP_ERROR, nullptr, MSG_LOCK_ORDER, static_cast<int>(me),
              static_cast<unsigned long>(iteration), lock_word, record,
              mp_sync_record_cpu(stale), mp_sync_record_count(stale));
  fetch_add_32(&mp_sync_exclusion_failures, 1);
}

__attribute__((noinline, cold)) void report_lock_stall(int cpuid, long iteration, void* lock_word,
                                                       const void* record, int64_t limit_ns) {
  zel_message(-20, ZEL_SETUP_ERROR, nullptr, MSG_LOCK_STALL, cpuid, limit_ns / 1e9,
              lock_word, static_cast<unsigned long>(iteration), load_32(lock_word, relaxed),
              mp_sync_record_cpu(load_64(record, relaxed)));
}

__attribute__((noinline, cold)) void report_entry(uint32_t me, long iteration, void* record,
                                                  uint64_t read) {
  report_exclusion(me, iteration, "on taking the lock", record, read, "nobody, an even count");
}

__attribute__((noinline, cold)) void report_exit(uint32_t me, long iteration, void* record,
                                                 uint64_t read, uint64_t mine) {
  char expected[64];
  snprintf(expected, sizeof expected, "CPU 0x%x, count %u", mp_sync_record_cpu(mine),
           mp_sync_record_count(mine));
  report_exclusion(me, iteration, "before releasing the lock", record, read, expected);
}

void emit_trace_line(int walked, const char* line, void*) {
  zel_printf(0, ZEL_DEBUG, nullptr, "%d: %s", walked, line);
}

}  // namespace

int mp_sync_iterations(int n) { return n > 0 ? 2048 / (17 * n) : 0; }

long mp_sync_case_acquisitions = case_acquisitions;

long mp_sync_acquisitions(int n) { return n > 0 ? mp_sync_case_acquisitions / n : 0; }

int64_t mp_sync_trace_value(int cpuid, int start) {
  return static_cast<int64_t>(cpuid) * 65536 + start + 1;
}

void mp_sync_store_entry(void* slot, int64_t value) {
  const uint64_t v = static_cast<uint64_t>(value);
  unsigned char* p = static_cast<unsigned char*>(slot);
  store_32(p, to_be32(static_cast<uint32_t>(v >> 32)), relaxed);
  store_32(p + 4, to_be32(static_cast<uint32_t>(v)), relaxed);
}

int64_t mp_sync_load_entry(const void* slot) {
  const unsigned char* p = static_cast<const unsigned char*>(slot);
  const uint64_t hi = to_be32(load_32(p, relaxed));
  const uint64_t lo = to_be32(load_32(p + 4, relaxed));
  return static_cast<int64_t>((hi << 32) | lo);
}

int mp_sync_mode(unsigned char enable) {
  if (enable & 4) return 4;
  if (enable & 2) return 2;
  return 1;
}

namespace {

// Rounds of a case (a case time): every worker does the whole acquisition
// work again. Between rounds the workers meet at a barrier; the last to
// arrive asks whether another round comes and, if so, checks the round's
// trace as the method-run thread checks the last one, then empties it for
// the next round, and releases the others all at once.
//   round_arrived: workers arrived in the round (add, acq_rel); the last
//                  reads n and sets it back to 0 before the release.
//   round_released: the last round released (store release by the last to
//                   arrive, acquire loads by the others); round_more, its
//                   decision, is written before it.
//   trace_failures: rounds whose trace held an all-zero entry.
uint32_t round_arrived = 0;
uint32_t round_released = 0;
uint32_t round_more = 0;
uint32_t trace_failures = 0;

// The trace of a round that is over, read by the last worker to arrive
// while every other waits: whether its first entries hold an all-zero one.
bool round_trace_lost_entry(int entries) {
  const unsigned char* head = static_cast<unsigned char*>(mplock_vaddr) + trace_head_offset;
  for (int i = 0; i < entries; ++i)
    if (mp_sync_load_entry(head + 8 * i) == 0) return true;
  return false;
}

// The trace emptied for the next round.
void empty_round_trace(int entries) {
  unsigned char* head = static_cast<unsigned char*>(mplock_vaddr) + trace_head_offset;
  for (int i = 0; i < entries; ++i) store_64(head + 8 * i, 0, relaxed);
  store_64(traceptr, reinterpret_cast<uint64_t>(head), relaxed);
}

// The end of round r of one worker: true when round r + 1 comes. A lost
// entry stops the rounds; the last round's trace stays for the dump and
// check after the join, which report it, so each round is reported once.
bool lock_round_end(uint32_t r, int n, bool traced) {
  const uint32_t arrived = fetch_add_32(&round_arrived, 1) + 1;
  if (arrived == static_cast<uint32_t>(n)) {
    store_32(&round_arrived, 0, relaxed);  // nobody arrives again before the release
    const int entries = n * mp_sync_iterations(n);
    const bool lost = traced && round_trace_lost_entry(entries);
    if (lost) mp_repeats_stop(&mp_case_repeats);
    const bool more = mp_repeats_next(&mp_case_repeats, r);
    if (more && lost) {
      zel_message(-20, ZEL_SETUP_ERROR, nullptr, 6000);
      fetch_add_32(&trace_failures, 1);
    }
    if (more && traced) empty_round_trace(entries);
    store_32(&round_more, more ? 1 : 0, relaxed);
    store_32(&round_released, r, release);
    return more;
  }
  for (unsigned spins = 1; load_32(&round_released, acquire) < r; ++spins) {
    cpu_relax();
    if ((spins & 255) == 0) sched_yield();
  }
  return load_32(&round_more, relaxed) != 0;
}

// What one worker carries from round to round: one report of each kind per
// worker and case, and the generator state.
struct lock_worker {
  int entry_reported = 0, exit_reported = 0, order_reported = 0;
  unsigned short xsubi[3];
};

// Round r of a worker's acquisitions.
int lock_round(mp_thrarg* arg, mp_sync_take_fn take, mp_sync_leave_fn leave, int delay_divisor,
               uint32_t r, lock_worker& w);

}  // namespace

int mp_sync_lock_loop(mp_thrarg* arg, mp_sync_take_fn take, mp_sync_leave_fn leave,
                      int delay_divisor) {
  const int n = mp_glbldatap->num_selected;
  const bool traced = mp_sync_mode(arg->enable) != 2;
  lock_worker w;
  seed_from_pid(w.xsubi);
  int status = 0;
  for (uint32_t r = 1;; ++r) {
    status |= lock_round(arg, take, leave, delay_divisor, r, w);
    if (status != 0) mp_repeats_stop(&mp_case_repeats);
    if (!lock_round_end(r, n, traced)) return status;
  }
}

namespace {

int lock_round(mp_thrarg* arg, mp_sync_take_fn take, mp_sync_leave_fn leave, int delay_divisor,
               uint32_t r, lock_worker& w) {
  const int n = mp_glbldatap->num_selected;
  const int mode = mp_sync_mode(arg->enable);
  void* lock_word = mplock_vaddr;
  void* record = static_cast<unsigned char*>(mplock_vaddr) + mp_sync_record_offset;
  void* tail_cell = static_cast<unsigned char*>(mplock_vaddr) + 8;
  const uint32_t me = static_cast<uint32_t>(arg->cpuid);
  const long acquisitions = mp_sync_acquisitions(n);
  // ParallelMode traces nothing; the other tones trace their first
  // acquisitions.
  const long traced = mode == 2 ? 0 : mp_sync_iterations(n);
  int& entry_reported = w.entry_reported;
  int& exit_reported = w.exit_reported;
  int& order_reported = w.order_reported;
  unsigned short* const xsubi = w.xsubi;
  mp_sync_watch watch{record, 0, 0, 0};

  for (long i = 0; i < acquisitions; ++i) {
    const long it = i + 1;
    // The takes follow the waits the case has shown; the first one of the
    // case also waits out the start.
    watch.limit_ns = mp_sync_wait_limit_ns(static_cast<int64_t>(load_64(&mp_sync_slowest_wait)));
    if (i == 0 && r == 1) {
      watch.limit_ns += static_cast<int64_t>(mp_sync_start_delay_ms) * 1000000;
      if (watch.limit_ns > mp_sync_default_limit_ns()) watch.limit_ns = mp_sync_default_limit_ns();
    }
    watch.waited_ns = 0;
    if (take(lock_word, mode, &watch) != 0) {
      report_lock_stall(arg->cpuid, it, lock_word, record, watch.limit_ns);
      return 1;
    }
    if (i > 0 && watch.waited_ns > 0) [[unlikely]]
      fetch_max_64(&mp_sync_slowest_wait, static_cast<uint64_t>(watch.waited_ns));
    if (watch.stale != 0) [[unlikely]] {
      if (!order_reported) report_order(me, it, lock_word, record, watch.stale);
      order_reported = 1;
      watch.stale = 0;
    }
    const uint64_t in = load_64(record, relaxed);
    if (mp_sync_record_inside(in) || mp_sync_record_cpu(in) != mp_sync_nobody) [[unlikely]] {
      if (!entry_reported) report_entry(me, it, record, in);
      entry_reported = 1;
    }
    // An odd count: the entry is odd whatever the record read, so that
    // one CPU found inside is reported once, not by every later entry.
    const uint32_t count = (mp_sync_record_count(in) + 1) | 1;
    const uint64_t mine = mp_sync_record(count, me);
    // A release store: a waiter that reads this entry also sees the take
    // before it (what the watch relies on).
    store_64(record, mine, release);
    if (i < traced) {
      const int start = mode == 4 ? static_cast<int>(mp_sync_rand48(xsubi) % n) : arg->ordinal;
      const uint64_t tail = load_64(tail_cell, relaxed);
      mp_sync_store_entry(reinterpret_cast<void*>(tail), mp_sync_trace_value(arg->cpuid, start));
      store_64(tail_cell, tail + 8, relaxed);
    }
    long d = mp_sync_rand48(xsubi) % 5120;
    if (mode == 2) {
      if (d > 100) d /= delay_divisor;
    } else if (d > 1000) {
      d /= 10;
    }
    busy_wait(d);
    const uint64_t now = load_64(record, relaxed);
    if (now != mine) [[unlikely]] {
      if (!exit_reported) report_exit(me, it, record, now, mine);
      exit_reported = 1;
    }
    leave(lock_word, record, mp_sync_record(count + 1, mp_sync_nobody));
    busy_wait(mp_sync_rand48(xsubi) % handover_pause);
  }
  return 0;
}

}  // namespace

int64_t mp_sync_wait_limit_ns(int64_t slowest_ns) {
  const int64_t ceiling = mp_sync_default_limit_ns();
  int64_t limit = slowest_ns > 0 ? slowest_ns * wait_multiple : 0;
  if (limit < wait_floor_ns) limit = wait_floor_ns;
  return limit < ceiling ? limit : ceiling;
}

int mp_sync_check_record(uint64_t acquisitions) {
  const void* record = static_cast<unsigned char*>(mplock_vaddr) + mp_sync_record_offset;
  const uint64_t r = load_64(record, relaxed);
  const uint32_t expected = static_cast<uint32_t>(2 * acquisitions);
  if (mp_sync_record_count(r) == expected && mp_sync_record_cpu(r) == mp_sync_nobody &&
      !mp_sync_record_inside(r))
    return 0;
  zel_message(-20, ZEL_SETUP_ERROR, nullptr, MSG_LOCK_RECORD,
              static_cast<unsigned long>(acquisitions), record, mp_sync_record_cpu(r),
              mp_sync_record_count(r), expected);
  return 1;
}

void mp_sync_ldstub_run(mp_thrarg* arg) {
  func_name = "mp_sync_ldstub_run";
  trace_before(0);
  lock2cpu(arg->cpuid);
  const int status =
      mp_sync_lock_loop(arg, mp_sync_take_hook ? mp_sync_take_hook : take_ldstub,
                        mp_sync_leave_hook ? mp_sync_leave_hook : mp_sync_leave, 50);
  zel_printf(0, ZEL_DEBUG, nullptr, "ldstub run ended on cpuid %d, status=%d", arg->cpuid, status);
  arg->status = status;
  trace_after(0);
}

void mp_sync_swap_run(mp_thrarg* arg) {
  func_name = "mp_sync_swap_run";
  trace_before(0);
  lock2cpu(arg->cpuid);
  const int status = mp_sync_lock_loop(arg, mp_sync_take_hook ? mp_sync_take_hook : take_swap,
                                       mp_sync_leave_hook ? mp_sync_leave_hook : mp_sync_leave, 10);
  zel_printf(0, ZEL_DEBUG, nullptr, "sync_swap case over on cpuid %d ord %d", arg->cpuid,
             arg->ordinal);
  arg->status = status;
  trace_after(0);
}

void setup_mplock(int case_index) {
  func_name = "setup_mplock";
  trace_before(0);
  mplock_created = 0;
  long size = sysconf(_SC_PAGESIZE);
  if (size <= 0) size = 4096;
  while (size < 34816) size *= 2;
  mplock_pagesize = static_cast<int>(size);

  void* page = nullptr;
  if (posix_memalign(&page, static_cast<size_t>(sysconf(_SC_PAGESIZE)), size) != 0) page = nullptr;
  if (page == nullptr) {
    zel_printf(0, ZEL_DEBUG, nullptr, "return  of valloc: 0x%lx page size: 0x%x\n", 0UL,
               mplock_pagesize);
    zel_message(-98, ZEL_ERROR, nullptr, 8001);
    test_exit(-98);
  }
  mplock_vaddr = page;
  memset(page, 0, size);
  mplock_created = 1;
  if (mlock(page, size) != 0) {
    if (errno == EAGAIN)
      zel_message(-98, ZEL_NOTICE, nullptr, 8004, strerror(errno));
    else
      zel_message(-20, ZEL_SETUP_ERROR, nullptr, 8004, strerror(errno));
  }
  unsigned char* base = static_cast<unsigned char*>(page);
  traceptr = base + 8;
  store_64(traceptr, reinterpret_cast<uint64_t>(base + trace_head_offset), relaxed);
  store_32(base, 0, relaxed);
  store_64(base + mp_sync_record_offset, mp_sync_record(0, mp_sync_nobody), relaxed);
  store_32(&mp_sync_exclusion_failures, 0, relaxed);
  store_64(&mp_sync_slowest_wait, 0, relaxed);
  // No worker of the case exists yet.
  store_32(&round_arrived, 0, relaxed);
  store_32(&round_released, 0, relaxed);
  store_32(&trace_failures, 0, relaxed);
  if (case_index == 0)
    mplock(page, 1);
  else if (case_index == 1)
    mplock_swap(page, 0xFFFFFFFFu, 1);
  trace_after(0);
}

void get_set_go(mp_thrarg*) {
  func_name = "get_set_go";
  trace_before(0);
  msleep(mp_sync_start_delay_ms);
  mpunlk(mplock_vaddr);
  trace_after(0);
}

int mp_sync_trace_walk(const void* head, int entries,
                       void (*emit)(int walked, const char* line, void* ctx), void* ctx) {
  const unsigned char* p = static_cast<const unsigned char*>(head);
  char line[128];
  int used = 0;
  int corrupted = 0;
  line[0] = '\0';
  for (int i = 0; i < entries; ++i) {
    const int64_t v = mp_sync_load_entry(p + 8 * i);
    if (v == 0) corrupted = 1;
    used += snprintf(line + used, sizeof line - used, "%016llx ",
                     static_cast<unsigned long long>(v));
    if ((i + 1) % 4 == 0) {
      emit(i + 1, line, ctx);
      used = 0;
      line[0] = '\0';
    }
  }
  if (used > 0) emit(entries, line, ctx);
  return corrupted;
}

int print_trace_buffer() {
  func_name = "print_trace_buffer";
  trace_before(0);
  unsigned char* head = static_cast<unsigned char*>(mplock_vaddr) + trace_head_offset;
  const uint64_t tail = load_64(traceptr, relaxed);
  const int n = mp_glbldatap->num_selected;
  zel_message(0, ZEL_DEBUG, nullptr, 0, mplock_addr, reinterpret_cast<unsigned long>(head),
              static_cast<unsigned long>(tail));
  zel_message(0, ZEL_DEBUG, nullptr, 0, mplock_end_test_loop);
  zel_message(0, ZEL_DEBUG, nullptr, 0, mplock_buff_count,
              static_cast<int>((static_cast<int64_t>(tail) - reinterpret_cast<int64_t>(head)) / 8));
  zel_printf(0, ZEL_DEBUG, nullptr, "Lock/Unlock Test: trace buffer=");
  const int corrupted = mp_sync_trace_walk(head, n * mp_sync_iterations(n), emit_trace_line, nullptr);
  if (corrupted) zel_message(-20, ZEL_SETUP_ERROR, nullptr, 6000);
  trace_after(0);
  return corrupted;
}

void clean_mplock() {
  if (mplock_vaddr != nullptr) {
    munlock(mplock_vaddr, mplock_pagesize);
    free(mplock_vaddr);
  }
  mplock_vaddr = nullptr;
  traceptr = nullptr;
  mplock_created = 0;
}

int mp_sync_atomic_method_run(unsigned char enable, int count, int coverage) {
  func_name = "mp_sync_atomic_method_run";
  trace_before(0);
  // One CPU alone is always alone inside the lock: nothing is tested.
  if (mp_method_needs_cpus(mp_sync_atomic_mtd.name, 2) != 0) {
    trace_after(0);
    return 1;
  }
  mp_thrarg arg = mp_method_arg(enable, count, coverage);
  zel_printf(0, ZEL_DEBUG, nullptr, "Running mp_sync testsenable = %d, iterations = %d", enable,
             count);
  const int traced = mp_sync_mode(enable) != 2;
  int result = 0;
  int failed = 0;
  for (int i = 0; i < 2; ++i) {
    const mp_tcase& tc = mp_sync_atomic_tcases[i];
    if (!kaltor_case_selected(mp_sync_atomic_mtd.name, tc.name)) continue;
    setup_mplock(i);
    const int n = mp_glbldatap->num_selected;
    kaltor_case_begin(KALTOR_CLASS_SYNC, mp_sync_atomic_mtd.name, tc.name,
                      mp_glbldatap->selected_ids, n);
    mp_repeats_arm(&mp_case_repeats);
    result = mp_run_thr_init(tc.run, &arg, mp_glbldatap->selected_ids, n, get_set_go);
    const uint32_t rounds = mp_repeats_end(&mp_case_repeats);
    kaltor_case_set_repeats(rounds);
    if (result != 0) {
      zel_message(0, ZEL_ERROR, test_name, 8103, tc.name);
      kaltor_case_end_workers(result);
      break;
    }
    // Every worker takes the lock a fixed number of times a round.
    const uint64_t acquisitions = static_cast<uint64_t>(rounds) * n * mp_sync_acquisitions(n);
    kaltor_case_set_count(acquisitions, "lock acquisitions");
    // A lost entry or a second CPU inside fails the case and, once the
    // remaining case has run, the method.
    int case_failed = load_32(&mp_sync_exclusion_failures, relaxed) != 0 ||
                      load_32(&trace_failures, relaxed) != 0;
    if (mp_sync_check_record(acquisitions) != 0) case_failed = 1;
    const int64_t slowest = static_cast<int64_t>(load_64(&mp_sync_slowest_wait));
    zel_printf(0, ZEL_DEBUG, nullptr, "%s: slowest lock wait %.3f s, lock-wait limit %.1f s",
               tc.name, slowest / 1e9, mp_sync_wait_limit_ns(slowest) / 1e9);
    if (traced) {
      zel_printf(0, ZEL_DEBUG, nullptr, "Trace buffer for %s is :", tc.name);
      if (print_trace_buffer() != 0) case_failed = 1;
    }
    if (case_failed) {
      zel_message(0, ZEL_ERROR, test_name, 8103, tc.name);
      failed = 1;
    }
    kaltor_case_end_workers(case_failed);
    clean_mplock();
  }
  trace_after(0);
  return result != 0 ? result : failed;
}

int mp_sync_ldstub_cleanup(int) {
  func_name = "mp_sync_ldstub_cleanup";
  trace_before(0);
  if (mplock_created == 1) munlock(mplock_vaddr, mplock_pagesize);
  mplock_created = 0;
  trace_after(0);
  return 0;
}

int mp_sync_swap_cleanup(int) {
  func_name = "mp_sync_swap_cleanup";
  trace_before(0);
  if (mplock_created == 1) munlock(mplock_vaddr, mplock_pagesize);
  mplock_created = 0;
  trace_after(0);
  return 0;
}

int mp_sync_atomic_method_cleanup(int status) {
  func_name = "mp_sync_atomic_method_cleanup";
  trace_before(0);
  const int r = mp_method_cleanup_cases(mp_sync_atomic_tcases, 2, status);
  trace_after(0);
  return r;
}

const mp_tcase mp_sync_atomic_tcases[2] = {
    {.name = "MP ldstub test", .run = mp_sync_ldstub_run, .cleanup = mp_sync_ldstub_cleanup, .data = nullptr},
    {.name = "MP swap test", .run = mp_sync_swap_run, .cleanup = mp_sync_swap_cleanup, .data = nullptr},
};

const mp_node mp_sync_atomic_mtd = {
    .name = "MP Sync Primitives Method",
    .run = {.method = mp_sync_atomic_method_run},
    .children = {.cases = mp_sync_atomic_tcases},
    .nchildren = 2,
    .cleanup = mp_sync_atomic_method_cleanup,
    .data = nullptr,
};
