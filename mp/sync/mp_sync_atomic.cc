// The lock primitives of the synchronization method: leaf routines on the
// exact instructions (xchg of a byte for ldstub, xchg of a word for swap, a
// plain 32-bit store for the release), with no calls inside the spin loops;
// the workers' time-limited forms leave their loops only once per 65536
// spins, to look at the clock.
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

__attribute__((noinline)) int mp_sync_spin_expired(mp_sync_spin_clock* c) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (c->deadline_ns == 0) {
    c->deadline_ns = now + static_cast<int64_t>(mp_sync_lock_limit_ms) * 1000000;
    return 0;
  }
  return now > c->deadline_ns ? 1 : 0;
}

int mplock_timed(void* address, int mode) {
  return mp_sync_take_limited(address, mode, [](void* a) -> uint32_t { return ldstub(a); });
}

int mplock_swap_timed(void* address, uint32_t value, int mode) {
  return mp_sync_take_limited(address, mode,
                              [value](void* a) -> uint32_t { return swap_32(a, value); });
}
