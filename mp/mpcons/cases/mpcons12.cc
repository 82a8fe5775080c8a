// "MP Cons12": the token ring through the memory above two lines, with
// two adjacent side doublewords per thread in those lines, stored as two
// 8-byte stores that carry the ring address and read back as four words.
#include "zeltest.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Ring memory bufsize bytes from bufp + 2 x linesize. Side doublewords
// bufp + 16 (id - 1) and 8 bytes above (id 1: bufp, bufp + 8; id 4: bufp + 48,
// bufp + 56); in reverse mode both move up by bufsize + 2 x linesize, past
// the end of the ring memory. Ids up to linesize / 8 keep them in the two
// lines and apart.
mpcons_geom mpcons12_geometry(const mpcons_geom_in& in) {
  mpcons_geom g = {};
  const intptr_t dir = in.reverse ? -1 : 1;
  const uint32_t slot = in.k % (in.linesize / 8);
  g.ring_start = in.bufp + 2 * in.linesize;
  g.rows = 1;
  g.per_row = in.bufsize / in.linesize;
  g.first = g.ring_start + 8 * slot + (in.reverse ? in.bufsize - in.linesize : 0);
  g.step = dir * intptr_t(in.linesize);
  g.step_inc = 1;
  g.pf_ring = g.step;  // the next ring location
  g.side_moves = false;
  g.side1 = in.bufp + 16 * (uint32_t(in.id) - 1) + (in.reverse ? in.bufsize + 2 * in.linesize : 0);
  g.side2 = g.side1 + 8;
  return g;
}

namespace {
constexpr mpcons_side_kind kSide = mpcons_side_kind::st2d_ld4w;

void mpcons12_run(mp_thrarg* arg) {
  func_name = "cons12";
  trace_before(0);
  mpcons_ring_frame(arg, mpcons12_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

const mpcons_case mpcons12_case = {
    .name = "MP Cons12",
    .kind = mpcons_case_kind::ring,
    .run = mpcons12_run,
    // 16 bytes per thread in the two lines below the ring
    .threads = {.side_lines = 2, .reserved = 0, .per_thread = 16},
    .blocks = {.min_fixed = 3, .min_per_thread = 0, .scale = 100},
    // ring above the side area; reverse side area after the ring memory
    .extra = {.bufs = 0, .lines = 0, .caches = 4},
    .priv = {.bufs = 0, .lines = 0, .caches = 0},
    .access = mpcons_access_rule::per_pass,
    .side = kSide,
    .geometry = mpcons12_geometry,
    .report = mpcons_report::info4,
    .suffix = " (8)",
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
