// MP E-Cache kaltor method: every selected CPU waits for its token at a
// position of a shared buffer and stores the next CPU's token there, so the
// line holding the position moves from E-cache to E-cache around the ring.
// The method compares no data: a store that the next CPU never sees leaves
// it polling. A waiter whose position has not changed for the stall limit
// reports who waits for what from whom and where the token stands, and ends
// the ring: every other waiter sees the abort at its next poll.
#include "mp_ecache_kaltor.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "atomic_ops.h"
#include "kaltor_case.h"
#include "mp_testmatrix.h"
#include "mputil.h"
#include "platform.h"
#include "zeltest.h"

extern const mp_tcase mp_ecache_kaltor_tcases[2];

int mp_ecache_kaltor_stall_seconds = 300;
mp_ecache_hand_on_fn mp_ecache_kaltor_hand_on_hook = nullptr;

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

// Set by the waiter that reports a stall, cleared before each launch:
// every waiter loads it after each of its sleeps and ends without its token.
uint32_t ring_abort = 0;

bool ring_aborted() { return load_32(&ring_abort, acquire) != 0; }

long long monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A waiter may see its position unchanged through the n hand-offs of a
// whole cycle (ordinal 0 waits at the next position while the ring goes
// round this one), each at most a 52 ms sleep plus the wake-up: the limit
// grows by a quarter second per CPU on top of the base, far beyond that.
long long stall_limit_ns(int n) {
  return (static_cast<long long>(mp_ecache_kaltor_stall_seconds) * 1000 + 250LL * n) * 1000000LL;
}

// The ordinal whose token v is, or -1 when v is no token of this ring.
int token_owner(int v, int n) {
  const int k = abs_int(v);
  return k < n && rotate(k - 1) == v ? k : -1;
}

// Where one worker polls: its ordinal and CPU, the start of the buffer and
// the distance between positions.
struct ring_place {
  const mp_thrarg* arg;
  const char* base;
  int stride;
};

// The stall report of a waiter at p that read v for limit_ns, awaiting
// my_token. Only the first waiter to get here reports; it also says where
// the token stands: the last position, from p back, that holds a token, and
// the ordinal that received it there and did not hand it on.
[[gnu::cold, gnu::noinline]] void report_stall(const ring_place& at, const char* p, int v,
                                               int my_token, long long limit_ns) {
  if (exchange_32(&ring_abort, 1) != 0) return;
  const int n = mp_glbldatap->num_selected;
  const int ord = at.arg->ordinal;
  const int pred = (ord + n - 1) % n;
  zel_message(0, ZEL_ERROR, test_name, 6160, static_cast<int>(limit_ns / 1000000000LL), ord,
              at.arg->cpuid, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)), my_token,
              v, static_cast<unsigned>(static_cast<uint16_t>(v)), pred,
              mp_glbldatap->selected_ids[pred]);
  for (long k = (p - at.base) / at.stride; k >= 0; --k) {
    const char* q = at.base + k * at.stride;
    const int t = load_position(q);
    const int holder = token_owner(t, n);
    if (holder < 0) continue;
    const int next = (holder + 1) % n;
    zel_printf(0, ZEL_ERROR, test_name,
               "E-cache token ring: the token stands at position %ld (%p), holding %d: ordinal "
               "%d (CPU %d) received it there and did not hand it on to ordinal %d (CPU %d)",
               k, static_cast<const void*>(q), t, holder, mp_glbldatap->selected_ids[holder], next,
               mp_glbldatap->selected_ids[next]);
    return;
  }
  zel_printf(0, ZEL_ERROR, test_name,
             "E-cache token ring: no position from %p back to %p holds a token of this ring",
             static_cast<const void*>(p), static_cast<const void*>(at.base));
}

// Poll p until it holds my_token: true. Back off by ring distance: the next
// CPU polls every 3 ms, the farthest (and a fill value) every 52 ms, so the
// holder's line is not stolen by pollers. After each sleep that did not
// bring the token, one clock read: a value unchanged for the stall limit is
// reported; false when this waiter or another one reported a stall.
bool await_token(const ring_place& at, const char* p, int my_token, int my_rank) {
  int v = load_position(p);
  if (v == my_token) return true;
  const long long limit = stall_limit_ns(mp_glbldatap->num_selected);
  int seen = v;
  long long since = -1;
  for (;;) {
    int d = abs_int(my_rank - abs_int(v));
    if (d > 50) d = 50;
    msleep(d + 2);
    v = load_position(p);
    if (v == my_token) return true;
    if (ring_aborted()) return false;
    const long long now = monotonic_ns();
    if (since < 0 || v != seen) {
      seen = v;
      since = now;
    } else if (now - since >= limit) {
      report_stall(at, p, v, my_token, limit);
      return false;
    }
  }
}

// The ring of one case; stride is the distance between positions, hand_on
// the store that passes the token (the plain release store, or a test's).
template <typename HandOn>
void ring_worker(mp_thrarg* arg, int stride, bool single, HandOn hand_on) {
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
  const ring_place at{arg, p, stride};
  zel_printf(0, ZEL_DEBUG, nullptr, "wrtptr %d ordinal %d\n", load_position(p), my_token);

  // A failed unlock (or lock) in any cycle fails the worker: a later cycle
  // whose unlock succeeds must not clear it.
  int failed = 0;
  // Rounds of the ring (more than one with a case time): every worker asks
  // whether another comes as it holds the token in the last cycle, after
  // all its predecessors asked (ordinal 0 decides for all). For another
  // round the last ordinal puts the positions it used back to the fill
  // while everyone else waits at the first position, and opens that
  // position with token 0 instead of the next one.
  char* const first = p;
  bool stalled = false;
  for (uint32_t round = 1;; ++round) {
    bool again = false;
    p = first;
    for (int c = 0; c < cycles; ++c) {
      if (!await_token(at, p, my_token, my_rank)) {
        zel_printf(0, ZEL_DEBUG, nullptr, "Ecache ring stalled: ord %d, cpuid %d ends in cycle %d",
                   arg->ordinal, arg->cpuid, c);
        failed = 1;
        stalled = true;
        break;
      }
      if (c == cycles - 1) again = mp_repeats_next(&mp_case_repeats, round);
      const int next = rotate(arg->ordinal);
      int e = mutex_lock(&lock);
      if (e != 0) {
        zel_message(-9, ZEL_ERROR, nullptr, 8007, strerror(e));
        failed = 1;
      }
      if (next != 0) {
        hand_on(p, static_cast<int16_t>(next));
        p += stride;
      } else if (again && c == cycles - 1) {
        // Release: the fill is in place before ordinal 0 sees its token.
        for (int k = 1; k <= cycles; ++k) store_16(first + k * stride, 0xA5A5, relaxed);
        hand_on(first, 0);
      } else {
        // The last ordinal opens the next position for ordinal 0.
        p += stride;
        hand_on(p, 0);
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
    if (stalled || !again) break;
  }
  if (single)
    zel_printf(0, ZEL_DEBUG, nullptr, "Single Line Ecache ended on cpuid %d, ord %d", arg->cpuid,
               arg->ordinal);
  else
    zel_printf(0, ZEL_DEBUG, nullptr, "Multiple Line Ecache ended on cpuid %d, ord %d",
               arg->cpuid, arg->ordinal);
  arg->status = static_cast<int16_t>(failed);
}

// The hand-on store is chosen once per worker: the plain store inlined, or
// the test hook called through its pointer.
void run_ring(mp_thrarg* arg, int stride, bool single) {
  if (mp_ecache_kaltor_hand_on_hook != nullptr)
    ring_worker(arg, stride, single, mp_ecache_kaltor_hand_on_hook);
  else
    ring_worker(arg, stride, single, [](char* q, int16_t v) { store_position(q, v); });
}

}  // namespace

void mp_ecache_kaltor_hand_on(char* position, int16_t token) { store_position(position, token); }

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
  store_32(&ring_abort, 0, relaxed);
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
  store_32(&ring_abort, 0, relaxed);
  store_position(p, 0);
}

void mp_ecache_singline_run(mp_thrarg* arg) {
  func_name = "mp_ecache_singline_run";
  trace_before(0);
  run_ring(arg, single_stride, true);
  trace_after(0);
}

void mp_ecache_multline_run(mp_thrarg* arg) {
  func_name = "mp_ecache_multline_run";
  trace_before(0);
  run_ring(arg, multi_stride, false);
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
    if (!kaltor_case_selected(mp_ecache_kaltor_mtd.name, tc.name)) continue;
    zel_printf(0, ZEL_DEBUG, nullptr, "Running test case %s", tc.name);
    const int n = mp_glbldatap->num_selected;
    kaltor_case_begin(KALTOR_CLASS_ECACHE, mp_ecache_kaltor_mtd.name, tc.name,
                      mp_glbldatap->selected_ids, n);
    kaltor_case_set_ring();
    mp_repeats_arm(&mp_case_repeats);
    result = mp_run_thr(tc.run, &arg, mp_glbldatap->selected_ids, n);
    // Every worker hands the token on once a cycle, in every round.
    const uint32_t rounds = mp_repeats_end(&mp_case_repeats);
    kaltor_case_set_repeats(rounds);
    if (result == 0)
      kaltor_case_set_count(static_cast<uint64_t>(rounds) * n * mp_ecache_kaltor_cycles(n),
                            "hand-offs");
    if (result != 0) {
      zel_message(0, ZEL_ERROR, test_name, 8103, tc.name);
      kaltor_case_end_workers(result);
      break;
    }
    kaltor_case_end_workers(0);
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
