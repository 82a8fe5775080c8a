// Fault injections of the memory-consistency method. Each puts a faulty
// routine where the method chooses its routines: a seam of a selector
// (cons_get_write_func, cons_get_st1b_ld1b_func) or of the barrier. The
// walks have no inlined copy of a faulty routine, so they call it through
// its pointer in the loop they keep for routines they do not know; the
// inlined loops of a run without an injection are not touched.
#include "mpcons_inject.h"

#include <chrono>
#include <cstring>

#include "atomic_ops.h"
#include "mpcons_routines.h"
#include "mpcons_util.h"

namespace {

using namespace mpcons_impl;

// Ring id 2 (every ring has one) arrives at the last barrier of each pass
// without being counted or recorded: the others wait there for ever, and
// the barrier's time-out names it as a lost arrival when it waits there too,
// or as one that went past when it found the count at 0 and went on. Only at that barrier
// (number 4, or 5 in the cases that end their passes there): a thread that
// went on from an earlier barrier would wait in the walk for a hand-off that
// never comes, and the wait's time-out (6 s per thread) would come before
// the barrier's.
uint32_t arrive_skipped(barrier_slot* slot, int id) {
  const bool pass_end = slot == &shmemp->slots[4] || slot == &shmemp->slots[5];
  if (id != 2 || !pass_end) return mpcons_barrier_arrive_counted(slot, id);
  return 0;
}

// The value store of a write routine of width W, as the plain routines make
// it.
template <int W>
void store_value(void* a, uint32_t v) {
  if constexpr (W == 1) store_8(a, static_cast<uint8_t>(v));
  if constexpr (W == 2) store_16(a, be16(v));
  if constexpr (W == 4) store_32(a, be32(v));
  if constexpr (W == 8) store_64(a, be_pair(v, v));
}

// Progress before value: ring id 1 (the thread that leads every walk)
// stores the progress word first, holds the value back for 50 us, as a
// store buffer that drains out of order would, then stores it. The
// successor, which catches up with the held-back leader within a few
// locations, sees the progress at the step without the value: a missed
// value. The other ids write as the chosen routine does.
thread_local cons_write_func_t chosen_write[4];
constexpr auto kHoldBack = std::chrono::microseconds(50);

template <int W, int I>
void write_out_of_order(void* a, uint32_t v, void* p, uint32_t pv) {
  if (mpcons_ring_id != 1) {
    chosen_write[I](a, v, p, pv);
    return;
  }
  store_32(p, pv, release);
  const auto until = std::chrono::steady_clock::now() + kHoldBack;
  while (std::chrono::steady_clock::now() < until) cpu_relax();
  // The leader never waits (every location starts with its value), so it
  // would walk on at 50 us a location after its successor stopped the
  // case; the fault's own hold-back is where it looks.
  if (mpcons_case_stopped()) mpcons_leave_case();
  store_value<W>(a, v);
}

// A dropped store: ring id 1 drops the value store of its 100th hand-off of
// a case (the progress store still goes out); its successor finds the
// progress at the step and the value missing.
thread_local uint32_t writes_done;
template <int W, int I>
void write_dropping(void* a, uint32_t v, void* p, uint32_t pv) {
  if (mpcons_ring_id != 1 || ++writes_done != 100) {
    chosen_write[I](a, v, p, pv);
    return;
  }
  store_32(p, pv, release);
}

cons_write_func_t select_out_of_order(int w, cons_write_func_t chosen) {
  static constexpr cons_write_func_t f[4] = {write_out_of_order<1, 0>, write_out_of_order<2, 1>,
                                             write_out_of_order<4, 2>, write_out_of_order<8, 3>};
  const int i = width_index(w);
  chosen_write[i] = chosen;  // per thread: each thread selects its own routines
  return f[i];
}

cons_write_func_t select_dropping(int w, cons_write_func_t chosen) {
  static constexpr cons_write_func_t f[4] = {write_dropping<1, 0>, write_dropping<2, 1>,
                                             write_dropping<4, 2>, write_dropping<8, 3>};
  const int i = width_index(w);
  chosen_write[i] = chosen;
  return f[i];
}

// The store of a store-then-load check goes to the byte after the one it
// checks, which keeps its old value: the routine's own load and compare
// (the ones every run makes, st1b_ld1b of mpcons_routines.h) read the old
// value back.
void st1b_ld1b_neighbour(void* address, uint32_t b) { st1b_ld1b<1>(address, b); }

}  // namespace

bool mpcons_inject(const char* name) {
  if (strcmp(name, "barrier") == 0) {
    mpcons_barrier_arrive = arrive_skipped;
    return true;
  }
  if (strcmp(name, "order") == 0) {
    mpcons_inject_write = select_out_of_order;
    return true;
  }
  if (strcmp(name, "drop") == 0) {
    mpcons_inject_write = select_dropping;
    return true;
  }
  if (strcmp(name, "neighbour") == 0) {
    mpcons_inject_st1b_ld1b = st1b_ld1b_neighbour;
    return true;
  }
  return false;
}
