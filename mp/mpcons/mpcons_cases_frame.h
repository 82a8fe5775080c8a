// The frames that run the memory-consistency cases, one for the ring cases
// and one for the list cases: passes, iterations, reporter, barriers, mode
// order. A case gives its addresses (mpconsN_geometry), its side kind and
// the order of its accesses at one location in each mode; the walk is
// instantiated from that order and side kind at compile time, so the loop
// that hands the locations on has no option tests and issues exactly the
// accesses of the order, nothing else.
//
// The walks are also instantiated per routine family: for every set of
// routines the selectors can hand out (wait, write, side routine and list
// load, chosen by the width and the options), a loop with those routines
// inlined. On entry the walk finds the instantiation of the routines it was
// given, once per iteration; routines it does not know (a fault injection's,
// a test's) run in the loop that calls them through their pointers.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "atomic_ops.h"
#include "mpcons_cases.h"
#include "mpcons_routines.h"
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
// The routines of a walk, called through the pointers of the arguments: the
// loop for routines the walk has no instantiation of.
struct mpcons_routines_called {
  static void wait(const mpcons_walk_args& a, uintptr_t r, uint32_t t) {
    a.wait(reinterpret_cast<const void*>(r), a.myval, a.pred, t, a.n);
  }
  static void write(const mpcons_walk_args& a, uintptr_t r, uint32_t t) {
    a.write(reinterpret_cast<void*>(r), a.nextval, a.own, t);
  }
  static uint32_t stbdata(int32_t x, int32_t y) { return cons_get_stbdata(x, y); }
  static uint32_t stwdata(uint32_t x, uint32_t y, uint32_t z) { return cons_get_stwdata(x, y, z); }
  static void st1b_ld1b(const mpcons_walk_args& a, void* s, uint32_t b) { a.side.st1b_ld1b(s, b); }
  static void st2b_ld1h(const mpcons_walk_args& a, void* s, uint32_t hi, uint32_t lo) {
    a.side.st2b_ld1h(s, hi, lo);
  }
  static void st2b_ld2b(const mpcons_walk_args& a, void* s, void* s2, uint32_t b1, uint32_t b2) {
    a.side.st2b_ld2b(s, s2, b1, b2);
  }
  static void st2d_ld4w(const mpcons_walk_args& a, void* s, void* s2, uint32_t p, uint32_t q) {
    a.side.st2d_ld4w(s, s2, p, q);
  }
  static uint32_t load(const mpcons_walk_args& a, uintptr_t node) {
    return a.load(reinterpret_cast<const void*>(node));
  }
};

// The selectors' tables by width index (1, 2, 4, 8), as cons_get_wait_func,
// cons_get_write_func and the side and load selectors fill them.
namespace mpcons_family {
using namespace mpcons_impl;
template <int I, bool Bytes>
struct reader;  // the wait family's reader of width index I
template <> struct reader<0, false> { using type = rd_byte; };
template <> struct reader<1, false> { using type = rd_hword; };
template <> struct reader<2, false> { using type = rd_word; };
template <> struct reader<3, false> { using type = rd_dword; };
template <> struct reader<0, true> { using type = rd_byte; };
template <> struct reader<1, true> { using type = rd_hword_bytes; };
template <> struct reader<2, true> { using type = rd_word_bytes; };
template <> struct reader<3, true> { using type = rd_dword_bytes; };
// Write style: 0 plain, 1 atomic, 2 by bytes.
template <int I, int Style>
struct writer;
template <> struct writer<0, 0> { using type = wr_byte; };
template <> struct writer<1, 0> { using type = wr_hword; };
template <> struct writer<2, 0> { using type = wr_word; };
template <> struct writer<3, 0> { using type = wr_dword; };
template <> struct writer<0, 1> { using type = wr_byte_atomic; };
template <> struct writer<1, 1> { using type = wr_hword_atomic; };
template <> struct writer<2, 1> { using type = wr_word_atomic; };
template <> struct writer<3, 1> { using type = wr_dword_atomic; };
template <> struct writer<0, 2> { using type = wr_byte_bytes; };
template <> struct writer<1, 2> { using type = wr_hword_bytes; };
template <> struct writer<2, 2> { using type = wr_word_bytes; };
template <> struct writer<3, 2> { using type = wr_dword_bytes; };
inline constexpr cons_wait_func_t wait_fn[2][2][4] = {  // [bytes][prefetch][width]
    {{cons_wait_for_myvalue_byte, cons_wait_for_myvalue_hword, cons_wait_for_myvalue_word,
      cons_wait_for_myvalue_dword},
     {cons_wait_for_myvalue_byte_pf, cons_wait_for_myvalue_hword_pf, cons_wait_for_myvalue_word_pf,
      cons_wait_for_myvalue_dword_pf}},
    {{cons_wait_for_myvalue_byte_by_bytes, cons_wait_for_myvalue_hword_by_bytes,
      cons_wait_for_myvalue_word_by_bytes, cons_wait_for_myvalue_dword_by_bytes},
     {cons_wait_for_myvalue_byte_by_bytes_pf, cons_wait_for_myvalue_hword_by_bytes_pf,
      cons_wait_for_myvalue_word_by_bytes_pf, cons_wait_for_myvalue_dword_by_bytes_pf}}};
inline constexpr cons_write_func_t write_fn[3][4] = {  // [style][width]
    {cons_write_next_value_byte, cons_write_next_value_hword, cons_write_next_value_word,
     cons_write_next_value_dword},
    {cons_write_next_value_byte_atomic, cons_write_next_value_hword_atomic,
     cons_write_next_value_word_atomic, cons_write_next_value_dword_atomic},
    {cons_write_next_value_byte_by_bytes, cons_write_next_value_hword_by_bytes,
     cons_write_next_value_word_by_bytes, cons_write_next_value_dword_by_bytes}};
}  // namespace mpcons_family

// One routine family, inlined: width index I, the wait of ByteMode and
// PrefetchMode, the write of AtomicMode (else ByteMode), the side routine
// and list load of ByteMode, exactly as the selectors choose them.
template <int I, bool Bytes, bool Pf, bool Atomic>
struct mpcons_routines_inline {
  using R = typename mpcons_family::reader<I, Bytes>::type;
  using X = typename mpcons_family::writer<I, Atomic ? 1 : Bytes ? 2 : 0>::type;
  static void wait(const mpcons_walk_args& a, uintptr_t r, uint32_t t) {
    mpcons_impl::wait_for_myvalue<R, Pf>(reinterpret_cast<const void*>(r), a.myval, a.pred, t,
                                         a.n);
  }
  static void write(const mpcons_walk_args& a, uintptr_t r, uint32_t t) {
    X::write(reinterpret_cast<void*>(r), a.nextval, a.own, t);
  }
  static uint32_t stbdata(int32_t x, int32_t y) { return mpcons_impl::stbdata(x, y); }
  static uint32_t stwdata(uint32_t x, uint32_t y, uint32_t z) {
    return mpcons_impl::stwdata(x, y, z);
  }
  static void st1b_ld1b(const mpcons_walk_args&, void* s, uint32_t b) {
    mpcons_impl::st1b_ld1b(s, b);
  }
  static void st2b_ld1h(const mpcons_walk_args&, void* s, uint32_t hi, uint32_t lo) {
    mpcons_impl::st2b_ld1h<Bytes>(s, hi, lo);
  }
  static void st2b_ld2b(const mpcons_walk_args&, void* s, void* s2, uint32_t b1, uint32_t b2) {
    mpcons_impl::st2b_ld2b(s, s2, b1, b2);
  }
  static void st2d_ld4w(const mpcons_walk_args&, void* s, void* s2, uint32_t p, uint32_t q) {
    mpcons_impl::st2d_ld4w<Bytes>(s, s2, p, q);
  }
  static uint32_t load(const mpcons_walk_args&, uintptr_t node) {
    if constexpr (Bytes)
      return loadp_by_bytes(reinterpret_cast<const void*>(node));
    else
      return mpcons_impl::load_word_plain(reinterpret_cast<const void*>(node));
  }
  // Whether a walk's arguments hold exactly these routines.
  template <mpcons_side_kind Kind, bool List>
  static bool given(const mpcons_walk_args& a) {
    if (a.wait != mpcons_family::wait_fn[Bytes][Pf][I]) return false;
    if (a.write != mpcons_family::write_fn[Atomic ? 1 : Bytes ? 2 : 0][I]) return false;
    if constexpr (List) {
      if (a.load != (Bytes ? loadp_by_bytes : loadp)) return false;
    }
    if constexpr (Kind == mpcons_side_kind::st1b_ld1b) return a.side.st1b_ld1b == cons_st1b_ld1b;
    if constexpr (Kind == mpcons_side_kind::st2b_ld1h)
      return a.side.st2b_ld1h == (Bytes ? cons_st2b_ld1h_by_bytes : cons_st2b_ld1h);
    if constexpr (Kind == mpcons_side_kind::st2b_ld2b) return a.side.st2b_ld2b == cons_st2b_ld2b;
    if constexpr (Kind == mpcons_side_kind::st2d_ld4w)
      return a.side.st2d_ld4w == (Bytes ? cons_st2d_ld4w_by_bytes : cons_st2d_ld4w);
    return true;
  }
};

// Family number F: width index F & 3, ByteMode bit 2, PrefetchMode bit 3,
// AtomicMode bit 4. The list cases have only doubleword tokens (width index
// 3), so only those families are instantiated for them.
template <int F>
using mpcons_routines_of = mpcons_routines_inline<F & 3, (F >> 2) & 1, (F >> 3) & 1, (F >> 4) & 1>;
inline constexpr int mpcons_family_count = 32;

// Calls body.template operator()<Rt>() with the routine family of the
// arguments, or with mpcons_routines_called when the walk has no
// instantiation of them.
template <mpcons_side_kind Kind, bool List, int F, typename Body>
inline bool mpcons_try_family(const mpcons_walk_args& a, Body& body) {
  if constexpr (List && (F & 3) != 3) {
    return false;
  } else {
    if (!mpcons_routines_of<F>::template given<Kind, List>(a)) return false;
    body.template operator()<mpcons_routines_of<F>>();
    return true;
  }
}
// Walks that ran with routines called through their pointers (none in a
// run without a fault injection; the tests read it).
inline std::atomic<uint32_t> mpcons_walks_called{0};

template <mpcons_side_kind Kind, bool List, typename Body, int... F>
inline void mpcons_with_routines_of(const mpcons_walk_args& a, Body& body,
                                    std::integer_sequence<int, F...>) {
  if (!(mpcons_try_family<Kind, List, F>(a, body) || ...)) {
    mpcons_walks_called.fetch_add(1, std::memory_order_relaxed);
    body.template operator()<mpcons_routines_called>();
  }
}
template <mpcons_side_kind Kind, bool List, typename Body>
inline void mpcons_with_routines(const mpcons_walk_args& a, Body&& body) {
  mpcons_with_routines_of<Kind, List>(a, body,
                                      std::make_integer_sequence<int, mpcons_family_count>{});
}

// Side store of step t at side location s (and s2), ring location r.
template <mpcons_side_kind Kind, typename Rt>
inline void mpcons_side_store(const mpcons_walk_args& a, uintptr_t s, uintptr_t s2, uint32_t t,
                              uintptr_t r) {
  if constexpr (Kind == mpcons_side_kind::st1b_ld1b) {
    Rt::st1b_ld1b(a, reinterpret_cast<void*>(s), Rt::stbdata(int32_t(t), a.idinfo));
  } else if constexpr (Kind == mpcons_side_kind::st2b_ld1h) {
    Rt::st2b_ld1h(a, reinterpret_cast<void*>(s), Rt::stbdata(int32_t(t), a.idinfo),
                  Rt::stbdata(int32_t(~t), a.idinfo));
  } else if constexpr (Kind == mpcons_side_kind::st2b_ld2b) {
    Rt::st2b_ld2b(a, reinterpret_cast<void*>(s), reinterpret_cast<void*>(s2),
                  Rt::stbdata(int32_t(t), a.idinfo), Rt::stbdata(int32_t(~t), a.idinfo));
  } else if constexpr (Kind == mpcons_side_kind::st2d_ld4w) {
    Rt::st2d_ld4w(a, reinterpret_cast<void*>(s), reinterpret_cast<void*>(s2),
                  Rt::stwdata(t, uint32_t(a.idinfo), uint32_t(r)),
                  Rt::stwdata(~t, uint32_t(a.idinfo), uint32_t(r)));
  } else {
    static_assert(Kind == mpcons_side_kind::none, "not a side kind");
    (void)a, (void)s, (void)s2, (void)t, (void)r;
  }
}

// One access of an order at a ring location r with side locations s, s2
// and step t. op_end does nothing. W: the write-intent prefetches are
// prefetchw (else read-intent).
template <mpcons_op Op, mpcons_side_kind Kind, bool W, typename Rt>
inline void mpcons_ring_op(const mpcons_walk_args& a, uintptr_t r, uintptr_t s, uintptr_t s2,
                           uint32_t t) {
  if constexpr (Op == op_wait) {
    Rt::wait(a, r, t);
  } else if constexpr (Op == op_write) {
    Rt::write(a, r, t);
  } else if constexpr (Op == op_side) {
    mpcons_side_store<Kind, Rt>(a, s, s2, t, r);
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
template <mpcons_order O, mpcons_side_kind Kind, bool W, typename Rt>
inline void mpcons_ring_location(const mpcons_walk_args& a, uintptr_t r, uintptr_t s, uintptr_t s2,
                                 uint32_t t) {
  mpcons_ring_op<O.op[0], Kind, W, Rt>(a, r, s, s2, t);
  mpcons_ring_op<O.op[1], Kind, W, Rt>(a, r, s, s2, t);
  mpcons_ring_op<O.op[2], Kind, W, Rt>(a, r, s, s2, t);
  mpcons_ring_op<O.op[3], Kind, W, Rt>(a, r, s, s2, t);
  mpcons_ring_op<O.op[4], Kind, W, Rt>(a, r, s, s2, t);
  mpcons_ring_op<O.op[5], Kind, W, Rt>(a, r, s, s2, t);
}

// Whether an order holds a write-intent prefetch: only such walks are
// instantiated twice, with prefetchw and with the read-intent form.
constexpr bool mpcons_order_writes_intent(mpcons_order o) {
  for (mpcons_op op : o.op)
    if (op == op_pf_ring_w || op == op_pf_side || op == op_pf_own) return true;
  return false;
}

// The loop of a ring case (every case but the list cases): rows of
// locations, step numbers counting up by step_inc from step_inc. The
// arguments are copied once, so the routine pointers and values stay in
// registers across the calls.
template <mpcons_order O, mpcons_side_kind Kind, bool Moves, bool W, typename Rt>
[[gnu::noinline]] void mpcons_ring_loop(const mpcons_walk_args& in) {
  const mpcons_walk_args a = in;
  const mpcons_geom& g = a.g;
  const uintptr_t pair = g.side2 - g.side1;  // second side location - first
  uint32_t t = g.step_inc;
  for (uint32_t j = 0; j < g.rows; j++) {
    uintptr_t r = g.first + uintptr_t(intptr_t(j) * g.row_step);
    for (uint32_t b = 0; b < g.per_row; b++) {
      const uintptr_t s = Moves ? r + uintptr_t(g.side_delta) : g.side1;
      mpcons_ring_location<O, Kind, W, Rt>(a, r, s, s + pair, t);
      r += uintptr_t(g.step);
      t += g.step_inc;
    }
  }
}

// The walk of a ring case with the prefetch form W: the loop of the
// arguments' routine family.
template <mpcons_order O, mpcons_side_kind Kind, bool Moves, bool W>
void mpcons_ring_walk_as(const mpcons_walk_args& in) {
  mpcons_with_routines<Kind, false>(
      in, [&]<typename Rt>() { mpcons_ring_loop<O, Kind, Moves, W, Rt>(in); });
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
template <mpcons_op Op, mpcons_side_kind Kind, bool W, typename Rt>
inline void mpcons_list_op(const mpcons_walk_args& a, uintptr_t node, uint32_t t) {
  const uintptr_t token = node + 8;
  if constexpr (Op == op_wait) {
    Rt::wait(a, token, t);
  } else if constexpr (Op == op_write) {
    Rt::write(a, token, t);
  } else if constexpr (Op == op_side) {
    mpcons_side_store<Kind, Rt>(a, a.g.side1, a.g.side1, t, token);
  } else if constexpr (Op == op_pf_ring) {
    prefetch_read(reinterpret_cast<const void*>(a.area + mpcons_list_next_plain(node)));
  } else if constexpr (Op == op_pf_ring_w) {
    prefetch_write_as<W>(reinterpret_cast<const void*>(a.area + mpcons_list_next_plain(node)));
  } else {
    static_assert(Op == op_end, "not a list access");
  }
}

// The loop of a list case: from the node at the start of the list area,
// every node with a non-zero pointer, in list order; the token of a node is
// its 8 bytes at offset 8. Pointers are read through the load routine only
// (and once more with a plain load for the prefetch address).
template <mpcons_order O, mpcons_side_kind Kind, bool W, typename Rt>
[[gnu::noinline]] void mpcons_list_loop(const mpcons_walk_args& in) {
  const mpcons_walk_args a = in;
  uintptr_t node = a.area;
  if (Rt::load(a, node) == 0) return;  // no link: empty walk
  uint32_t t = 1;
  for (;;) {
    mpcons_list_op<O.op[0], Kind, W, Rt>(a, node, t);
    mpcons_list_op<O.op[1], Kind, W, Rt>(a, node, t);
    mpcons_list_op<O.op[2], Kind, W, Rt>(a, node, t);
    mpcons_list_op<O.op[3], Kind, W, Rt>(a, node, t);
    mpcons_list_op<O.op[4], Kind, W, Rt>(a, node, t);
    mpcons_list_op<O.op[5], Kind, W, Rt>(a, node, t);
    node = a.area + Rt::load(a, node);
    t++;
    if (Rt::load(a, node) == 0) break;  // the last node is not visited
  }
}

template <mpcons_order O, mpcons_side_kind Kind, bool W>
void mpcons_list_walk_as(const mpcons_walk_args& in) {
  mpcons_with_routines<Kind, true>(in,
                                   [&]<typename Rt>() { mpcons_list_loop<O, Kind, W, Rt>(in); });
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
