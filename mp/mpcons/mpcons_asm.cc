// Leaf routines of the memory-consistency framework: the ldstub spin lock,
// the raw loads of a fixed width and order, and the failure trigger. Each
// memory access here is one instruction of the width named, issued in the
// order written (signal fences keep the compiler from reordering accesses
// to different bytes; x86-64 keeps loads in order and stores in order).
#include "mpcons_asm.h"

#include <atomic>
#include <chrono>

#include "atomic_ops.h"

namespace {
// Compiler-only ordering between two accesses to different addresses.
inline void keep_order() { std::atomic_signal_fence(std::memory_order_seq_cst); }
}  // namespace

int mpcons_lock(uint8_t* lock, int id, int seconds, int spins) {
  int budget = spins;
  bool deadline_set = false;
  std::chrono::steady_clock::time_point deadline{};
  for (;;) {
    // ldstub: the exchange is acquire, so the stores made under the lock by
    // its last holder are visible once we own it.
    if (ldstub(lock) == 0) {
      store_8(lock + 1, static_cast<uint8_t>(id));
      return 0;
    }
    for (;;) {
      uint8_t held = load_8(lock);
      budget -= 1;
      if (held == 0) break;  // free: try the exchange again
      if (budget > 0) continue;
      auto now = std::chrono::steady_clock::now();
      if (!deadline_set) {
        deadline = now + std::chrono::seconds(seconds);
        deadline_set = true;
      } else if (now > deadline) {
        return 1;
      }
      budget = spins;
    }
  }
}

void mpcons_unlock(uint8_t* lock) {
  // One 16-bit store over the lock byte and its owner; release, so that it
  // cannot become visible before the stores made under the lock.
  store_16(lock, 0, release);
}

void trigger(int flag) {
  if (flag & 1) trap_0x71();
}

uint32_t loadp(const void* address) { return __builtin_bswap32(load_32(address)); }

uint32_t loadp_by_bytes(const void* address) {
  const uint8_t* p = static_cast<const uint8_t*>(address);
  uint32_t b3 = load_8(p + 3);
  keep_order();
  uint32_t b2 = load_8(p + 2);
  keep_order();
  uint32_t b1 = load_8(p + 1);
  keep_order();
  uint32_t b0 = load_8(p);
  return (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
}

uint32_t loadd(uint32_t* out, const void* address) {
  uint64_t raw = load_64(address);
  // Little-endian host: the low half of the register is the lower address.
  *out = __builtin_bswap32(static_cast<uint32_t>(raw >> 32));
  return __builtin_bswap32(static_cast<uint32_t>(raw));
}

uint32_t loadd_by_bytes(uint32_t* out, const void* address) {
  const uint8_t* p = static_cast<const uint8_t*>(address);
  uint32_t first = loadp_by_bytes(p);
  keep_order();
  *out = loadp_by_bytes(p + 4);
  return first;
}
