// The lock test's workers: each takes the lock again and again, keeps the
// holder record and the trace under it, checks at every take what the last
// holder left behind, and watches the lock's data across every release it
// waits for. The first report of a second CPU inside, of a store the lock
// did not cover, or of a lock held by nobody stops the case: every worker
// leaves at its next check.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "atomic_ops.h"
#include "kaltor_case.h"
#include "kaltor_msg.h"
#include "mp_sync_atomic.h"
#include "mp_sync_class.h"
#include "mp_sync_trace.h"
#include "mputil.h"
#include "zeltest.h"

mp_sync_take_fn mp_sync_take_hook = nullptr;
mp_sync_leave_fn mp_sync_leave_hook = nullptr;
mp_sync_append_fn mp_sync_append_hook = nullptr;
uint32_t mp_sync_exclusion_failures = 0;
uint64_t mp_sync_slowest_wait = 0;
uint32_t mp_sync_stop = 0;
std::atomic<uint64_t> mp_sync_acquired{0};
std::atomic<uint64_t> mp_sync_round_made{0};
uint32_t mp_sync_trace_failures = 0;
long mp_sync_case_acquisitions = 1L << 18;

namespace {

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

// Each worker draws from its own generator state, seeded from the process
// id the way srand48 seeds the shared one.
void seed_from_pid(unsigned short xsubi[3]) {
  const unsigned pid = static_cast<unsigned>(getpid());
  xsubi[0] = 0x330E;
  xsubi[1] = static_cast<unsigned short>(pid & 0xFFFF);
  xsubi[2] = static_cast<unsigned short>(pid >> 16);
}

// Count down from d while holding the lock; keep_value keeps the loop.
void busy_wait(long d) {
  for (long i = d; i > 0; --i) keep_value(i);
}

// Where each worker is, for the check of a lock held by nobody: one word a
// worker (by ordinal), in a line of its own, written only by its worker:
// (changes << 2) | state, state active (it may hold the lock), waiting (it
// failed an attempt and makes none until the word reads free) or done (it
// left its round). Every change counts, so a word read twice unchanged
// means its worker did not change state in between. Written with seq_cst
// stores: the return to active must be seen before the attempt that follows
// it (on x86 the attempt's exchange drains it anyway).
enum : uint64_t { state_active = 0, state_waiting = 1, state_done = 2 };
struct alignas(64) worker_state {
  uint64_t word;
};
worker_state states[1024];

// Rounds of a case (a case time): every worker does the whole acquisition
// work again. Between rounds the workers meet at a barrier; the last to
// arrive asks whether another round comes and, if so, checks the round's
// trace as the method-run thread checks the last one, then empties it for
// the next round, and releases the others all at once.
//   round_arrived: workers arrived in the round (add, acq_rel); the last
//                  reads n and sets it back to 0 before the release.
//   round_released: the last round released (store release by the last to
//                   arrive, acquire loads by the others); round_more, its
//                   decision, and round_base are written before it.
//   round_base: the entries of the earlier rounds, which the record counts
//               and the trace (emptied each round) no longer holds.
uint32_t round_arrived = 0;
uint32_t round_released = 0;
uint32_t round_more = 0;
uint64_t round_base = 0;

// What one worker carries from round to round (one report of each kind per
// worker and case, the generator state, its iterations so far), and what
// its take's hooks need.
struct lock_worker {
  int entry_reported = 0, exit_reported = 0, order_reported = 0, trace_reported = 0;
  unsigned short xsubi[3];
  void* page;
  void* lock_word;
  void* record;
  void* tail_cell;
  int ordinal = 0;
  int n = 0;
  uint32_t me = 0;
  bool traced = false;
  bool took = false;       // has held the lock in this case (the start is over)
  uint64_t base = 0;       // round_base of the round under way
  uint64_t changes = 0;    // of its state word
  uint32_t iterations = 0; // acquisitions made in the case
  long it = 0;             // the iteration under way, for the hooks' reports
  char seen[224];          // a finding of the freed hook, reported once the take returned
};

void set_state(lock_worker& w, uint64_t state) {
  store_64(&states[w.ordinal].word, (++w.changes << 2) | state, seq_cst);
}

// Out of line: the reports are the rare paths of the loop. Every report of
// a lock check stops the case (the first one decides).
void stop_case() {
  if (exchange_32(&mp_sync_stop, 1) == 0) mp_repeats_stop(&mp_case_repeats);
}

__attribute__((noinline, cold)) void report_exclusion(uint32_t me, long iteration,
                                                      const char* when, void* record,
                                                      uint64_t read, const char* expected) {
  stop_case();
  zel_message(-20, ZEL_SETUP_ERROR, nullptr, MSG_LOCK_EXCLUSION, static_cast<int>(me),
              static_cast<unsigned long>(iteration), when, record, mp_sync_record_cpu(read),
              mp_sync_record_count(read), expected);
  fetch_add_32(&mp_sync_exclusion_failures, 1);
}

__attribute__((noinline, cold)) void report_order(uint32_t me, long iteration, void* lock_word,
                                                  void* record, uint64_t stale) {
  stop_case();
  zel_message(-20, ZEL_SETUP_ERROR, nullptr, MSG_LOCK_ORDER, static_cast<int>(me),
              static_cast<unsigned long>(iteration), lock_word, record,
              mp_sync_record_cpu(stale), mp_sync_record_count(stale));
  fetch_add_32(&mp_sync_exclusion_failures, 1);
}

__attribute__((noinline, cold)) void report_trace(lock_worker& w, const char* when,
                                                  const char* what) {
  if (w.trace_reported) return;
  w.trace_reported = 1;
  stop_case();
  zel_message(-20, ZEL_SETUP_ERROR, nullptr, MSG_LOCK_TRACE, static_cast<int>(w.me),
              static_cast<unsigned long>(w.it), when, what);
  fetch_add_32(&mp_sync_exclusion_failures, 1);
}

__attribute__((noinline, cold)) void report_lock_stall(int cpuid, long iteration, void* lock_word,
                                                       const void* record, int64_t limit_ns) {
  const uint64_t r = load_64(record, acquire);
  zel_message(-20, ZEL_SETUP_ERROR, nullptr, MSG_LOCK_STALL, cpuid, limit_ns / 1e9, lock_word,
              static_cast<unsigned long>(iteration), load_32(lock_word, relaxed),
              mp_sync_record_cpu(r), mp_sync_record_count(r),
              mp_sync_record_inside(r)
                  ? "the odd count says that CPU is still inside (it never left, or its exit "
                    "store was lost)"
                  : "the even count says nobody is inside (that CPU left last): the lock word is "
                    "set with no holder, so a release was lost, or a take that was not atomic "
                    "stored over it");
}

// The entries this round has made, as the record's count says (nobody
// inside): the number of the next entry.
uint64_t entries_made(const lock_worker& w, uint64_t record) {
  return mp_sync_record_count(record) / 2 - w.base;
}

// What the last holder must have left behind, in a view read while nobody
// is inside (a record with an even count): the tail at the entry the count
// says is next, and the entry before it written by the CPU the record names
// as the last. Returns false with the finding in out.
bool left_behind(const lock_worker& w, uint64_t record, uint64_t tail, char* out, size_t size) {
  const uint64_t next = entries_made(w, record);
  if (next > mp_sync_trace_capacity) {
    snprintf(out, size,
             "the holder record (CPU 0x%x, count %u) says entry %lu is next, beyond the %lu the "
             "round can make: entries or exits were counted twice",
             mp_sync_record_cpu(record), mp_sync_record_count(record),
             static_cast<unsigned long>(next), static_cast<unsigned long>(mp_sync_trace_capacity));
    return false;
  }
  const uint64_t at = reinterpret_cast<uint64_t>(mp_sync_trace_slot(w.page, next));
  if (tail != at) {
    const uint64_t k = mp_sync_trace_index(w.page, tail);
    if (k == UINT64_MAX)
      snprintf(out, size,
               "the trace's tail at %p reads 0x%lx, no entry's address; the holder record (CPU "
               "0x%x, count %u) says entry %lu is next",
               w.tail_cell, static_cast<unsigned long>(tail), mp_sync_record_cpu(record),
               mp_sync_record_count(record), static_cast<unsigned long>(next));
    else
      snprintf(out, size,
               "the trace's tail at %p points at entry %lu; the holder record (CPU 0x%x, count "
               "%u) says entry %lu is next: a store to the tail made outside the lock",
               w.tail_cell, static_cast<unsigned long>(k), mp_sync_record_cpu(record),
               mp_sync_record_count(record), static_cast<unsigned long>(next));
    return false;
  }
  if (next == 0) return true;
  const void* slot = mp_sync_trace_slot(w.page, next - 1);
  const int64_t e = mp_sync_load_entry(slot);
  if (e == 0 || mp_sync_trace_cpu(e) != static_cast<int>(mp_sync_record_cpu(record))) {
    if (e == 0)
      snprintf(out, size,
               "entry %lu at %p, the last holder's (CPU 0x%x, count %u), is all zero: a store to "
               "the trace made outside the lock",
               static_cast<unsigned long>(next - 1), slot, mp_sync_record_cpu(record),
               mp_sync_record_count(record));
    else
      snprintf(out, size,
               "entry %lu at %p, the last holder's (CPU 0x%x, count %u), holds CPU %d iteration "
               "%u: a store to the trace made outside the lock, or two CPUs inside at once",
               static_cast<unsigned long>(next - 1), slot, mp_sync_record_cpu(record),
               mp_sync_record_count(record), mp_sync_trace_cpu(e), mp_sync_trace_iteration(e));
    return false;
  }
  return true;
}

// The take's hooks.
void on_waiting(mp_sync_watch* watch, int on) {
  lock_worker& w = *static_cast<lock_worker*>(watch->ctx);
  set_state(w, on ? state_waiting : state_active);
}

// The lock word read free: the record must no longer show the holder seen
// inside while it was busy (the release order check), and, with the trace,
// the holder's tail and entry must be there. The view is one in which
// nobody was inside: the record read twice, unchanged and even, around the
// tail and entry (a new holder's record store comes before its trace
// stores, and its tail store is a release).
void on_freed(mp_sync_watch* watch, uint64_t busy) {
  lock_worker& w = *static_cast<lock_worker*>(watch->ctx);
  const uint64_t r1 = load_64(watch->record, acquire);
  if (r1 == busy && mp_sync_record_inside(r1)) {
    watch->stale = r1;
    return;
  }
  if (!w.traced || w.trace_reported || w.seen[0] != 0 || mp_sync_record_inside(r1)) return;
  const uint64_t tail = load_64(w.tail_cell, acquire);
  char what[sizeof w.seen];
  const bool fine = left_behind(w, r1, tail, what, sizeof what);
  const uint64_t r2 = load_64(watch->record, acquire);
  if (!fine && r2 == r1) snprintf(w.seen, sizeof w.seen, "%s", what);
}

// A spin budget ran out: the case may have been stopped; or every other
// worker waits too (or is done) with the lock word set, and then nobody
// holds it. The states are read twice around the word and the record: a
// worker whose state did not change in between made no attempt in between,
// so at the time of the word's read it held nothing.
int on_expired(mp_sync_watch* watch) {
  lock_worker& w = *static_cast<lock_worker*>(watch->ctx);
  if (load_32(&mp_sync_stop, acquire) != 0) return 1;
  if (!w.took || w.n > 1024) return 0;  // before the start the method-run thread holds it
  uint64_t first[1024];
  for (int k = 0; k < w.n; ++k) {
    if (k == w.ordinal) continue;
    first[k] = load_64(&states[k].word, seq_cst);
    if ((first[k] & 3) == state_active) return 0;
  }
  const uint32_t word = load_32(w.lock_word, seq_cst);
  const uint64_t r = load_64(w.record, seq_cst);
  for (int k = 0; k < w.n; ++k)
    if (k != w.ordinal && load_64(&states[k].word, seq_cst) != first[k]) return 0;
  if (word == 0) return 0;
  stop_case();
  zel_message(-20, ZEL_SETUP_ERROR, nullptr, MSG_LOCK_NOBODY, static_cast<int>(w.me),
              static_cast<unsigned long>(w.it), w.lock_word, word, mp_sync_record_cpu(r),
              mp_sync_record_count(r));
  fetch_add_32(&mp_sync_exclusion_failures, 1);
  return 1;
}

// The end of round r of one worker: true when round r + 1 comes. A trace
// that does not hold the round's entries stops the rounds; the last round's
// trace stays for the dump and check after the join, which report it, so
// each round is reported once.
bool lock_round_end(lock_worker& w, uint32_t r, uint32_t made) {
  set_state(w, state_done);
  mp_sync_round_made.fetch_add(made);
  const uint32_t arrived = fetch_add_32(&round_arrived, 1) + 1;
  if (arrived == static_cast<uint32_t>(w.n)) {
    store_32(&round_arrived, 0, relaxed);  // nobody arrives again before the release
    const uint64_t expected = mp_sync_round_made.load();
    const uint32_t first = (r - 1) * static_cast<uint32_t>(mp_sync_acquisitions(w.n)) + 1;
    const uint64_t tail = load_64(w.tail_cell, relaxed);
    const uint64_t cap = mp_sync_trace_capacity;
    const bool lost = w.traced && mp_sync_trace_check(w.page, tail, cap, expected, first, false);
    if (lost || load_32(&mp_sync_stop, relaxed) != 0) mp_repeats_stop(&mp_case_repeats);
    const bool more = mp_repeats_next(&mp_case_repeats, r);
    if (more && lost) {
      mp_sync_trace_check(w.page, tail, cap, expected, first, true);
      fetch_add_32(&mp_sync_trace_failures, 1);
    }
    if (more) {
      if (w.traced) {
        // Every entry the round may have written, the tail's and the count's.
        uint64_t used = mp_sync_trace_index(w.page, tail);
        if (used < expected) used = expected;
        if (used > cap) used = cap;
        for (uint64_t k = 0; k < used; ++k) store_64(mp_sync_trace_slot(w.page, k), 0, relaxed);
        store_64(w.tail_cell, reinterpret_cast<uint64_t>(mp_sync_trace_slot(w.page, 0)), relaxed);
      }
      store_64(&round_base, load_64(&round_base, relaxed) + expected, relaxed);
      mp_sync_round_made.store(0);
    }
    store_32(&round_more, more ? 1 : 0, relaxed);
    store_32(&round_released, r, release);
    if (more) set_state(w, state_active);
    return more;
  }
  for (unsigned spins = 1; load_32(&round_released, acquire) < r; ++spins) {
    cpu_relax();
    if ((spins & 255) == 0) sched_yield();
  }
  const bool more = load_32(&round_more, relaxed) != 0;
  if (more) set_state(w, state_active);
  return more;
}

// Round r of a worker's acquisitions; the acquisitions it made go to made.
int lock_round(mp_thrarg* arg, mp_sync_take_fn take, mp_sync_leave_fn leave,
               mp_sync_append_fn append, int delay_divisor, uint32_t r, lock_worker& w,
               uint32_t* made);

}  // namespace

void mp_sync_case_reset() {
  store_32(&mp_sync_exclusion_failures, 0, relaxed);
  store_64(&mp_sync_slowest_wait, 0, relaxed);
  store_32(&mp_sync_stop, 0, relaxed);
  store_32(&mp_sync_trace_failures, 0, relaxed);
  mp_sync_acquired.store(0);
  mp_sync_round_made.store(0);
  store_32(&round_arrived, 0, relaxed);
  store_32(&round_released, 0, relaxed);
  store_64(&round_base, 0, relaxed);
  for (worker_state& s : states) store_64(&s.word, state_active, relaxed);
}

uint64_t mp_sync_round_base() { return load_64(&round_base, relaxed); }

void mp_sync_append(void* slot, int64_t value, void* tail_cell, uint64_t next_tail) {
  mp_sync_store_entry(slot, value);
  // Release: a CPU that sees the new tail sees the entry (and the record
  // store before it).
  store_64(tail_cell, next_tail, release);
}

int mp_sync_lock_loop(mp_thrarg* arg, mp_sync_take_fn take, mp_sync_leave_fn leave,
                      int delay_divisor) {
  const int n = mp_glbldatap->num_selected;
  lock_worker w;
  seed_from_pid(w.xsubi);
  w.page = mplock_vaddr;
  w.lock_word = mplock_vaddr;
  w.record = static_cast<unsigned char*>(mplock_vaddr) + mp_sync_record_offset;
  w.tail_cell = traceptr;
  w.ordinal = arg->ordinal;
  w.n = n;
  w.me = static_cast<uint32_t>(arg->cpuid);
  w.traced = mp_sync_mode(arg->enable) != 2;
  w.seen[0] = 0;
  mp_sync_append_fn append = mp_sync_append_hook ? mp_sync_append_hook : mp_sync_append;
  int status = 0;
  for (uint32_t r = 1;; ++r) {
    uint32_t made = 0;
    w.base = load_64(&round_base, relaxed);  // written before the round's release
    status |= lock_round(arg, take, leave, append, delay_divisor, r, w, &made);
    mp_sync_acquired.fetch_add(made);
    if (status != 0) mp_repeats_stop(&mp_case_repeats);
    if (!lock_round_end(w, r, made)) return status;
  }
}

namespace {

int lock_round(mp_thrarg* arg, mp_sync_take_fn take, mp_sync_leave_fn leave,
               mp_sync_append_fn append, int delay_divisor, uint32_t r, lock_worker& w,
               uint32_t* made) {
  const int n = w.n;
  const int mode = mp_sync_mode(arg->enable);
  void* lock_word = w.lock_word;
  void* record = w.record;
  void* tail_cell = w.tail_cell;
  const uint32_t me = w.me;
  const long acquisitions = mp_sync_acquisitions(n);
  // ParallelMode traces nothing; the other tones trace every acquisition.
  const bool traced = w.traced;
  unsigned short* const xsubi = w.xsubi;
  mp_sync_watch watch{record, 0, 0, 0, nullptr, on_freed, on_expired, &w};
  if (mode != 2) watch.waiting = on_waiting;
  char what[224];

  for (long i = 0; i < acquisitions; ++i) {
    const long it = static_cast<long>(w.iterations) + 1;
    w.it = it;
    // The takes follow the waits the case has shown; the first one of the
    // case also waits out the start.
    watch.limit_ns = mp_sync_wait_limit_ns(static_cast<int64_t>(load_64(&mp_sync_slowest_wait)));
    if (i == 0 && r == 1) {
      watch.limit_ns += static_cast<int64_t>(mp_sync_start_delay_ms) * 1000000;
      if (watch.limit_ns > mp_sync_default_limit_ns()) watch.limit_ns = mp_sync_default_limit_ns();
    }
    watch.waited_ns = 0;
    const int got = take(lock_word, mode, &watch);
    if (got == 1) {
      report_lock_stall(arg->cpuid, it, lock_word, record, watch.limit_ns);
      return 1;
    }
    if (got != 0) return 0;  // the case was stopped: this worker leaves
    w.took = true;
    if (i > 0 && watch.waited_ns > 0) [[unlikely]]
      fetch_max_64(&mp_sync_slowest_wait, static_cast<uint64_t>(watch.waited_ns));
    if (watch.stale != 0) [[unlikely]] {
      if (!w.order_reported) report_order(me, it, lock_word, record, watch.stale);
      w.order_reported = 1;
      watch.stale = 0;
    }
    if (w.seen[0] != 0) [[unlikely]] {
      report_trace(w, "as the lock word read free", w.seen);
      w.seen[0] = 0;
    }
    const uint64_t in = load_64(record, relaxed);
    if (mp_sync_record_inside(in)) [[unlikely]] {
      if (!w.entry_reported)
        report_exclusion(me, it, "on taking the lock", record, in, "an even count");
      w.entry_reported = 1;
    }
    // An odd count: the entry is odd whatever the record read, so that
    // one CPU found inside is reported once, not by every later entry.
    const uint32_t count = (mp_sync_record_count(in) + 1) | 1;
    const uint64_t mine = mp_sync_record(count, me);
    // A release store: a waiter that reads this entry also sees the take
    // before it (what the watch relies on).
    store_64(record, mine, release);
    if (traced) {
      const uint64_t tail = load_64(tail_cell, relaxed);
      if (!w.trace_reported && !mp_sync_record_inside(in)) [[unlikely]] {
        if (!left_behind(w, in, tail, what, sizeof what))
          report_trace(w, "on taking the lock", what);
      }
      void* slot = reinterpret_cast<void*>(tail);
      const uint64_t k = mp_sync_trace_index(w.page, tail);
      if (k == UINT64_MAX || k >= mp_sync_trace_capacity) [[unlikely]] {
        // A tail gone astray: nothing is stored through it.
        if (!w.trace_reported) {
          snprintf(what, sizeof what, "the trace's tail at %p reads 0x%lx, no entry's address",
                   tail_cell, static_cast<unsigned long>(tail));
          report_trace(w, "on taking the lock", what);
        }
      } else {
        const int64_t there = mp_sync_load_entry(slot);
        if (there != 0 && !w.trace_reported) [[unlikely]] {
          snprintf(what, sizeof what,
                   "entry %lu at %p, where this CPU is to write, already holds CPU %d iteration "
                   "%u: a store to the trace made outside the lock, or two CPUs inside at once",
                   static_cast<unsigned long>(k), slot, mp_sync_trace_cpu(there),
                   mp_sync_trace_iteration(there));
          report_trace(w, "on taking the lock", what);
        }
        const int start = mode == 4 ? static_cast<int>(mp_sync_rand48(xsubi) % n) : arg->ordinal;
        append(slot, mp_sync_trace_entry(arg->cpuid, start, static_cast<uint32_t>(it)), tail_cell,
               mp_sync_trace_next(w.page, tail));
      }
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
      if (!w.exit_reported) {
        char expected[64];
        snprintf(expected, sizeof expected, "CPU 0x%x, count %u", mp_sync_record_cpu(mine),
                 mp_sync_record_count(mine));
        report_exclusion(me, it, "before releasing the lock", record, now, expected);
      }
      w.exit_reported = 1;
    }
    leave(lock_word, record, mp_sync_record(count + 1, me));
    ++w.iterations;
    ++*made;
    // A report of any worker ends the case here, outside the lock.
    if (load_32(&mp_sync_stop, relaxed) != 0) [[unlikely]]
      return 0;
    busy_wait(mp_sync_rand48(xsubi) % handover_pause);
  }
  return 0;
}

int take_ldstub(void* lock_word, int mode, mp_sync_watch* watch) {
  return mplock_timed(lock_word, mode, watch);
}
int take_swap(void* lock_word, int mode, mp_sync_watch* watch) {
  return mplock_swap_timed(lock_word, 0xFFFFFFFFu, mode, watch);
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
  if (mp_sync_record_count(r) == expected && !mp_sync_record_inside(r)) return 0;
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
