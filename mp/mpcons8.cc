// "MP Cons8": the "MP Cons3" ring with a moving side byte in the thread's
// private memory, at the ring location's offset: a private line that takes
// the same place in the cache as the line being handed on.
#include "kaltor.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Ring as "MP Cons3"; side location = private memory + (ring location -
// bufp). The private memory (bufsize + 2 x cachesize, congruent to bufp
// modulo the cache size) is the thread's own, so there is no thread limit.
mpcons_geom mpcons8_geometry(const mpcons_geom_in& in) {
  mpcons_geom g = {};
  const intptr_t dir = in.reverse ? -1 : 1;
  const uint32_t slot = in.k % (in.linesize / 8);
  const uintptr_t up = in.reverse ? in.bufsize - in.linesize : 0;
  g.rows = 1;
  g.per_row = in.bufsize / in.linesize;
  g.first = in.bufp + 8 * slot + up;
  g.step = dir * intptr_t(in.linesize);
  g.step_inc = 1;
  g.side_moves = true;
  g.side1 = in.priv + 8 * slot + up;
  g.side_delta = intptr_t(in.priv - in.bufp);
  g.pf_ring = g.step;
  g.pf_side = g.step;
  g.ring_start = in.bufp;
  return g;
}

const mpcons_ring_case mpcons8_case = {
    .number = 8,
    .name = "MP Cons8",
    .geometry = mpcons8_geometry,
    .side_kind = side_1b,
    .report = 2,
    .suffix = "",
    .barrier_start = 2,
    .barrier_end = 3,
    .barrier_pass = 4,
    .pass0 = false,
    .immediate = true,
    .prestart_own = true,
    .restore = restore_none,
    .walk = {mpcons_ring_walk<order_w_s_x, side_1b, true>,
             mpcons_ring_walk<order_pf_w_pfs_s_x, side_1b, true>,
             mpcons_ring_walk<order_w_x_s, side_1b, true>,
             mpcons_ring_walk<order_pf_w_x_pfs_s, side_1b, true>},
};

void mpcons8_run(mp_thrarg* arg) {
  func_name = "cons8";
  trace_before(0);
  mpcons_ring_frame(arg, &mpcons8_case);
  trace_after(0);
  thr_exit(nullptr);
}
