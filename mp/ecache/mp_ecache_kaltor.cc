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
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atomic_ops.h"
#include "kaltor_case.h"
#include "mp_ring_seen.h"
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

// What the ring has shown, for the stall limit and the stall report; cleared
// with the buffer before each case (setup, ready_go), while no worker runs.
// - slowest_step: the longest time any waiter of this case saw its position
//   unchanged before it changed (nanoseconds); raised by the waiters (an
//   atomic maximum), read by every waiter after its sleeps.
// - hand_ons[k]: the hand-ons ordinal k has made in this case; only ordinal
//   k writes it, a release store after the hand-on itself, so whoever reads
//   the count (acquire) and then the position sees that store too.
// - last_read[k]: the position ordinal k polls and the value it read there
//   last (position << 32 | the 16 bits read); only ordinal k writes it, after
//   each poll.
// The hand-offs go in strict order around the ring, so the sum of the
// counts says which one was made last and who is waiting for it.
uint64_t slowest_step = 0;
uint32_t hand_ons[1024];
uint64_t last_read[1024];

void note_step(long long ns) {
  if (ns > 0) fetch_max_64(&slowest_step, static_cast<uint64_t>(ns));
}

void clear_ring_state(int n) {
  store_32(&ring_abort, 0, relaxed);
  store_64(&slowest_step, 0, relaxed);
  for (int k = 0; k < n && k < 1024; ++k) {
    store_32(&hand_ons[k], 0, relaxed);
    store_64(&last_read[k], ~0ull, relaxed);
  }
}

constexpr long long stall_floor_ns = 10LL * 1000000000LL;
constexpr long long stall_step_multiple = 200;

// The ordinal whose token v is, or -1 when v is no token of this ring.
int token_owner(int v, int n) {
  const int k = abs_int(v);
  return k < n && rotate(k - 1) == v ? k : -1;
}

bool is_fill(int v) {
  return static_cast<uint16_t>(v) == 0x8F8F || static_cast<uint16_t>(v) == 0xA5A5;
}

// Where one worker polls: its ordinal and CPU, the start of the buffer and
// the distance between positions.
struct ring_place {
  const mp_thrarg* arg;
  const char* base;
  int stride;
};

// The stall report, by the first waiter to see its position unchanged for
// the limit (unchanged_ns). It describes the hand-off the ring stopped at,
// whoever noticed: the hand-offs made so far (the sum of the counts, h) say
// that the last one was ordinal w's, at the position of its cycle, and that
// ordinal r = h mod n waits there for its token; the position shows what
// became of the store: the token (r does not see it), w's own token or a
// fill (the store never arrived), or a value that is no token of this ring
// (a store that went wrong).
[[gnu::cold, gnu::noinline]] void report_stall(const ring_place& at, long long unchanged_ns) {
  if (exchange_32(&ring_abort, 1) != 0) return;
  const int n = mp_glbldatap->num_selected;
  const int* cpu = mp_glbldatap->selected_ids;
  uint64_t h = 0;
  for (int k = 0; k < n && k < 1024; ++k) h += load_32(&hand_ons[k], acquire);
  const int r = static_cast<int>(h % static_cast<uint64_t>(n));
  const int w = (r + n - 1) % n;
  // Hand-off h - 1 was w's in cycle (h - 1) / n: the token of r at that
  // cycle's position, or, from the last ordinal, 0 at the next position.
  // A round of the ring (more than one with a case time) starts again at
  // position 0, which the last ordinal opens for the next round.
  const uint64_t cycles = static_cast<uint64_t>(mp_ecache_kaltor_cycles(n));
  const long pos =
      h == 0 ? 0 : static_cast<long>(((h - 1) / n % cycles + (r == 0 ? 1 : 0)) % cycles);
  const char* q = at.base + pos * at.stride;
  const int token = rotate(r - 1);
  const int v = load_position(q);
  zel_message(0, ZEL_ERROR, test_name, 6160, static_cast<int>(unchanged_ns / 1000000000LL), r,
              cpu[r], static_cast<unsigned long>(reinterpret_cast<uintptr_t>(q)), token, v,
              static_cast<unsigned>(static_cast<uint16_t>(v)), w, cpu[w]);
  const int owner = token_owner(v, n);
  const uint64_t seen = load_64(&last_read[r], relaxed);
  if (h == 0) {
    zel_printf(0, ZEL_ERROR, test_name,
               "E-cache token ring: no hand-off was made: position 0 (%p) holds %d (0x%x) where "
               "the set-up stored token 0 for ordinal 0 (CPU %d)",
               static_cast<const void*>(q), v, static_cast<unsigned>(static_cast<uint16_t>(v)),
               cpu[0]);
  } else if (v == token) {
    zel_printf(0, ZEL_ERROR, test_name,
               "E-cache token ring: position %ld (%p) holds token %d, stored by ordinal %d (CPU "
               "%d), but ordinal %d (CPU %d) last read %d (0x%x) at position %ld: its loads do "
               "not see the store",
               pos, static_cast<const void*>(q), token, w, cpu[w], r, cpu[r],
               static_cast<int>(static_cast<int16_t>(seen)),
               static_cast<unsigned>(static_cast<uint16_t>(seen)),
               static_cast<long>(seen >> 32));
  } else if (owner >= 0 || is_fill(v)) {
    char what[64];
    if (owner >= 0)
      snprintf(what, sizeof what, "the token of ordinal %d (CPU %d)", owner, cpu[owner]);
    else
      snprintf(what, sizeof what, "the fill 0x%x", static_cast<unsigned>(static_cast<uint16_t>(v)));
    zel_printf(0, ZEL_ERROR, test_name,
               "E-cache token ring: position %ld (%p) still holds %s: ordinal %d (CPU %d) made "
               "its hand-on of token %d to ordinal %d (CPU %d) and went on, but the store never "
               "arrived",
               pos, static_cast<const void*>(q), what, w, cpu[w], token, r, cpu[r]);
  } else {
    zel_printf(0, ZEL_ERROR, test_name,
               "E-cache token ring: position %ld (%p) holds %d (0x%x), which is no token of this "
               "ring: ordinal %d (CPU %d) stored it there in place of token %d for ordinal %d "
               "(CPU %d)",
               pos, static_cast<const void*>(q), v, static_cast<unsigned>(static_cast<uint16_t>(v)),
               w, cpu[w], token, r, cpu[r]);
  }
}

// Poll p (position pos) until it holds my_token: true. Back off by ring
// distance: the next CPU polls every 3 ms, the farthest (and a fill value)
// every 52 ms, so the holder's line is not stolen by pollers. After each
// sleep, one clock read: the time the position stayed unchanged is a step of
// the case (note_step), and a value unchanged for the stall limit is
// reported; false when this waiter or another one reported a stall.
bool await_token(const ring_place& at, const char* p, long pos, int my_token, int my_rank) {
  int v = load_position(p);
  if (v == my_token) return true;
  const int n = mp_glbldatap->num_selected;
  const int ord = at.arg->ordinal;
  int seen = v;
  long long since = monotonic_ns();
  for (;;) {
    int d = abs_int(my_rank - abs_int(v));
    if (d > 50) d = 50;
    msleep(d + 2);
    v = load_position(p);
    store_64(&last_read[ord], (static_cast<uint64_t>(pos) << 32) | static_cast<uint16_t>(v),
             relaxed);
    const long long now = monotonic_ns();
    if (v == my_token) {
      note_step(now - since);
      return true;
    }
    if (ring_aborted()) return false;
    if (v != seen) {
      note_step(now - since);
      seen = v;
      since = now;
    } else if (now - since >=
               mp_ecache_kaltor_stall_limit_ns(
                   static_cast<long long>(load_64(&slowest_step, relaxed)), n)) {
      report_stall(at, now - since);
      return false;
    }
  }
}

// The ring of one case; stride is the distance between positions, hand_on
// the store that passes the token (the plain release store, or a test's).
template <typename HandOn>
void ring_worker(mp_thrarg* arg, int stride, bool single, HandOn hand_on) {
  lock2cpu(arg->cpuid);
  mp_ring_seen_start(arg);  // before the first hand-on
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
  uint32_t made = 0;
  for (uint32_t round = 1;; ++round) {
    bool again = false;
    p = first;
    for (int c = 0; c < cycles; ++c) {
      if (!await_token(at, p, c, my_token, my_rank)) {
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
      store_32(&hand_ons[arg->ordinal], ++made, release);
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
  mp_ring_seen_end(arg);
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

long long mp_ecache_kaltor_stall_limit_ns(long long slowest_step_ns, int n) {
  const long long ceiling =
      (static_cast<long long>(mp_ecache_kaltor_stall_seconds) * 1000 + 250LL * n) * 1000000LL;
  long long limit = slowest_step_ns > 0 ? slowest_step_ns * stall_step_multiple : 0;
  if (limit < stall_floor_ns) limit = stall_floor_ns;
  return limit < ceiling ? limit : ceiling;
}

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
  clear_ring_state(n);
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
  clear_ring_state(n);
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
    mp_ring_seen_arm(mp_glbldatap->selected_ids, n, MP_RING_FROM_BEFORE);
    result = mp_run_thr(tc.run, &arg, mp_glbldatap->selected_ids, n);
    result += mp_ring_seen_finish(result);
    // How close the case came to its stall limit.
    const long long slowest = static_cast<long long>(load_64(&slowest_step, relaxed));
    zel_printf(0, ZEL_DEBUG, nullptr, "%s: slowest step %.3f s, stall limit %.1f s", tc.name,
               slowest / 1e9, mp_ecache_kaltor_stall_limit_ns(slowest, n) / 1e9);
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
