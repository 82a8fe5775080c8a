// "MP Cons4": the "MP Cons2" ring with a moving side byte one cache size
// above each ring location, in the same line of the neighbouring block:
// the line the walk visits next (forward) or visited last (reverse).
#include <algorithm>

#include "zeltest.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Ring as "MP Cons2"; side location = ring location + cachesize +
// ((id + 7) mod linesize). With ids up to linesize - 8 the side bytes of the
// threads are distinct and never inside the 8-byte ring slot. In reverse
// mode the first side bytes lie above the end of the test memory (the
// driver's extra bytes).
mpcons_geom mpcons4_geometry(const mpcons_geom_in& in) {
  mpcons_geom g = {};
  const intptr_t dir = in.reverse ? -1 : 1;
  const uint32_t slot = in.k % (in.linesize / 8);
  g.rows = std::min(in.cachesize / in.linesize, 1000u);
  g.per_row = in.bufsize / in.cachesize;
  g.first = in.bufp + 8 * slot + (in.reverse ? in.bufsize - in.linesize : 0);
  g.step = dir * intptr_t(in.cachesize);
  g.row_step = dir * intptr_t(in.linesize);
  g.step_inc = 1;
  g.side_moves = true;
  g.side_delta = intptr_t(in.cachesize) + intptr_t((uint32_t(in.id) + 7) % in.linesize);
  g.side1 = g.first + uintptr_t(g.side_delta);
  g.pf_ring = g.step;  // next address: one block further
  g.pf_side = g.step;
  g.ring_start = in.bufp;
  return g;
}

namespace {
// Prefetch mode: wait; side; prefetch the next side byte; hand on; prefetch
// the next ring location. Immediate and prefetch: wait; hand on; prefetch
// the next ring location; side; prefetch the next side byte.
constexpr mpcons_order cons4_pf = {{op_wait, op_side, op_pf_side, op_write, op_pf_ring}};
constexpr mpcons_order cons4_pf_imm = {{op_wait, op_write, op_pf_ring, op_side, op_pf_side}};

constexpr mpcons_side_kind kSide = mpcons_side_kind::st1b_ld1b;

void mpcons4_run(mp_thrarg* arg) {
  func_name = "cons4";
  trace_before(0);
  mpcons_ring_frame(arg, mpcons4_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

const mpcons_case mpcons4_case = {
    .name = "MP Cons4",
    .kind = mpcons_case_kind::ring,
    .run = mpcons4_run,
    // side bytes fill the line around the 8-byte ring slot
    .threads = {.side_lines = 1, .reserved = 8, .per_thread = 1},
    .blocks = {.min_fixed = 2, .min_per_thread = 0, .scale = 10000},
    // side bytes one cache size above the last ring line (+ a line)
    .extra = {.bufs = 0, .lines = 0, .caches = 2},
    .priv = {.bufs = 0, .lines = 0, .caches = 0},
    .access = mpcons_access_rule::per_iteration,
    .side = kSide,
    .geometry = mpcons4_geometry,
    .report = mpcons_report::info2,
    .suffix = "",
    .barrier_start = 3,
    .barrier_end = 4,
    .barrier_pass = 5,
    .pass0 = false,
    .immediate = true,
    .prestart_own = true,
    .restore = mpcons_restore::along_walk,
    .walk = {mpcons_ring_walk<order_w_s_x, kSide, true>,
             mpcons_ring_walk<cons4_pf, kSide, true>,
             mpcons_ring_walk<order_w_x_s, kSide, true>,
             mpcons_ring_walk<cons4_pf_imm, kSide, true>},
};
