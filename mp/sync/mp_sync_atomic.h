// The lock primitives under test: a spin lock taken with ldstub (atomic
// load-and-set of a byte) or with swap (atomic exchange of a 32-bit word),
// and released with one 32-bit store of 0.
#pragma once

#include <cstdint>

#include "atomic_ops.h"

// Take the lock whose 32-bit lock word is at address, with ldstub on its
// first byte. Mode 2: retry the atomic at once (pure test-and-set spinning);
// any other mode: between atomic attempts spin on plain 32-bit loads of the
// word until it reads 0.
void mplock(void* address, int mode);
// The same with an atomic exchange of the whole word with value (the callers
// pass all ones).
void mplock_swap(void* address, uint32_t value, int mode);
// Release: store the 32-bit word 0 (a release store, so that everything done
// under the lock is visible to the next holder before it sees the word free).
void mpunlk(void* address);

// The holder record of the workers' lock: one 64-bit word in a cache line of
// its own (beside the trace's tail). Bits 0-31 name the CPU inside the lock,
// or, once it has left, the CPU that was inside last (0xffffffff: nobody
// yet), bits 32-63 count the entries and exits (odd while a CPU is inside,
// even while nobody is). Only the holder writes it: its id and the odd count
// as soon as it has the lock (a release store), its id and the even count as
// the last store before its release. Waiting CPUs read it while the lock
// word reads busy (below), so the holder's last store has to take the line
// back from them first.
constexpr uint32_t mp_sync_nobody = 0xFFFFFFFFu;
constexpr uint64_t mp_sync_record(uint32_t count, uint32_t cpu) {
  return (static_cast<uint64_t>(count) << 32) | cpu;
}
constexpr uint32_t mp_sync_record_count(uint64_t r) { return static_cast<uint32_t>(r >> 32); }
constexpr uint32_t mp_sync_record_cpu(uint64_t r) { return static_cast<uint32_t>(r); }
constexpr bool mp_sync_record_inside(uint64_t r) { return ((r >> 32) & 1) != 0; }

// What a waiting CPU watches while the lock word reads busy, and how long it
// may wait. Every state of the record is new (the count only grows), so a
// waiter that read the lock word busy, then the record with a holder inside,
// then the lock word free, then the record unchanged, has seen the lock free
// while that holder was still recorded inside: the holder's last store under
// the lock became visible after its release. With a sound release that
// cannot be: the release store comes after the record's exit value, and the
// waiter's loads are acquires in that order. The take leaves what it saw in
// stale (0: all well; an inside record is never 0), and in waited_ns how
// long it waited when that was longer than a spin budget (0 otherwise).
//
// The worker's further checks hang on three hooks (any may be null), all out
// of line and off the spin itself:
//   waiting (w, on): on = 1 after a failed attempt, before the waiting loads;
//     on = 0 once the word read free, before the next attempt;
//   freed (w, busy): once the word read free after a busy spell, with the
//     record as last read while it was busy (the checks of what the last
//     holder left behind); it may set stale;
//   expired (w): when a spin budget ran out; non-zero ends the take without
//     the lock (the case was stopped, or the lock was found held by nobody).
struct mp_sync_watch {
  const void* record;  // the holder record
  uint64_t stale;      // the record seen unchanged across the release, or 0
  int64_t limit_ns;    // the wait's limit; 0: mp_sync_lock_limit_ms
  int64_t waited_ns;   // how long the take waited, if longer than a budget
  void (*waiting)(mp_sync_watch* w, int on);
  void (*freed)(mp_sync_watch* w, uint64_t busy);
  int (*expired)(mp_sync_watch* w);
  void* ctx;  // the worker's, for the hooks
};

// The same two acquisitions with a limit on the wait, for the workers: a
// lock whose release was lost (a store of 0xFF over the holder's 0) would
// keep every CPU spinning for ever. They return 0 with the lock taken, or 1
// when the lock stayed busy for longer than mp_sync_lock_limit_ms on the
// monotonic clock; the lock is then not held; 2 when the watch's expired
// hook ended the take (the lock is not held either). With a watch (not
// null) the waiting loads also read its record (mode 1 only: mode 2 has no
// waiting loads).
int mplock_timed(void* address, int mode, mp_sync_watch* watch = nullptr);
int mplock_swap_timed(void* address, uint32_t value, int mode, mp_sync_watch* watch = nullptr);

// How long a worker waits for the lock before it gives up and reports:
// 300000 ms (5 minutes), far beyond any hold of a sound lock (a few hundred
// loop iterations) even on a loaded machine. Test hook: no command-line
// option reaches it, so tests may shorten it.
extern int mp_sync_lock_limit_ms;

// The clock is read once per budget of failed attempts and waiting loads,
// out of line, so that the spin itself stays a load, a test and a branch
// (and a count in a register).
constexpr uint32_t mp_sync_spin_budget = 1u << 16;
struct mp_sync_spin_clock {
  int64_t start_ns;  // 0 until the first budget ran out
  int64_t limit_ns;
};
// Called when a budget ran out: the first call notes the time, later calls
// return 1 once the limit has passed since then.
int mp_sync_spin_expired(mp_sync_spin_clock* c);
// Nanoseconds since the first budget ran out.
int64_t mp_sync_spin_since(const mp_sync_spin_clock* c);
inline int64_t mp_sync_default_limit_ns() {
  return static_cast<int64_t>(mp_sync_lock_limit_ms) * 1000000;
}

// The loop of mplock / mplock_swap with the limit, around one atomic attempt
// (attempt (address) returns the old lock value; 0 means taken). Shared by
// the two primitives and by test locks that replace the attempt. Watch:
// whether the waiting loads read watch->record as well (the record after
// each busy read of the lock word, and once more after it read free).
template <bool Watch, typename Attempt>
inline int mp_sync_take_limited(void* address, int mode, mp_sync_watch* watch, Attempt attempt) {
  mp_sync_spin_clock clock{0, mp_sync_default_limit_ns()};
  if constexpr (Watch) {
    if (watch->limit_ns > 0) clock.limit_ns = watch->limit_ns;
  }
  uint32_t budget = mp_sync_spin_budget;
  for (;;) {
    if (attempt(address) == 0) {
      if constexpr (Watch) {
        if (clock.start_ns != 0) watch->waited_ns = mp_sync_spin_since(&clock);
      }
      return 0;
    }
    if (mode == 2) {
      if (--budget == 0) {
        if constexpr (Watch) {
          if (watch->expired != nullptr && watch->expired(watch) != 0) return 2;
        }
        if (mp_sync_spin_expired(&clock)) return 1;
        budget = mp_sync_spin_budget;
      }
      continue;
    }
    // The failed attempt read the word busy (an exchange: acquire).
    uint64_t busy = 0;
    if constexpr (Watch) {
      if (watch->waiting != nullptr) watch->waiting(watch, 1);
      busy = load_64(watch->record, acquire);
    }
    while (load_32(address, acquire) != 0) {
      if constexpr (Watch) busy = load_64(watch->record, acquire);
      if (--budget == 0) {
        if constexpr (Watch) {
          if (watch->expired != nullptr && watch->expired(watch) != 0) return 2;
        }
        if (mp_sync_spin_expired(&clock)) return 1;
        budget = mp_sync_spin_budget;
      }
    }
    if constexpr (Watch) {
      if (watch->freed != nullptr) {
        watch->freed(watch, busy);
      } else {
        const uint64_t now = load_64(watch->record, acquire);
        if (now == busy && mp_sync_record_inside(now)) watch->stale = now;
      }
      if (watch->waiting != nullptr) watch->waiting(watch, 0);
    }
  }
}
template <typename Attempt>
inline int mp_sync_take_limited(void* address, int mode, mp_sync_watch* watch, Attempt attempt) {
  return watch != nullptr ? mp_sync_take_limited<true>(address, mode, watch, attempt)
                          : mp_sync_take_limited<false>(address, mode, watch, attempt);
}

// The end of a worker's critical section: the holder record's exit value
// (the critical section's last store), then the release. The release store
// orders the record before the lock word reads free.
void mp_sync_leave(void* lock_word, void* record, uint64_t exit_value);
