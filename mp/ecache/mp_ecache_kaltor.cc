// MP E-Cache kaltor method: every selected CPU waits for its token at a
// position of a shared buffer and stores the next CPU's token there, so the
// line holding the position moves from E-cache to E-cache around the ring.
// The method compares no data: a store that the next CPU never sees leaves
// it polling for ever, which the harness time limit reports.
#include "mp_ecache_kaltor.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "atomic_ops.h"
#include "kaltor.h"
#include "platform.h"

extern const mp_tcase mp_ecache_kaltor_tcases[2];

namespace {

// Token buffer: signed 16-bit positions, position k of the single-line case
// at byte 2k, of the multiple-line case at byte 2048k. Only the holder of
// the token stores into it (under lock); waiting workers load the position
// afresh at every check. The method-run thread fills and resets it while no
// worker runs.
mutex_t lock = DEFAULTMUTEX;
void* vaddr = nullptr;
size_t cache_block = 0;

constexpr int single_stride = 2;
constexpr int multi_stride = 2048;

int16_t load_position(const char* p) {
  // Acquire: a worker that sees its token sees everything its predecessor
  // did before handing on.
  return static_cast<int16_t>(load_16(p, acquire));
}
void store_position(char* p, int16_t v) { store_16(p, static_cast<uint16_t>(v), release); }

int abs_int(int v) { return v < 0 ? -v : v; }

// The ring of one case; stride is the distance between positions.
void ring_worker(mp_thrarg* arg, int stride, bool single) {
  lock2cpu(arg->cpuid);
  const int n = mp_glbldatap->num_selected;
  const int my_token = rotate(arg->ordinal - 1);
  const int my_rank = abs_int(my_token);
  const int cycles = mp_ecache_kaltor_cycles(n);
  if (single)
    zel_printf(0, ZEL_DEBUG, nullptr,
               "Single Line Ecache test to be run,lines = %d, number of cpus = %d, enable = "
               "%d,ord=%d, cpuid=%d",
               cycles, n, arg->enable, arg->ordinal, arg->cpuid);
  else
    zel_printf(0, ZEL_DEBUG, nullptr,
               "Multiple Line Ecache test to be run,lines = %d, number of cpus = %d, enable = "
               "%dord=%d, cpuid = %d",
               cycles, n, arg->enable, arg->ordinal, arg->cpuid);
  zel_printf(0, ZEL_DEBUG, nullptr, "ord %d id %d", arg->ordinal, arg->cpuid);
  char* p = static_cast<char*>(vaddr);
  zel_printf(0, ZEL_DEBUG, nullptr, "wrtptr %d ordinal %d\n", load_position(p), my_token);

  // A failed unlock (or lock) in any cycle fails the worker: a later cycle
  // whose unlock succeeds must not clear it.
  int failed = 0;
  for (int c = 0; c < cycles; ++c) {
    // Back off by ring distance: the next CPU polls every 3 ms, the
    // farthest (and a fill value) every 52 ms, so the holder's line is not
    // stolen by pollers.
    for (int v = load_position(p); v != my_token; v = load_position(p)) {
      int d = abs_int(my_rank - abs_int(v));
      if (d > 50) d = 50;
      msleep(d + 2);
    }
    const int next = rotate(arg->ordinal);
    int e = mutex_lock(&lock);
    if (e != 0) {
      zel_message(-9, ZEL_ERROR, nullptr, 8007, strerror(e));
      failed = 1;
    }
    if (next != 0) {
      store_position(p, static_cast<int16_t>(next));
      p += stride;
    } else {
      // The last ordinal opens the next position for ordinal 0.
      p += stride;
      store_position(p, 0);
    }
    const int r = mutex_unlock(&lock);
    if (r != 0) {
      failed = 1;
      if (single)
        zel_message(1, ZEL_ERROR, nullptr, 8105, "mutex_unlock", strerror(r));
      else
        zel_message(-9, ZEL_ERROR, nullptr, 8009, strerror(r));
    }
  }
  if (single)
    zel_printf(0, ZEL_DEBUG, nullptr, "Single Line Ecache ended on cpuid %d, ord %d", arg->cpuid,
               arg->ordinal);
  else
    zel_printf(0, ZEL_DEBUG, nullptr, "Multiple Line Ecache ended on cpuid %d, ord %d",
               arg->cpuid, arg->ordinal);
  arg->status = static_cast<int16_t>(failed);
}

}  // namespace

int mp_ecache_kaltor_cycles(int n) {
  if (n > 256) return n / 5;
  if (n > 128) return n / 4;
  if (n > 64) return n / 3;
  if (n > 32) return n / 2;
  return n;
}

void* mp_ecache_kaltor_buffer() { return vaddr; }
size_t mp_ecache_kaltor_buffer_size() { return cache_block; }

int setup_cache_consistency_test() {
  func_name = "setup_cache_consistency_test";
  trace_before(0);
  const int n = mp_glbldatap->num_selected;
  const size_t size = static_cast<size_t>(n + 1) << 15;
  void* buf = nullptr;
  const long page = sysconf(_SC_PAGESIZE);
  const int e = posix_memalign(&buf, static_cast<size_t>(page > 0 ? page : 4096), size);
  if (e != 0 || buf == nullptr) {
    zel_message(-9, ZEL_ERROR, nullptr, 8008, strerror(e != 0 ? e : ENOMEM));
    test_exit(-9);
  }
  vaddr = buf;
  cache_block = size;
  if (mlock(vaddr, cache_block) == -1) {
    zel_message(-9, ZEL_ERROR, nullptr, 8004, strerror(errno));
    test_exit(-9);
  }
  char* p = static_cast<char*>(vaddr);
  // 0x8F8F read as a signed position is far below any token.
  for (size_t off = 0; off < cache_block; off += 2) store_16(p + off, 0x8F8F, relaxed);
  store_position(p, 0);
  zel_printf(0, ZEL_DEBUG, nullptr, "Cache Consistency test setup");
  trace_after(0);
  return 0;
}

void ready_go() {
  sleep(1);
  char* p = static_cast<char*>(vaddr);
  const int n = mp_glbldatap->num_selected;
  store_position(p, 0);
  for (int k = 1; k <= 1024; ++k) store_16(p + single_stride * k, 0xA5A5, relaxed);
  for (int k = 1; k <= n; ++k) store_16(p + multi_stride * k, 0xA5A5, relaxed);
  store_position(p, 0);
}

void mp_ecache_singline_run(mp_thrarg* arg) {
  func_name = "mp_ecache_singline_run";
  trace_before(0);
  ring_worker(arg, single_stride, true);
  trace_after(0);
}

void mp_ecache_multline_run(mp_thrarg* arg) {
  func_name = "mp_ecache_multline_run";
  trace_before(0);
  ring_worker(arg, multi_stride, false);
  trace_after(0);
}

int mp_ecache_singline_cleanup(int) {
  func_name = "mp_ecache_singline_cleanup";
  trace_before(0);
  if (vaddr != nullptr) munlock(vaddr, cache_block);
  trace_after(0);
  return 0;
}

int mp_ecache_multline_cleanup(int) {
  func_name = "mp_ecache_multline_cleanup";
  trace_before(0);
  if (vaddr != nullptr) munlock(vaddr, cache_block);
  trace_after(0);
  return 0;
}

int mp_ecache_kaltor_method_run(unsigned char enable, int count, int coverage) {
  func_name = "mp_ecache_kaltor_method_run";
  trace_before(0);
  mp_thrarg arg = mp_method_arg(enable, count, coverage);
  zel_printf(0, ZEL_DEBUG, nullptr, "Number of test cases in kaltor method is %d", 2);
  setup_cache_consistency_test();
  int result = 0;
  for (int i = 0; i < 2; ++i) {
    const mp_tcase& tc = mp_ecache_kaltor_tcases[i];
    zel_printf(0, ZEL_DEBUG, nullptr, "Running test case %s", tc.name);
    result = mp_run_thr(tc.run, &arg, mp_glbldatap->selected_ids, mp_glbldatap->num_selected);
    if (result != 0) {
      zel_message(0, ZEL_ERROR, test_name, 8103, tc.name);
      break;
    }
    ready_go();
  }
  trace_after(0);
  return result;
}

int mp_ecache_kaltor_method_cleanup(int status) {
  func_name = "mp_ecache_kaltor_method_cleanup";
  trace_before(0);
  const int r = mp_method_cleanup_cases(mp_ecache_kaltor_tcases, 2, status);
  trace_after(0);
  return r;
}

extern const mp_tcase mp_ecache_kaltor_tcases[2];
const mp_tcase mp_ecache_kaltor_tcases[2] = {
    {.name = "MP E-Cache Single Line", .run = mp_ecache_singline_run, .cleanup = mp_ecache_singline_cleanup, .data = nullptr},
    {.name = "MP E-Cache Multiple Line", .run = mp_ecache_multline_run, .cleanup = mp_ecache_multline_cleanup, .data = nullptr},
};

const mp_node mp_ecache_kaltor_mtd = {
    .name = "MP E-Cache kaltor method",
    .run = {.method = mp_ecache_kaltor_method_run},
    .children = {.cases = mp_ecache_kaltor_tcases},
    .nchildren = 2,
    .cleanup = mp_ecache_kaltor_method_cleanup,
    .data = nullptr,
};
