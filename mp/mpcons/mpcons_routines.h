// The bodies of the framework's ring routines, for the files that define
// them and for the walks that inline them: the waits for the own value (the
// first read inline, the rest out of line), the write routines, the
// store-then-load checks, the side values and the list's pointer loads.
// Every routine that the selectors hand out (cons_get_wait_func and the
// others) is one of these bodies under its own name, so a walk that calls
// the body inline makes exactly the accesses of the routine, in its order,
// width and atomicity.
#pragma once

#include <cstdint>

#include "atomic_ops.h"
#include "mpcons_asm.h"
#include "mpcons_util.h"
#include "mpcons_util_impl.h"

namespace mpcons_impl {

// ---------------------------------------------------------------------------
// Waits. The first read of the quick phase is made inline, so that a
// location already handed over costs one read and a compare; the rest of
// the quick phase and the timed phase (progress load, missed-value check,
// time-out) are out of line in mpcons_wait.cc, one copy per reader and
// prefetch flag.
template <typename R, bool PF>
[[gnu::noinline]] void wait_slow(const void* a, uint32_t myval, const void* pw, uint32_t step,
                                 int n);

template <typename R, bool PF>
inline void wait_for_myvalue(const void* a, uint32_t myval, const void* pw, uint32_t step, int n) {
  if (R::read(a) == R::expect(myval)) [[likely]] {
    if constexpr (PF) prefetch_read(bytes(a) + 512);
    return;
  }
  wait_slow<R, PF>(a, myval, pw, step, n);
}

#define KALTOR_WAIT_SLOW(R)                                                                   \
  extern template void wait_slow<R, false>(const void*, uint32_t, const void*, uint32_t, int); \
  extern template void wait_slow<R, true>(const void*, uint32_t, const void*, uint32_t, int);
KALTOR_WAIT_SLOW(rd_byte)
KALTOR_WAIT_SLOW(rd_hword)
KALTOR_WAIT_SLOW(rd_hword_bytes)
KALTOR_WAIT_SLOW(rd_word)
KALTOR_WAIT_SLOW(rd_word_bytes)
KALTOR_WAIT_SLOW(rd_dword)
KALTOR_WAIT_SLOW(rd_dword_bytes)
#undef KALTOR_WAIT_SLOW

// ---------------------------------------------------------------------------
// Write routines: the value in the routine's width and style, then the
// progress word. The progress store is a release (or an exchange, which is
// a full barrier): a successor whose acquire load sees the progress value
// sees the value too.

// Byte k (0 = lowest address) of the big-endian image of v.
inline uint8_t be_byte(uint32_t v, int k) { return static_cast<uint8_t>(v >> (24 - 8 * k)); }
inline void store_word_by_bytes(uint8_t* b, uint32_t v) {
  store_8(b + 3, be_byte(v, 3));
  keep_order();
  store_8(b + 0, be_byte(v, 0));
  keep_order();
  store_8(b + 1, be_byte(v, 1));
  keep_order();
  store_8(b + 2, be_byte(v, 2));
}

struct wr_byte {
  static void write(void* a, uint32_t v, void* p, uint32_t pv) {
    store_8(a, static_cast<uint8_t>(v));
    store_32(p, pv, release);
  }
};
struct wr_hword {
  static void write(void* a, uint32_t v, void* p, uint32_t pv) {
    store_16(a, be16(v));
    store_32(p, pv, release);
  }
};
struct wr_word {
  static void write(void* a, uint32_t v, void* p, uint32_t pv) {
    store_32(a, be32(v));
    store_32(p, pv, release);
  }
};
struct wr_dword {
  static void write(void* a, uint32_t v, void* p, uint32_t pv) {
    store_64(a, be_pair(v, v));
    store_32(p, pv, release);
  }
};
struct wr_byte_atomic {
  static void write(void* a, uint32_t v, void* p, uint32_t pv) {
    store_8(a, static_cast<uint8_t>(v));
    swap_32(p, pv);
  }
};
struct wr_hword_atomic {
  static void write(void* a, uint32_t v, void* p, uint32_t pv) {
    store_16(a, be16(v));
    swap_32(p, pv);
  }
};
struct wr_word_atomic {
  static void write(void* a, uint32_t v, void* p, uint32_t pv) {
    swap_32(a, be32(v));
    store_32(p, pv, release);
  }
};
struct wr_dword_atomic {
  static void write(void* a, uint32_t v, void* p, uint32_t pv) {
    swap_32(a, be32(v));
    swap_32(bytes(a) + 4, be32(v));
    store_32(p, pv, release);
  }
};
// A byte by bytes is the plain byte store.
using wr_byte_bytes = wr_byte;
struct wr_hword_bytes {
  static void write(void* a, uint32_t v, void* p, uint32_t pv) {
    uint8_t* b = bytes(a);
    store_8(b + 1, static_cast<uint8_t>(v));
    keep_order();
    store_8(b, static_cast<uint8_t>(v >> 8));
    store_32(p, pv, release);
  }
};
struct wr_word_bytes {
  static void write(void* a, uint32_t v, void* p, uint32_t pv) {
    store_word_by_bytes(bytes(a), v);
    store_32(p, pv, release);
  }
};
struct wr_dword_bytes {
  static void write(void* a, uint32_t v, void* p, uint32_t pv) {
    store_word_by_bytes(bytes(a), v);
    keep_order();
    store_word_by_bytes(bytes(a) + 4, v);
    store_32(p, pv, release);
  }
};

// ---------------------------------------------------------------------------
// Store-then-load checks. Nothing between the stores and the loads; a value
// that does not read back goes to cons_check_store, which reports it.
inline void check_store(const void* address, uint32_t expected, uint32_t read) {
  if (expected != read) [[unlikely]]
    cons_check_store(address, expected, read);
}

// StoreAt is where the byte store goes from the byte that is loaded and
// checked: 0 in every routine the selectors hand out; the neighbour fault
// injection is this same routine with 1 (the store lands next door, and
// the load and compare that every run makes must see the byte unchanged).
template <int StoreAt = 0>
inline void st1b_ld1b(void* address, uint32_t b) {
  store_8(bytes(address) + StoreAt, static_cast<uint8_t>(b));
  uint32_t r = load_8(address);
  check_store(address, b, r);
}

template <bool Bytes>
inline void st2b_ld1h(void* address, uint32_t hi, uint32_t lo) {
  uint8_t* a = bytes(address);
  store_8(a, static_cast<uint8_t>(hi));
  keep_order();
  store_8(a + 1, static_cast<uint8_t>(lo));
  uint32_t r;
  if constexpr (Bytes)
    r = static_cast<uint32_t>(rd_hword_bytes::read(a));
  else
    r = __builtin_bswap16(load_16(a));
  check_store(a, (hi << 8) | lo, r);
}

inline void st2b_ld2b(void* a1, void* a2, uint32_t b1, uint32_t b2) {
  b1 &= 0xFF;
  b2 &= 0xFF;
  store_8(a1, static_cast<uint8_t>(b1));
  keep_order();
  store_8(a2, static_cast<uint8_t>(b2));
  uint32_t r1 = load_8(a1);
  check_store(a1, b1, r1);
  uint32_t r2 = load_8(a2);
  check_store(a2, b2, r2);
}

// The 32-bit loads of the checks and of the list: loadp's one load, or the
// byte loads of loadp_by_bytes in their order.
inline uint32_t load_word_plain(const void* a) { return __builtin_bswap32(load_32(a)); }
inline uint32_t load_word_by_bytes(const void* a) {
  return static_cast<uint32_t>(rd_word_bytes::read(a));
}

template <bool Bytes>
inline void st2d_ld4w(void* a1, void* a2, uint32_t p, uint32_t q) {
  uint8_t* x = bytes(a1);
  uint8_t* y = bytes(a2);
  store_64(x, be_pair(~p, p));
  keep_order();
  store_64(y, be_pair(~q, q));
  auto load = [](const void* a) { return Bytes ? load_word_by_bytes(a) : load_word_plain(a); };
  uint32_t r = load(x);
  check_store(x, ~p, r);
  r = load(x + 4);
  check_store(x + 4, p, r);
  r = load(y);
  check_store(y, ~q, r);
  r = load(y + 4);
  check_store(y + 4, q, r);
}

// Side values (cons_get_stbdata, cons_get_stwdata).
inline uint32_t stbdata(int32_t x, int32_t y) {
  uint32_t s = static_cast<uint32_t>(y >> 8) & 31u;
  return ((static_cast<uint32_t>(x) << s) | static_cast<uint32_t>(y)) & 0xFFu;
}
inline uint32_t stwdata(uint32_t x, uint32_t y, uint32_t z) {
  uint32_t s = ((y >> 8) + 21u) & 31u;
  return (x << s) | (y << 21) | (z & 0x1FFFFFu);
}

}  // namespace mpcons_impl
