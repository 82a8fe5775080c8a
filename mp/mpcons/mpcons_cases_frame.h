// The frames that run the memory-consistency cases, one for the ring cases
// and one for the list cases: passes, iterations, reporter, barriers, mode
// order. A case gives its addresses (mpconsN_geometry), its side kind and
// the order of its accesses at one location in each mode; the walk is
// instantiated from that order and side kind at compile time, so the loop
// that hands the locations on has no option tests and issues exactly the
// accesses of the order, nothing else.
#pragma once

#include <cstdint>

#include "atomic_ops.h"
#include "mpcons_cases.h"
#include "mpcons_util.h"

// One access of the order at a location.
enum mpcons_op : uint8_t {
  op_end = 0,    // end of the order
  op_wait,       // wait routine on the ring location (or token)
  op_write,      // write routine on it: next value, then the step
  op_side,       // side routine on the side location(s) with the step's values
  op_pf_ring,    // read-intent prefetch of the next ring location (or node)
  op_pf_ring_w,  // write-intent prefetch of the next node (list, writing first)
  op_pf_side,    // write-intent prefetch of the next side location
  op_pf_own,     // write-intent prefetch of the own progress word
};

// The order of the accesses at one location, at most six.
struct mpcons_order {
  mpcons_op op[6];
};

// The orders the cases share. W wait, X write (hand-off), S side store.
constexpr mpcons_order order_w_x = {{op_wait, op_write}};
constexpr mpcons_order order_w_s_x = {{op_wait, op_side, op_write}};
constexpr mpcons_order order_w_x_s = {{op_wait, op_write, op_side}};
// read-intent prefetch of the next ring location first
constexpr mpcons_order order_pf_w_x = {{op_pf_ring, op_wait, op_write}};
constexpr mpcons_order order_pf_w_s_x = {{op_pf_ring, op_wait, op_side, op_write}};
constexpr mpcons_order order_pf_w_x_s = {{op_pf_ring, op_wait, op_write, op_side}};
// Moving side store, prefetch mode: prefetch the next ring location, wait,
// prefetch the next side location, side store (while still holding the
// location), hand on; with immediate mode the side store after the hand-off.
constexpr mpcons_order order_pf_w_pfs_s_x = {{op_pf_ring, op_wait, op_pf_side, op_side, op_write}};
constexpr mpcons_order order_pf_w_x_pfs_s = {{op_pf_ring, op_wait, op_write, op_pf_side, op_side}};

// The side routine of a walk, of the case's side kind: the frame sets the
// member of that kind, and the walk, instantiated for the same kind, calls
// that member only.
union mpcons_side_routine {
  cons_st1b_ld1b_func_t st1b_ld1b;
  cons_st2b_ld1h_func_t st2b_ld1h;
  cons_st2b_ld2b_func_t st2b_ld2b;
  cons_st2d_ld4w_func_t st2d_ld4w;
};

// What the walk of one iteration needs. Filled by the frame per iteration;
// the walk only reads it.
struct mpcons_walk_args {
  mpcons_geom g;
  uint32_t myval;
  uint32_t nextval;
  void* own;         // own progress word
  const void* pred;  // predecessor's progress word
  int n;
  int idinfo;  // (get_idsize (n) << 8) | id
  cons_wait_func_t wait;
  cons_write_func_t write;
  mpcons_side_routine side;  // of the case's side kind
  // List cases: the list area, its load routine and the fixed side location.
  uintptr_t area;
  cons_load_func_t load;
};
// Side store of step t at side location s (and s2), ring location r.
template <mpcons_side_kind Kind>
inline void mpcons_side_store(const mpcons_walk_args& a, uintptr_t s, uintptr_t s2, uint32_t t,
                              uintptr_t r) {
  if constexpr (Kind == mpcons_side_kind::st1b_ld1b) {
    a.side.st1b_ld1b(reinterpret_cast<void*>(s), cons_get_stbdata(int32_t(t), a.idinfo));
  } else if constexpr (Kind == mpcons_side_kind::st2b_ld1h) {
    a.side.st2b_ld1h(reinterpret_cast<void*>(s), cons_get_stbdata(int32_t(t), a.idinfo),
                     cons_get_stbdata(int32_t(~t), a.idinfo));
  } else if constexpr (Kind == mpcons_side_kind::st2b_ld2b) {
    a.side.st2b_ld2b(reinterpret_cast<void*>(s), reinterpret_cast<void*>(s2),
                     cons_get_stbdata(int32_t(t), a.idinfo),
                     cons_get_stbdata(int32_t(~t), a.idinfo));
  } else if constexpr (Kind == mpcons_side_kind::st2d_ld4w) {
    a.side.st2d_ld4w(reinterpret_cast<void*>(s), reinterpret_cast<void*>(s2),
                     cons_get_stwdata(t, uint32_t(a.idinfo), uint32_t(r)),
                     cons_get_stwdata(~t, uint32_t(a.idinfo), uint32_t(r)));
  } else {
    static_assert(Kind == mpcons_side_kind::none, "not a side kind");
    (void)a, (void)s, (void)s2, (void)t, (void)r;
  }
}

// One access of an order at a ring location r with side locations s, s2
// and step t. op_end does nothing. W: the write-intent prefetches are
// prefetchw (else read-intent).
template <mpcons_op Op, mpcons_side_kind Kind, bool W>
inline void mpcons_ring_op(const mpcons_walk_args& a, uintptr_t r, uintptr_t s, uintptr_t s2,
                           uint32_t t) {
  if constexpr (Op == op_wait) {
    a.wait(reinterpret_cast<const void*>(r), a.myval, a.pred, t, a.n);
  } else if constexpr (Op == op_write) {
    a.write(reinterpret_cast<void*>(r), a.nextval, a.own, t);
  } else if constexpr (Op == op_side) {
    mpcons_side_store<Kind>(a, s, s2, t, r);
  } else if constexpr (Op == op_pf_ring) {
    prefetch_read(reinterpret_cast<const void*>(r + uintptr_t(a.g.pf_ring)));
  } else if constexpr (Op == op_pf_side) {
    prefetch_write_as<W>(reinterpret_cast<const void*>(s + uintptr_t(a.g.pf_side)));
  } else if constexpr (Op == op_pf_own) {
    prefetch_write_as<W>(a.own);
  } else {
    static_assert(Op == op_end, "not a ring access");
  }
}

// One location of a ring walk: the accesses of order O, in order.
template <mpcons_order O, mpcons_side_kind Kind, bool W>
inline void mpcons_ring_location(const mpcons_walk_args& a, uintptr_t r, uintptr_t s, uintptr_t s2,
                                 uint32_t t) {
  mpcons_ring_op<O.op[0], Kind, W>(a, r, s, s2, t);
  mpcons_ring_op<O.op[1], Kind, W>(a, r, s, s2, t);
  mpcons_ring_op<O.op[2], Kind, W>(a, r, s, s2, t);
  mpcons_ring_op<O.op[3], Kind, W>(a, r, s, s2, t);
  mpcons_ring_op<O.op[4], Kind, W>(a, r, s, s2, t);
  mpcons_ring_op<O.op[5], Kind, W>(a, r, s, s2, t);
}

// Whether an order holds a write-intent prefetch: only such walks are
// instantiated twice, with prefetchw and with the read-intent form.
constexpr bool mpcons_order_writes_intent(mpcons_order o) {
  for (mpcons_op op : o.op)
    if (op == op_pf_ring_w || op == op_pf_side || op == op_pf_own) return true;
  return false;
}

// The walk of a ring case (every case but the list cases): rows of
// locations, step numbers counting up by step_inc from step_inc. The
// arguments are copied once, so the routine pointers and values stay in
// registers across the calls.
template <mpcons_order O, mpcons_side_kind Kind, bool Moves, bool W>
void mpcons_ring_walk_as(const mpcons_walk_args& in) {
  const mpcons_walk_args a = in;
  const mpcons_geom& g = a.g;
  const uintptr_t pair = g.side2 - g.side1;  // second side location - first
  uint32_t t = g.step_inc;
  for (uint32_t j = 0; j < g.rows; j++) {
    uintptr_t r = g.first + uintptr_t(intptr_t(j) * g.row_step);
    for (uint32_t b = 0; b < g.per_row; b++) {
      const uintptr_t s = Moves ? r + uintptr_t(g.side_delta) : g.side1;
      mpcons_ring_location<O, Kind, W>(a, r, s, s + pair, t);
      r += uintptr_t(g.step);
      t += g.step_inc;
    }
  }
}

// The walk the cases' records name: the instantiation with prefetchw where
// the processor has it (platform_prefetchw, set at start), chosen once on
// entry, so the loop itself holds the one prefetch instruction and no test.
template <mpcons_order O, mpcons_side_kind Kind, bool Moves>
void mpcons_ring_walk(const mpcons_walk_args& in) {
  if constexpr (mpcons_order_writes_intent(O)) {
    if (platform_prefetchw) {
      mpcons_ring_walk_as<O, Kind, Moves, true>(in);
      return;
    }
  }
  mpcons_ring_walk_as<O, Kind, Moves, false>(in);
}

// The next-node word of a list node as a number: a 32-bit offset from the
// list area, kept as its big-endian image. The plain load of prefetch mode.
inline uint32_t mpcons_list_next_plain(uintptr_t node) {
  return __builtin_bswap32(load_32(reinterpret_cast<const void*>(node)));
}

// One access of an order at a list node (token = node + 8).
template <mpcons_op Op, mpcons_side_kind Kind, bool W>
inline void mpcons_list_op(const mpcons_walk_args& a, uintptr_t node, uint32_t t) {
  const uintptr_t token = node + 8;
  if constexpr (Op == op_wait) {
    a.wait(reinterpret_cast<const void*>(token), a.myval, a.pred, t, a.n);
  } else if constexpr (Op == op_write) {
    a.write(reinterpret_cast<void*>(token), a.nextval, a.own, t);
  } else if constexpr (Op == op_side) {
    mpcons_side_store<Kind>(a, a.g.side1, a.g.side1, t, token);
  } else if constexpr (Op == op_pf_ring) {
    prefetch_read(reinterpret_cast<const void*>(a.area + mpcons_list_next_plain(node)));
  } else if constexpr (Op == op_pf_ring_w) {
    prefetch_write_as<W>(reinterpret_cast<const void*>(a.area + mpcons_list_next_plain(node)));
  } else {
    static_assert(Op == op_end, "not a list access");
  }
}

// The walk of a list case: from the node at the start of the list area,
// every node with a non-zero pointer, in list order; the token of a node is
// its 8 bytes at offset 8. Pointers are read through the load routine only
// (and once more with a plain load for the prefetch address).
template <mpcons_order O, mpcons_side_kind Kind, bool W>
void mpcons_list_walk_as(const mpcons_walk_args& in) {
  const mpcons_walk_args a = in;
  uintptr_t node = a.area;
  if (a.load(reinterpret_cast<const void*>(node)) == 0) return;  // no link: empty walk
  uint32_t t = 1;
  for (;;) {
    mpcons_list_op<O.op[0], Kind, W>(a, node, t);
    mpcons_list_op<O.op[1], Kind, W>(a, node, t);
    mpcons_list_op<O.op[2], Kind, W>(a, node, t);
    mpcons_list_op<O.op[3], Kind, W>(a, node, t);
    mpcons_list_op<O.op[4], Kind, W>(a, node, t);
    mpcons_list_op<O.op[5], Kind, W>(a, node, t);
    node = a.area + a.load(reinterpret_cast<const void*>(node));
    t++;
    if (a.load(reinterpret_cast<const void*>(node)) == 0) break;  // the last node is not visited
  }
}

// The list walk the records name, chosen on entry as the ring walk is.
template <mpcons_order O, mpcons_side_kind Kind>
void mpcons_list_walk(const mpcons_walk_args& in) {
  if constexpr (mpcons_order_writes_intent(O)) {
    if (platform_prefetchw) {
      mpcons_list_walk_as<O, Kind, true>(in);
      return;
    }
  }
  mpcons_list_walk_as<O, Kind, false>(in);
}

// The frames, called by the cases' run operations with their records. A
// worker whose id is above the case's n leaves at once; the frames return to
// the run operation, which ends the thread.
void mpcons_ring_frame(mp_thrarg* arg, const mpcons_case& c);
void mpcons_list_frame(mp_thrarg* arg, const mpcons_case& c);
