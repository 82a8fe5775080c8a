// "MP Cons11": the token ring through the memory above two cache sizes,
// with two side bytes per thread one cache size apart in the first line of
// the two blocks below it (above its end in reverse mode).
#include "zeltest.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Ring memory bufsize bytes from bufp + 2 x cachesize. Side bytes bufp +
// ((8k + id - 1) mod linesize) and one cache size above; in reverse mode both
// move up by bufsize + 2 x cachesize, past the end of the ring memory. Ids
// up to linesize keep the side bytes distinct.
mpcons_geom mpcons11_geometry(const mpcons_geom_in& in) {
  mpcons_geom g = {};
  const intptr_t dir = in.reverse ? -1 : 1;
  const uint32_t slot = in.k % (in.linesize / 8);
  g.ring_start = in.bufp + 2 * in.cachesize;
  g.rows = 1;
  g.per_row = in.bufsize / in.linesize;
  g.first = g.ring_start + 8 * slot + (in.reverse ? in.bufsize - in.linesize : 0);
  g.step = dir * intptr_t(in.linesize);
  g.step_inc = 1;
  g.pf_ring = g.step;  // the next ring location
  g.side_moves = false;
  g.side1 = in.bufp + (8 * in.k + uint32_t(in.id) - 1) % in.linesize +
            (in.reverse ? in.bufsize + 2 * in.cachesize : 0);
  g.side2 = g.side1 + in.cachesize;
  return g;
}

namespace {
constexpr mpcons_side_kind kSide = mpcons_side_kind::st2b_ld2b;

void mpcons11_run(mp_thrarg* arg) {
  func_name = "cons11";
  trace_before(0);
  mpcons_ring_frame(arg, mpcons11_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

const mpcons_case mpcons11_case = {
    .name = "MP Cons11",
    .kind = mpcons_case_kind::ring,
    .run = mpcons11_run,
    // one side byte per thread in one line
    .threads = {.side_lines = 1, .reserved = 0, .per_thread = 1},
    .blocks = {.min_fixed = 1, .min_per_thread = 0, .scale = 10000},
    // ring above the side area; reverse side area after the ring memory
    .extra = {.bufs = 0, .lines = 0, .caches = 4},
    .priv = {.bufs = 0, .lines = 0, .caches = 0},
    .access = mpcons_access_rule::per_pass,
    .side = kSide,
    .geometry = mpcons11_geometry,
    .report = mpcons_report::info4,
    .suffix = "",
    .barrier_start = 2,
    .barrier_end = 3,
    .barrier_pass = 4,
    .pass0 = false,
    .immediate = true,
    .prestart_own = true,
    .restore = mpcons_restore::none,
    .walk = {mpcons_ring_walk<order_w_s_x, kSide, false>,
             mpcons_ring_walk<order_pf_w_s_x, kSide, false>,
             mpcons_ring_walk<order_w_x_s, kSide, false>,
             mpcons_ring_walk<order_pf_w_x_s, kSide, false>},
};
