// "MP Cons3": the token ring through one 8-byte slot per cache line, line
// after line, so that every hand-off uses a new line.
#include "zeltest.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// bufp + 8 x slot + j x linesize for j = 0 to bufsize / linesize - 1; in
// reverse mode from the last line downwards. The step of line j is j + 1.
mpcons_geom mpcons3_geometry(const mpcons_geom_in& in) {
  mpcons_geom g = {};
  const intptr_t dir = in.reverse ? -1 : 1;
  const uint32_t slot = in.k % (in.linesize / 8);
  g.rows = 1;
  g.per_row = in.bufsize / in.linesize;
  g.first = in.bufp + 8 * slot + (in.reverse ? in.bufsize - in.linesize : 0);
  g.step = dir * intptr_t(in.linesize);
  g.step_inc = 1;
  g.pf_ring = g.step;  // the next location
  g.ring_start = in.bufp;
  return g;
}

namespace {
constexpr mpcons_side_kind kSide = mpcons_side_kind::none;

void mpcons3_run(mp_thrarg* arg) {
  func_name = "cons3";
  trace_before(0);
  mpcons_ring_frame(arg, mpcons3_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

const mpcons_case mpcons3_case = {
    .name = "MP Cons3",
    .kind = mpcons_case_kind::ring,
    .run = mpcons3_run,
    .threads = {.side_lines = 0, .reserved = 0, .per_thread = 0},  // no bound from the line
    .blocks = {.min_fixed = 1, .min_per_thread = 0, .scale = 10000},
    .extra = {.bufs = 0, .lines = 0, .caches = 0},
    .priv = {.bufs = 0, .lines = 0, .caches = 0},
    .access = mpcons_access_rule::per_iteration,
    .side = kSide,
    .geometry = mpcons3_geometry,
    .report = mpcons_report::info1,
    .suffix = "",
    .barrier_start = 2,
    .barrier_end = 3,
    .barrier_pass = 4,
    .pass0 = false,
    .immediate = false,
    .prestart_own = false,
    .restore = mpcons_restore::none,
    // Prefetch mode: before the wait, the next location.
    .walk = {mpcons_ring_walk<order_w_x, kSide, false>,
             mpcons_ring_walk<order_pf_w_x, kSide, false>,
             mpcons_ring_walk<order_w_x, kSide, false>,
             mpcons_ring_walk<order_pf_w_x, kSide, false>},
};
