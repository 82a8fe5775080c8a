// The frame that runs a memory-consistency case, shared by all seventeen:
// passes, iterations, reporter, barriers, mode order. A case gives its
// addresses (mpconsN_geometry), its side routine and the order of its
// accesses at one location in each mode; the walk is instantiated from that
// order at compile time, so the loop that hands the locations on has no
// option tests and issues exactly the accesses of the order, nothing else.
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

// Side routine family of a case.
enum mpcons_side_kind : uint8_t {
  side_none = 0,
  side_1b,     // cons_st1b_ld1b: one byte, read back as a byte
  side_2b_1h,  // cons_st2b_ld1h: two bytes, read back as one halfword
  side_2b_2b,  // cons_st2b_ld2b: a byte at each of two locations
  side_2d_4w,  // cons_st2d_ld4w: a doubleword at each of two locations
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
  void* side_fn;  // the side routine, of the case's kind
  // List cases: the list area, its load routine and the fixed side location.
  uintptr_t area;
  cons_load_func_t load;
};
typedef void (*mpcons_walk_fn)(const mpcons_walk_args& a);

// Side store of step t at side location s (and s2), ring location r.
template <int Kind>
inline void mpcons_side_store(const mpcons_walk_args& a, uintptr_t s, uintptr_t s2, uint32_t t,
                              uintptr_t r) {
  if constexpr (Kind == side_1b) {
    reinterpret_cast<cons_st1b_ld1b_func_t>(a.side_fn)(reinterpret_cast<void*>(s),
                                                       cons_get_stbdata(int32_t(t), a.idinfo));
  } else if constexpr (Kind == side_2b_1h) {
    reinterpret_cast<cons_st2b_ld1h_func_t>(a.side_fn)(reinterpret_cast<void*>(s),
                                                       cons_get_stbdata(int32_t(t), a.idinfo),
                                                       cons_get_stbdata(int32_t(~t), a.idinfo));
  } else if constexpr (Kind == side_2b_2b) {
    reinterpret_cast<cons_st2b_ld2b_func_t>(a.side_fn)(
        reinterpret_cast<void*>(s), reinterpret_cast<void*>(s2),
        cons_get_stbdata(int32_t(t), a.idinfo), cons_get_stbdata(int32_t(~t), a.idinfo));
  } else if constexpr (Kind == side_2d_4w) {
    reinterpret_cast<cons_st2d_ld4w_func_t>(a.side_fn)(
        reinterpret_cast<void*>(s), reinterpret_cast<void*>(s2),
        cons_get_stwdata(t, uint32_t(a.idinfo), uint32_t(r)),
        cons_get_stwdata(~t, uint32_t(a.idinfo), uint32_t(r)));
  } else {
    (void)a, (void)s, (void)s2, (void)t, (void)r;
  }
}

// One access of an order at a ring location r with side locations s, s2
// and step t. op_end does nothing.
template <mpcons_op Op, int Kind>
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
    prefetch_write(reinterpret_cast<const void*>(s + uintptr_t(a.g.pf_side)));
  } else if constexpr (Op == op_pf_own) {
    prefetch_write(a.own);
  } else {
    static_assert(Op == op_end, "not a ring access");
  }
}

// One location of a ring walk: the accesses of order O, in order.
template <mpcons_order O, int Kind>
inline void mpcons_ring_location(const mpcons_walk_args& a, uintptr_t r, uintptr_t s, uintptr_t s2,
                                 uint32_t t) {
  mpcons_ring_op<O.op[0], Kind>(a, r, s, s2, t);
  mpcons_ring_op<O.op[1], Kind>(a, r, s, s2, t);
  mpcons_ring_op<O.op[2], Kind>(a, r, s, s2, t);
  mpcons_ring_op<O.op[3], Kind>(a, r, s, s2, t);
  mpcons_ring_op<O.op[4], Kind>(a, r, s, s2, t);
  mpcons_ring_op<O.op[5], Kind>(a, r, s, s2, t);
}

// The walk of a ring case (every case but the list cases): rows of
// locations, step numbers counting up by step_inc from step_inc. The
// arguments are copied once, so the routine pointers and values stay in
// registers across the calls.
template <mpcons_order O, int Kind, bool Moves>
void mpcons_ring_walk(const mpcons_walk_args& in) {
  const mpcons_walk_args a = in;
  const mpcons_geom& g = a.g;
  const uintptr_t pair = g.side2 - g.side1;  // second side location - first
  uint32_t t = g.step_inc;
  for (uint32_t j = 0; j < g.rows; j++) {
    uintptr_t r = g.first + uintptr_t(intptr_t(j) * g.row_step);
    for (uint32_t b = 0; b < g.per_row; b++) {
      const uintptr_t s = Moves ? r + uintptr_t(g.side_delta) : g.side1;
      mpcons_ring_location<O, Kind>(a, r, s, s + pair, t);
      r += uintptr_t(g.step);
      t += g.step_inc;
    }
  }
}

// The next-node word of a list node as a number: a 32-bit offset from the
// list area, kept as its big-endian image. The plain load of prefetch mode.
inline uint32_t mpcons_list_next_plain(uintptr_t node) {
  return __builtin_bswap32(load_32(reinterpret_cast<const void*>(node)));
}

// One access of an order at a list node (token = node + 8).
template <mpcons_op Op, int Kind>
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
    prefetch_write(reinterpret_cast<const void*>(a.area + mpcons_list_next_plain(node)));
  } else {
    static_assert(Op == op_end, "not a list access");
  }
}

// The walk of a list case: from the node at the start of the list area,
// every node with a non-zero pointer, in list order; the token of a node is
// its 8 bytes at offset 8. Pointers are read through the load routine only
// (and once more with a plain load for the prefetch address).
template <mpcons_order O, int Kind>
void mpcons_list_walk(const mpcons_walk_args& in) {
  const mpcons_walk_args a = in;
  uintptr_t node = a.area;
  if (a.load(reinterpret_cast<const void*>(node)) == 0) return;  // no link: empty walk
  uint32_t t = 1;
  for (;;) {
    mpcons_list_op<O.op[0], Kind>(a, node, t);
    mpcons_list_op<O.op[1], Kind>(a, node, t);
    mpcons_list_op<O.op[2], Kind>(a, node, t);
    mpcons_list_op<O.op[3], Kind>(a, node, t);
    mpcons_list_op<O.op[4], Kind>(a, node, t);
    mpcons_list_op<O.op[5], Kind>(a, node, t);
    node = a.area + a.load(reinterpret_cast<const void*>(node));
    t++;
    if (a.load(reinterpret_cast<const void*>(node)) == 0) break;  // the last node is not visited
  }
}

// Prefetch before the start barrier and restore of the side bytes.
enum mpcons_restore_kind : uint8_t {
  restore_none = 0,
  restore_along_walk,  // "MP Cons4": prefetch the next side byte of the walk
  restore_line_up,     // "MP Cons5": prefetch the side byte one line higher
};

// A ring case: everything the frame needs besides the run record.
struct mpcons_ring_case {
  int number;        // 1 to 14
  const char* name;  // "MP ConsN"
  mpcons_geometry_fn geometry;
  int side_kind;       // mpcons_side_kind
  int report;          // 1 to 4: cons_info1 .. cons_info4
  const char* suffix;  // of cons_info3 and cons_info4
  int barrier_start, barrier_end, barrier_pass;
  bool pass0;              // a single pass numbered 0 ("MP Cons1")
  bool immediate;          // the mode word's immediate bit changes the order
  bool prestart_own;       // the start prefetches include the own progress word
  int restore;             // mpcons_restore_kind
  mpcons_walk_fn walk[4];  // by mode word (prefetch bit 0, immediate bit 1)
};

// A list case ("MP Cons15" to "MP Cons17").
struct mpcons_list_case {
  int number;
  const char* name;
  bool write_first;  // thread 1 may write first ("MP Cons15")
  // "MP Cons15": [wait first, wait first with prefetch, write first, write
  // first with prefetch]; the others: by mode word.
  mpcons_walk_fn walk[4];
};

// The frames. A worker whose id is above the case's n leaves at once; the
// frames return to the run operation, which ends the thread.
void mpcons_ring_frame(mp_thrarg* arg, const mpcons_ring_case* c);
void mpcons_list_frame(mp_thrarg* arg, const mpcons_list_case* c);

// The records of the cases, defined in their files, by case number - 1
// (null for the list cases in the ring table and the reverse).
extern const mpcons_ring_case mpcons1_case, mpcons2_case, mpcons3_case, mpcons4_case, mpcons5_case,
    mpcons6_case, mpcons7_case, mpcons8_case, mpcons9_case, mpcons10_case, mpcons11_case,
    mpcons12_case, mpcons13_case, mpcons14_case;
extern const mpcons_list_case mpcons15_case, mpcons16_case, mpcons17_case;
extern const mpcons_ring_case* const mpcons_ring_case_table[17];
extern const mpcons_list_case* const mpcons_list_case_table[17];
