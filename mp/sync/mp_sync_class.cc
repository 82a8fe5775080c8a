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
#include "mp_sync_trace.h"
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
// every acquisition keeps the holder record and, in the traced tones,
// appends one trace entry under it. The entries must all be there
// afterwards, and neither must ever show a second CPU inside or a store the
// lock did not cover. The workers' loop and checks are in mp_sync_worker.cc,
// the trace's layout and its check in mp_sync_trace.cc.
//
// Lock page (one per case), offsets from its start:
//   0     lock word, 32 bits: 0 free, first byte 0xFF (ldstub) or all ones (swap)
//   4     cleared at setup, not used
//   32    trace entries 0 .. 507, 8 bytes each, big-endian image, in lock order
//   4096  holder record, 64 bits (mp_sync_atomic.h), and at 4104 the tail
//         cell, 64 bits: the address of the next free trace entry; a line of
//         their own
//   4160  trace entries 508 and on, as many as a round has acquisitions
// The lock word and the first entries share one line, so the spinners'
// loads, the holder's stores and the atomic all meet there. Only the holder
// of the lock reads and writes the tail cell, the entries and the holder
// record; the release store of the unlock orders them before the next
// holder's exchange. Waiting CPUs read the lock word, the holder record and
// the tail. The method-run thread reads them after every worker has ended.
//
// Checks, in every tone (the trace's in the traced ones):
// - on taking the lock, the record must say that nobody is inside (an even
//   count), the tail must point at the entry the count says is next, and
//   the entry before it must be the last holder's; the worker then stores
//   its CPU id and the next count, and appends its entry;
// - just before the release the record must still hold the worker's entry;
//   the worker's last store under the lock puts its id and the next (even)
//   count there;
// - while it waits, a worker watches the record across the release it
//   waits for (mp_sync_watch): a holder still recorded inside once the lock
//   word reads free is a release that overtook the critical section's last
//   store, and a tail or an entry not yet where the record's count says,
//   one of the trace's stores made after it;
// - once a spin budget of its wait: every other worker waiting too, with
//   the lock word set, is a lock that nobody holds;
// - after each round, every entry of the round in its place, each CPU's
//   iterations complete; after the case, the count two for every
//   acquisition.

void* mplock_vaddr = nullptr;
int mplock_pagesize = 0;
int mplock_created = 0;
void* traceptr = nullptr;

const char* mplock_addr = "Lock/Unlock Test:  head = %lx, tail = %lx";
const char* mplock_end_test_loop = "Lock/Unlock Test:  Test loop complete";
const char* mplock_buff_count = "Lock/Unlock Test:  Buffer Count = %d";

int mp_sync_start_delay_ms = 5000;
uint64_t mp_sync_trace_capacity = 0;

extern const mp_tcase mp_sync_atomic_tcases[2];

namespace {

uint32_t to_be32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
  return v;
}

void emit_trace_line(int walked, const char* line, void*) {
  zel_printf(0, ZEL_DEBUG, nullptr, "%d: %s", walked, line);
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

int mp_sync_iterations(int n) { return n > 0 ? 2048 / (17 * n) : 0; }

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

void setup_mplock(int case_index) {
  func_name = "setup_mplock";
  trace_before(0);
  mplock_created = 0;
  long size = sysconf(_SC_PAGESIZE);
  if (size <= 0) size = 4096;
  while (size < 34816) size *= 2;
  mplock_pagesize = static_cast<int>(size);
  // Every acquisition of a round appends one entry: the page is as long as
  // the trace of a round needs, and at least the page the lock needs; that
  // much of it is locked in memory.
  const int n = mp_glbldatap != nullptr ? mp_glbldatap->num_selected : 0;
  mp_sync_trace_capacity = static_cast<uint64_t>(n > 0 ? n : 0) *
                           static_cast<uint64_t>(mp_sync_acquisitions(n));
  const long page_size = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  size_t bytes = mp_sync_trace_page_bytes(mp_sync_trace_capacity);
  if (bytes < static_cast<size_t>(size)) bytes = static_cast<size_t>(size);
  bytes = (bytes + page_size - 1) / page_size * page_size;

  void* page = nullptr;
  if (posix_memalign(&page, static_cast<size_t>(page_size), bytes) != 0) page = nullptr;
  if (page == nullptr) {
    zel_printf(0, ZEL_DEBUG, nullptr, "return  of valloc: 0x%lx page size: 0x%x\n", 0UL,
               mplock_pagesize);
    zel_message(-98, ZEL_ERROR, nullptr, 8001);
    test_exit(-98);
  }
  mplock_vaddr = page;
  memset(page, 0, bytes);
  mplock_created = 1;
  if (mlock(page, size) != 0) {
    if (errno == EAGAIN)
      zel_message(-98, ZEL_NOTICE, nullptr, 8004, strerror(errno));
    else
      zel_message(-20, ZEL_SETUP_ERROR, nullptr, 8004, strerror(errno));
  }
  unsigned char* base = static_cast<unsigned char*>(page);
  traceptr = base + mp_sync_tail_offset;
  store_64(traceptr, reinterpret_cast<uint64_t>(mp_sync_trace_slot(base, 0)), relaxed);
  store_32(base, 0, relaxed);
  store_64(base + mp_sync_record_offset, mp_sync_record(0, mp_sync_nobody), relaxed);
  // No worker of the case exists yet.
  mp_sync_case_reset();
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
  unsigned char* head = mp_sync_trace_slot(mplock_vaddr, 0);
  const uint64_t tail = load_64(traceptr, relaxed);
  const int n = mp_glbldatap->num_selected;
  const uint64_t index = mp_sync_trace_index(mplock_vaddr, tail);
  zel_message(0, ZEL_DEBUG, nullptr, 0, mplock_addr, reinterpret_cast<unsigned long>(head),
              static_cast<unsigned long>(tail));
  zel_message(0, ZEL_DEBUG, nullptr, 0, mplock_end_test_loop);
  zel_message(0, ZEL_DEBUG, nullptr, 0, mplock_buff_count,
              index == UINT64_MAX ? -1 : static_cast<int>(index));
  // The dump shows the first N x P entries, as it always did; the check
  // covers every entry of the round.
  zel_printf(0, ZEL_DEBUG, nullptr, "Lock/Unlock Test: trace buffer=");
  mp_sync_trace_walk(head, n * mp_sync_iterations(n), emit_trace_line, nullptr);
  const uint64_t earlier = mp_sync_round_base();  // entries of the earlier rounds
  const uint32_t first = static_cast<uint32_t>(n > 0 ? earlier / static_cast<uint64_t>(n) : 0) + 1;
  const int corrupted = mp_sync_trace_check(mplock_vaddr, tail, mp_sync_trace_capacity,
                                            mp_sync_round_made.load(), first, true);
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
    // The acquisitions the workers made (a case that a report stopped
    // made fewer than its rounds' share).
    const uint64_t acquisitions = mp_sync_acquired.load();
    kaltor_case_set_count(acquisitions, "lock acquisitions");
    // A lost entry or a second CPU inside fails the case and, once the
    // remaining case has run, the method.
    int case_failed = load_32(&mp_sync_exclusion_failures, relaxed) != 0 ||
                      load_32(&mp_sync_trace_failures, relaxed) != 0;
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
