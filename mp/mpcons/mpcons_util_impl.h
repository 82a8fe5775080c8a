// What the files of the memory-consistency framework share and nothing
// else uses: big-endian images of values, ordering of byte-by-byte
// accesses, the spin budget and time-out of the waits and the barrier, the
// width index of the selector tables, and the readers of the wait family
// (the store-then-load checks use their byte-by-byte reads).
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>

#include "atomic_ops.h"
#include "mpcons_asm.h"

// The memory images are built by byte-swapping host values: the framework
// is written for a little-endian host.
static_assert(std::endian::native == std::endian::little, "big-endian images assume LE host");

namespace mpcons_impl {

using clock_type = std::chrono::steady_clock;

// Keeps the compiler from reordering the byte accesses of a by-bytes
// routine: they are issued in program order.
inline void keep_order() { std::atomic_signal_fence(std::memory_order_seq_cst); }

inline uint16_t be16(uint32_t v) { return __builtin_bswap16(static_cast<uint16_t>(v)); }
inline uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }
// The 64-bit image of two big-endian words, first at the lower address.
inline uint64_t be_pair(uint32_t first, uint32_t second) {
  return (static_cast<uint64_t>(be32(second)) << 32) | be32(first);
}
inline uint8_t* bytes(void* a) { return static_cast<uint8_t*>(a); }
inline const uint8_t* bytes(const void* a) { return static_cast<const uint8_t*>(a); }

// The spin budget between two clock reads of a wait or the barrier, and
// the wait's time-out in seconds, for n threads (cons_get_timecount and
// cons_get_timeout; inline here so that the barrier's code has them inline
// as the waits have).
inline int timecount(int n) { return static_cast<int>(static_cast<uint32_t>(n) << 21); }
inline int timeout_seconds(int n) { return 6 * n; }

// Index of a width in the selector tables: 1, 2, 4, and 8 for every other
// value (0 included).
inline int width_index(int w) { return w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3; }

// A value of width w read with one access of that width, as the big-endian
// value of its memory image. A file-local function of each file that uses
// it (not inline), so that the compiler inlines it or calls it as it does
// any local helper: inlined in the missed-value check, one out-of-line copy
// for the three reads of the validation.
[[maybe_unused]] static uint32_t read_width(const void* a, int w) {
  switch (w) {
    case 1:
      return load_8(a);
    case 2:
      return __builtin_bswap16(load_16(a));
    default:
      return be32(load_32(a));
  }
}

// The readers of the wait family. read() makes the routine's accesses and
// gives a value comparable with expect(myval); first() turns it into the
// big-endian value (the lower-address half for 64 bits) for the reports.
// The plain readers compare the raw image with a pre-swapped pattern, so
// the loop has no byte swap.
struct rd_byte {
  static constexpr int w = 1;
  static uint64_t expect(uint32_t v) { return static_cast<uint8_t>(v); }
  static uint64_t read(const void* a) { return load_8(a); }
  static uint32_t first(uint64_t x) { return static_cast<uint32_t>(x); }
};
struct rd_hword {
  static constexpr int w = 2;
  static uint64_t expect(uint32_t v) { return be16(v); }
  static uint64_t read(const void* a) { return load_16(a); }
  static uint32_t first(uint64_t x) { return __builtin_bswap16(static_cast<uint16_t>(x)); }
};
struct rd_hword_bytes {
  static constexpr int w = 2;
  static uint64_t expect(uint32_t v) { return v & 0xFFFF; }
  static uint64_t read(const void* a) {
    uint32_t hi = load_8(a);
    keep_order();
    uint32_t lo = load_8(bytes(a) + 1);
    return (hi << 8) | lo;
  }
  static uint32_t first(uint64_t x) { return static_cast<uint32_t>(x); }
};
struct rd_word {
  static constexpr int w = 4;
  static uint64_t expect(uint32_t v) { return be32(v); }
  static uint64_t read(const void* a) { return load_32(a); }
  static uint32_t first(uint64_t x) { return be32(static_cast<uint32_t>(x)); }
};
struct rd_word_bytes {
  static constexpr int w = 4;
  static uint64_t expect(uint32_t v) { return v; }
  static uint64_t read(const void* a) {
    const uint8_t* b = bytes(a);
    uint32_t b0 = load_8(b);
    keep_order();
    uint32_t b1 = load_8(b + 1);
    keep_order();
    uint32_t b2 = load_8(b + 2);
    keep_order();
    uint32_t b3 = load_8(b + 3);
    return (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
  }
  static uint32_t first(uint64_t x) { return static_cast<uint32_t>(x); }
};
struct rd_dword {  // loadd: one 64-bit load, both halves must match
  static constexpr int w = 8;
  static uint64_t expect(uint32_t v) { return be_pair(v, v); }
  static uint64_t read(const void* a) { return load_64(a); }
  static uint32_t first(uint64_t x) { return be32(static_cast<uint32_t>(x)); }
};
struct rd_dword_bytes {  // loadd_by_bytes
  static constexpr int w = 8;
  static uint64_t expect(uint32_t v) { return (static_cast<uint64_t>(v) << 32) | v; }
  static uint64_t read(const void* a) {
    uint32_t second;
    uint32_t first_half = loadd_by_bytes(&second, a);
    return (static_cast<uint64_t>(first_half) << 32) | second;
  }
  static uint32_t first(uint64_t x) { return static_cast<uint32_t>(x >> 32); }
};

}  // namespace mpcons_impl
