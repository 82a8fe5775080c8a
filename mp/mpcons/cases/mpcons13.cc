// "MP Cons13": the token ring through one 8-byte slot of every second line,
// starting with the first line, with a moving side byte in the following
// line (a line the ring never uses), in the same slot, byte id - 1 of it.
#include "zeltest.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Ring bufp + 8 x slot, step 2 x linesize; side bufp + linesize + ((8k +
// id - 1) mod linesize), moving with the ring. Ids up to linesize keep the
// side bytes distinct.
mpcons_geom mpcons13_geometry(const mpcons_geom_in& in) {
  mpcons_geom g = {};
  const intptr_t dir = in.reverse ? -1 : 1;
  const uint32_t slot = in.k % (in.linesize / 8);
  const uintptr_t up = in.reverse ? in.bufsize - 2 * in.linesize : 0;
  g.rows = 1;
  g.per_row = in.bufsize / (2 * in.linesize);
  g.first = in.bufp + 8 * slot + up;
  g.step = dir * intptr_t(2 * in.linesize);
  g.step_inc = 1;
  g.side_moves = true;
  g.side1 = in.bufp + in.linesize + (8 * in.k + uint32_t(in.id) - 1) % in.linesize + up;
  g.side_delta = intptr_t(g.side1 - g.first);
  g.pf_ring = g.step;
  g.pf_side = g.step;
  g.ring_start = in.bufp;
  return g;
}

namespace {
constexpr mpcons_side_kind kSide = mpcons_side_kind::st1b_ld1b;

void mpcons13_run(mp_thrarg* arg) {
  func_name = "cons13";
  trace_before(0);
  mpcons_ring_frame(arg, mpcons13_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

const mpcons_case mpcons13_case = {
    .name = "MP Cons13",
    .kind = mpcons_case_kind::ring,
    .run = mpcons13_run,
    // one side byte per thread in one line
    .threads = {.side_lines = 1, .reserved = 0, .per_thread = 1},
    .blocks = {.min_fixed = 1, .min_per_thread = 0, .scale = 10000},
    .extra = {.bufs = 0, .lines = 0, .caches = 0},
    .priv = {.bufs = 0, .lines = 0, .caches = 0},
    .access = mpcons_access_rule::per_pass,
    .side = kSide,
    .geometry = mpcons13_geometry,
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
