// "MP Cons9": the "MP Cons3" ring with a fixed side byte in a private line
// that takes the same place in the cache as the start of the test memory.
#include "zeltest.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Ring as "MP Cons3"; side byte private memory + 8 x slot in both
// directions. The private memory is the thread's own: no thread limit.
mpcons_geom mpcons9_geometry(const mpcons_geom_in& in) {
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
  g.side2 = 0;
  return g;
}

namespace {
constexpr mpcons_side_kind kSide = mpcons_side_kind::st1b_ld1b;

void mpcons9_run(mp_thrarg* arg) {
  func_name = "cons9";
  trace_before(0);
  mpcons_ring_frame(arg, mpcons9_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

const mpcons_case mpcons9_case = {
    .name = "MP Cons9",
    .kind = mpcons_case_kind::ring,
    .run = mpcons9_run,
    .threads = {.side_lines = 0, .reserved = 0, .per_thread = 0},  // no bound from the line
    .blocks = {.min_fixed = 3, .min_per_thread = 0, .scale = 10000},
    .extra = {.bufs = 0, .lines = 0, .caches = 0},
    .priv = {.bufs = 0, .lines = 2, .caches = 0},  // two lines
    .access = mpcons_access_rule::per_pass,
    .side = kSide,
    .geometry = mpcons9_geometry,
    .report = mpcons_report::info3,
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
