// "MP Cons10": the "MP Cons3" ring with two private side bytes exactly one
// cache size apart, so that they compete for the same place in the cache,
// written one after the other and read back at every step.
#include "kaltor.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Ring as "MP Cons3"; side bytes private memory + 8 x slot and one cache
// size above it, in both directions. The private memory (3 x cachesize) is
// the thread's own: no thread limit.
mpcons_geom mpcons10_geometry(const mpcons_geom_in& in) {
  mpcons_geom g = {};
  const intptr_t dir = in.reverse ? -1 : 1;
  const uint32_t slot = in.k % (in.linesize / 8);
  g.ring_start = in.bufp;
  g.rows = 1;
  g.per_row = in.bufsize / in.linesize;
  g.first = g.ring_start + 8 * slot + (in.reverse ? in.bufsize - in.linesize : 0);
  g.step = dir * intptr_t(in.linesize);
  g.step_inc = 1;
  g.pf_ring = g.step;  // the next ring location
  g.side_moves = false;
  g.side1 = in.priv + 8 * slot;
  g.side2 = g.side1 + in.cachesize;
  return g;
}

const mpcons_ring_case mpcons10_case = {
    .number = 10,
    .name = "MP Cons10",
    .geometry = mpcons10_geometry,
    .side_kind = side_2b_2b,
    .report = 4,
    .suffix = "",
    .barrier_start = 2,
    .barrier_end = 3,
    .barrier_pass = 4,
    .pass0 = false,
    .immediate = true,
    .prestart_own = true,
    .restore = restore_none,
    .walk = {mpcons_ring_walk<order_w_s_x, side_2b_2b, false>,
             mpcons_ring_walk<order_pf_w_s_x, side_2b_2b, false>,
             mpcons_ring_walk<order_w_x_s, side_2b_2b, false>,
             mpcons_ring_walk<order_pf_w_x_s, side_2b_2b, false>},
};

void mpcons10_run(mp_thrarg* arg) {
  func_name = "cons10";
  trace_before(0);
  mpcons_ring_frame(arg, &mpcons10_case);
  trace_after(0);
  thr_exit(nullptr);
}
