// Store-then-load checks: a thread's own stores read back at once, in the
// width and style of the mode, and the data and address formulas of the
// cases that use them.
#include <cstdint>

#include "atomic_ops.h"
#include "mpcons_util.h"
#include "mpcons_routines.h"
#include "mpcons_util_impl.h"
#include "platform.h"
#include "zeltest.h"

using namespace mpcons_impl;

// Store-then-load checks. Nothing between the stores and the loads.
void cons_check_store(const void* address, uint32_t expected, uint32_t read) {
  if (expected == read) return;
  mpcons_stop_case();
  trigger(trigger_enable);
  // The side location is the checking thread's own: it made the store, on
  // the CPU it runs on now; its progress word tells how far its ring got.
  const int id = mpcons_ring_id;
  const uint32_t progress = mpcons_own_progress != nullptr ? load_32(mpcons_own_progress) : 0;
  mp_printf(2, 6125, address, expected, read, id, platform_current_cpu(), progress);
  mpcons_fail_end(1, 0);
}

// The routines (their bodies in mpcons_routines.h).
void cons_st1b_ld1b(void* address, uint32_t b) { st1b_ld1b(address, b); }
void cons_st2b_ld1h(void* address, uint32_t hi, uint32_t lo) {
  st2b_ld1h<false>(address, hi, lo);
}
void cons_st2b_ld1h_by_bytes(void* address, uint32_t hi, uint32_t lo) {
  st2b_ld1h<true>(address, hi, lo);
}
void cons_st2b_ld2b(void* a1, void* a2, uint32_t b1, uint32_t b2) { st2b_ld2b(a1, a2, b1, b2); }
void cons_st2d_ld4w(void* a1, void* a2, uint32_t p, uint32_t q) {
  st2d_ld4w<false>(a1, a2, p, q);
}
void cons_st2d_ld4w_by_bytes(void* a1, void* a2, uint32_t p, uint32_t q) {
  st2d_ld4w<true>(a1, a2, p, q);
}

cons_st1b_ld1b_func_t mpcons_inject_st1b_ld1b = nullptr;

cons_st1b_ld1b_func_t cons_get_st1b_ld1b_func() {
  return mpcons_inject_st1b_ld1b ? mpcons_inject_st1b_ld1b : cons_st1b_ld1b;
}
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

uint32_t cons_get_stbdata(int32_t x, int32_t y) { return stbdata(x, y); }

uint32_t cons_get_stwdata(uint32_t x, uint32_t y, uint32_t z) { return stwdata(x, y, z); }

cons_load_func_t cons_get_load_func(int seed) {
  ran_init(seed);
  return byte_mode ? loadp_by_bytes : loadp;
}
