// The lock primitives of the synchronization method: leaf routines on the
// exact instructions (xchg of a byte for ldstub, xchg of a word for swap, a
// plain 32-bit store for the release), with no calls inside the spin loops;
// the workers' time-limited forms leave their loops only once per 65536
// spins, to look at the clock, and read the holder record beside each
// waiting load of the lock word.
#include "mp_sync_atomic.h"

#include <chrono>

#include "atomic_ops.h"

int mp_sync_lock_limit_ms = 300000;

// The exchange is the acquisition (acquire and release on every machine);
// the waiting loads are relaxed: they only tell when to try the atomic again,
// and each one is a fresh load of the word from memory.
void mplock(void* address, int mode) {
  for (;;) {
    if (ldstub(address) == 0) return;
    if (mode == 2) continue;
    while (load_32(address, relaxed) != 0) {
    }
  }
}

void mplock_swap(void* address, uint32_t value, int mode) {
  for (;;) {
    if (swap_32(address, value) == 0) return;
    if (mode == 2) continue;
    while (load_32(address, relaxed) != 0) {
    }
  }
}

void mpunlk(void* address) { store_32(address, 0, release); }

namespace {
int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

__attribute__((noinline)) int mp_sync_spin_expired(mp_sync_spin_clock* c) {
  const int64_t now = monotonic_ns();
  if (c->start_ns == 0) {
    c->start_ns = now;
    return 0;
  }
  return now - c->start_ns > c->limit_ns ? 1 : 0;
}

__attribute__((noinline)) int64_t mp_sync_spin_since(const mp_sync_spin_clock* c) {
  return monotonic_ns() - c->start_ns;
}

int mplock_timed(void* address, int mode, mp_sync_watch* watch) {
  return mp_sync_take_limited(address, mode, watch,
                              [](void* a) -> uint32_t { return ldstub(a); });
}

int mplock_swap_timed(void* address, uint32_t value, int mode, mp_sync_watch* watch) {
  return mp_sync_take_limited(address, mode, watch,
                              [value](void* a) -> uint32_t { return swap_32(a, value); });
}

// The record's exit value may be relaxed: the release store after it keeps
// it ahead of the lock word's 0 for every CPU that acquires the word.
void mp_sync_leave(void* lock_word, void* record, uint64_t exit_value) {
  store_64(record, exit_value, relaxed);
  mpunlk(lock_word);
}
