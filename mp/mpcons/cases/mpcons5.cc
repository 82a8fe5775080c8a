// "MP Cons5": the "MP Cons3" ring with a moving side byte in the same line
// as the ring location, in the 8-byte slot after the ring slot: all side
// bytes share the line that is being handed on.
#include "zeltest.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Ring as "MP Cons3"; first side location bufp + ((8 (k + 1) + id - 1) mod
// linesize), moving one line per location with the ring. With ids up to
// linesize - 8 the side bytes are distinct and clear of the ring slot; near
// the end of the line they wrap to its first slot.
mpcons_geom mpcons5_geometry(const mpcons_geom_in& in) {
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
  g.side1 = in.bufp + (8 * (in.k + 1) + uint32_t(in.id) - 1) % in.linesize + up;
  g.side_delta = intptr_t(g.side1 - g.first);
  g.pf_ring = g.step;
  g.pf_side = g.step;
  g.ring_start = in.bufp;
  return g;
}

namespace {
constexpr mpcons_side_kind kSide = mpcons_side_kind::st1b_ld1b;

void mpcons5_run(mp_thrarg* arg) {
  func_name = "cons5";
  trace_before(0);
  mpcons_ring_frame(arg, mpcons5_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

const mpcons_case mpcons5_case = {
    .name = "MP Cons5",
    .kind = mpcons_case_kind::ring,
    .run = mpcons5_run,
    // side bytes fill the line around the 8-byte ring slot
    .threads = {.side_lines = 1, .reserved = 8, .per_thread = 1},
    .blocks = {.min_fixed = 1, .min_per_thread = 0, .scale = 10000},
    .extra = {.bufs = 0, .lines = 0, .caches = 0},
    .priv = {.bufs = 0, .lines = 0, .caches = 0},
    .access = mpcons_access_rule::per_pass,
    .side = kSide,
    .geometry = mpcons5_geometry,
    .report = mpcons_report::info2,
    .suffix = "",
    .barrier_start = 2,
    .barrier_end = 3,
    .barrier_pass = 4,
    .pass0 = false,
    .immediate = true,
    .prestart_own = true,
    .restore = mpcons_restore::line_up,
    .walk = {mpcons_ring_walk<order_w_s_x, kSide, true>,
             mpcons_ring_walk<order_pf_w_pfs_s_x, kSide, true>,
             mpcons_ring_walk<order_w_x_s, kSide, true>,
             mpcons_ring_walk<order_pf_w_x_pfs_s, kSide, true>},
};
