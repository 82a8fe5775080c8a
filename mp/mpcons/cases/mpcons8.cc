// "MP Cons8": the "MP Cons3" ring with a moving side byte in the thread's
// private memory, at the ring location's offset: a private line that takes
// the same place in the cache as the line being handed on.
#include "zeltest.h"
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

namespace {
constexpr mpcons_side_kind kSide = mpcons_side_kind::st1b_ld1b;

void mpcons8_run(mp_thrarg* arg) {
  func_name = "cons8";
  trace_before(0);
  mpcons_ring_frame(arg, mpcons8_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

const mpcons_case mpcons8_case = {
    .name = "MP Cons8",
    .kind = mpcons_case_kind::ring,
    .run = mpcons8_run,
    .threads = {.side_lines = 0, .reserved = 0, .per_thread = 0},  // no bound from the line
    .blocks = {.min_fixed = 4, .min_per_thread = 3, .scale = 10000},
    .extra = {.bufs = 0, .lines = 0, .caches = 0},
    // a private copy of the test memory and two cache sizes
    .priv = {.bufs = 1, .lines = 0, .caches = 2},
    .access = mpcons_access_rule::per_pass,
    .side = kSide,
    .geometry = mpcons8_geometry,
    .report = mpcons_report::info2,
    .suffix = "",
    .barrier_start = 2,
    .barrier_end = 3,
    .barrier_pass = 4,
    .pass0 = false,
    .immediate = true,
    .prestart_own = true,
    .restore = mpcons_restore::none,
    .walk = {mpcons_ring_walk<order_w_s_x, kSide, true>,
             mpcons_ring_walk<order_pf_w_pfs_s_x, kSide, true>,
             mpcons_ring_walk<order_w_x_s, kSide, true>,
             mpcons_ring_walk<order_pf_w_x_pfs_s, kSide, true>},
};
