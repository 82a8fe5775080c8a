// "MP Cons2": the token ring through one 8-byte slot per cache line, the
// same line position of every cache-size block before the next position,
// so that successive hand-offs use lines competing for one place in the
// cache.
#include <algorithm>

#include "zeltest.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Line position j (at most 1000 per cache size) and block b:
// bufp + 8 x slot + j x linesize + b x cachesize; in reverse mode from the
// last line downwards. Steps count 1, 2, ... across line positions.
mpcons_geom mpcons2_geometry(const mpcons_geom_in& in) {
  mpcons_geom g = {};
  const intptr_t dir = in.reverse ? -1 : 1;
  const uint32_t slot = in.k % (in.linesize / 8);
  g.rows = std::min(in.cachesize / in.linesize, 1000u);
  g.per_row = in.bufsize / in.cachesize;
  g.first = in.bufp + 8 * slot + (in.reverse ? in.bufsize - in.linesize : 0);
  g.step = dir * intptr_t(in.cachesize);
  g.row_step = dir * intptr_t(in.linesize);
  g.step_inc = 1;
  g.pf_ring = dir * intptr_t(in.cachesize);  // the next address along the blocks
  g.ring_start = in.bufp;
  return g;
}

namespace {
// Prefetch mode: after the write, the next address along the blocks.
constexpr mpcons_order cons2_pf = {{op_wait, op_write, op_pf_ring}};

constexpr mpcons_side_kind kSide = mpcons_side_kind::none;

void mpcons2_run(mp_thrarg* arg) {
  func_name = "mpcons2_run";
  trace_before(0);
  mpcons_ring_frame(arg, mpcons2_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

const mpcons_case mpcons2_case = {
    .name = "MP Cons2",
    .kind = mpcons_case_kind::ring,
    .run = mpcons2_run,
    .threads = {.side_lines = 0, .reserved = 0, .per_thread = 0},  // no bound from the line
    .blocks = {.min_fixed = 2, .min_per_thread = 0, .scale = 10000},
    .extra = {.bufs = 0, .lines = 0, .caches = 0},
    .priv = {.bufs = 0, .lines = 0, .caches = 0},
    .access = mpcons_access_rule::per_iteration,
    .side = kSide,
    .geometry = mpcons2_geometry,
    .report = mpcons_report::info1,
    .suffix = "",
    .barrier_start = 3,
    .barrier_end = 4,
    .barrier_pass = 5,
    .pass0 = false,
    .immediate = false,
    .prestart_own = false,
    .restore = mpcons_restore::none,
    .walk = {mpcons_ring_walk<order_w_x, kSide, false>,
             mpcons_ring_walk<cons2_pf, kSide, false>,
             mpcons_ring_walk<order_w_x, kSide, false>,
             mpcons_ring_walk<cons2_pf, kSide, false>},
};
