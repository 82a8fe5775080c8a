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

// The same two acquisitions with a limit on the wait, for the workers: a
// lock whose release was lost (a store of 0xFF over the holder's 0) would
// keep every CPU spinning for ever. They return 0 with the lock taken, or 1
// when the lock stayed busy for longer than mp_sync_lock_limit_ms on the
// monotonic clock; the lock is then not held.
int mplock_timed(void* address, int mode);
int mplock_swap_timed(void* address, uint32_t value, int mode);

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
  int64_t deadline_ns;  // 0 until the first budget ran out
};
// Called when a budget ran out: the first call sets the deadline (now +
// the limit), later calls return 1 once it has passed.
int mp_sync_spin_expired(mp_sync_spin_clock* c);

// The loop of mplock / mplock_swap with the limit, around one atomic attempt
// (attempt (address) returns the old lock value; 0 means taken). Shared by
// the two primitives and by test locks that replace the attempt.
template <typename Attempt>
inline int mp_sync_take_limited(void* address, int mode, Attempt attempt) {
  mp_sync_spin_clock clock{0};
  uint32_t budget = mp_sync_spin_budget;
  for (;;) {
    if (attempt(address) == 0) return 0;
    if (mode == 2) {
      if (--budget == 0) {
        if (mp_sync_spin_expired(&clock)) return 1;
        budget = mp_sync_spin_budget;
      }
      continue;
    }
    while (load_32(address, relaxed) != 0) {
      if (--budget == 0) {
        if (mp_sync_spin_expired(&clock)) return 1;
        budget = mp_sync_spin_budget;
      }
    }
  }
}
