// The lock primitives of the synchronization method: leaf routines on the
// exact instructions (xchg of a byte for ldstub, xchg of a word for swap, a
// plain 32-bit store for the release), with no calls inside the spin loops.
#include "mp_sync_atomic.h"

#include "atomic_ops.h"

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
