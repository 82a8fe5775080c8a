// Store-then-load checks: a thread's own stores read back at once, in the
// width and style of the mode, and the data and address formulas of the
// cases that use them.
#include <cstdint>

#include "atomic_ops.h"
#include "mpcons_util.h"
#include "mpcons_util_impl.h"
#include "zeltest.h"

using namespace mpcons_impl;

// Store-then-load checks. Nothing between the stores and the loads.
void cons_check_store(const void* address, uint32_t expected, uint32_t read) {
  if (expected == read) return;
  trigger(trigger_enable);
  mp_printf(2, 6125, address, expected, read);
  test_exit(1);
}

void cons_st1b_ld1b(void* address, uint32_t b) {
  store_8(address, static_cast<uint8_t>(b));
  uint32_t r = load_8(address);
  cons_check_store(address, b, r);
}

void cons_st2b_ld1h(void* address, uint32_t hi, uint32_t lo) {
  uint8_t* a = bytes(address);
  store_8(a, static_cast<uint8_t>(hi));
  keep_order();
  store_8(a + 1, static_cast<uint8_t>(lo));
  uint32_t r = __builtin_bswap16(load_16(a));
  cons_check_store(a, (hi << 8) | lo, r);
}

void cons_st2b_ld1h_by_bytes(void* address, uint32_t hi, uint32_t lo) {
  uint8_t* a = bytes(address);
  store_8(a, static_cast<uint8_t>(hi));
  keep_order();
  store_8(a + 1, static_cast<uint8_t>(lo));
  uint32_t r = static_cast<uint32_t>(rd_hword_bytes::read(a));
  cons_check_store(a, (hi << 8) | lo, r);
}

void cons_st2b_ld2b(void* a1, void* a2, uint32_t b1, uint32_t b2) {
  b1 &= 0xFF;
  b2 &= 0xFF;
  store_8(a1, static_cast<uint8_t>(b1));
  keep_order();
  store_8(a2, static_cast<uint8_t>(b2));
  uint32_t r1 = load_8(a1);
  cons_check_store(a1, b1, r1);
  uint32_t r2 = load_8(a2);
  cons_check_store(a2, b2, r2);
}

namespace {
template <uint32_t (*LOAD)(const void*)>
void st2d_ld4w(void* a1, void* a2, uint32_t p, uint32_t q) {
  uint8_t* x = bytes(a1);
  uint8_t* y = bytes(a2);
  store_64(x, be_pair(~p, p));
  keep_order();
  store_64(y, be_pair(~q, q));
  uint32_t r = LOAD(x);
  cons_check_store(x, ~p, r);
  r = LOAD(x + 4);
  cons_check_store(x + 4, p, r);
  r = LOAD(y);
  cons_check_store(y, ~q, r);
  r = LOAD(y + 4);
  cons_check_store(y + 4, q, r);
}
uint32_t load_word_by_bytes(const void* a) { return static_cast<uint32_t>(rd_word_bytes::read(a)); }
}  // namespace

void cons_st2d_ld4w(void* a1, void* a2, uint32_t p, uint32_t q) { st2d_ld4w<loadp>(a1, a2, p, q); }
void cons_st2d_ld4w_by_bytes(void* a1, void* a2, uint32_t p, uint32_t q) {
  st2d_ld4w<load_word_by_bytes>(a1, a2, p, q);
}

cons_st1b_ld1b_func_t cons_get_st1b_ld1b_func() { return cons_st1b_ld1b; }
cons_st2b_ld2b_func_t cons_get_st2b_ld2b_func() { return cons_st2b_ld2b; }
cons_st2b_ld1h_func_t cons_get_st2b_ld1h_func() {
  return byte_mode ? cons_st2b_ld1h_by_bytes : cons_st2b_ld1h;
}
cons_st2d_ld4w_func_t cons_get_st2d_ld4w_func() {
  return byte_mode ? cons_st2d_ld4w_by_bytes : cons_st2d_ld4w;
}

void* cons_get_staddr(void* base, uint32_t index, uint32_t number, uint32_t stride,
                      uint32_t span) {
  uint32_t offset = (8u * index + (number - 1u) * stride) & (span - 1u);
  return bytes(base) + offset;
}

uint32_t cons_get_stbdata(int32_t x, int32_t y) {
  uint32_t s = static_cast<uint32_t>(y >> 8) & 31u;
  return ((static_cast<uint32_t>(x) << s) | static_cast<uint32_t>(y)) & 0xFFu;
}

uint32_t cons_get_stwdata(uint32_t x, uint32_t y, uint32_t z) {
  uint32_t s = ((y >> 8) + 21u) & 31u;
  return (x << s) | (y << 21) | (z & 0x1FFFFFu);
}

cons_load_func_t cons_get_load_func(int seed) {
  ran_init(seed);
  return byte_mode ? loadp_by_bytes : loadp;
}
