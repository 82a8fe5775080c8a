// "MP Cons6": the token ring through the memory above the first line, with
// every thread storing and reading back its own side byte in that first line
// at every step, so the side line moves between the CPUs all the time.
#include "zeltest.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Ring memory bufsize bytes from bufp + linesize, one slot per line. Side
// byte bufp + ((8k + id - 1) mod linesize), fixed for the walk; in reverse
// mode it moves up by bufsize + linesize, into the line just after the ring
// memory. Ids up to linesize keep the side bytes distinct.
mpcons_geom mpcons6_geometry(const mpcons_geom_in& in) {
  mpcons_geom g = {};
  const intptr_t dir = in.reverse ? -1 : 1;
  const uint32_t slot = in.k % (in.linesize / 8);
  g.ring_start = in.bufp + in.linesize;
  g.rows = 1;
  g.per_row = in.bufsize / in.linesize;
  g.first = g.ring_start + 8 * slot + (in.reverse ? in.bufsize - in.linesize : 0);
  g.step = dir * intptr_t(in.linesize);
  g.step_inc = 1;
  g.pf_ring = g.step;  // the next ring location
  g.side_moves = false;
  g.side1 = in.bufp + (8 * in.k + uint32_t(in.id) - 1) % in.linesize +
            (in.reverse ? in.bufsize + in.linesize : 0);
  g.side2 = 0;
  return g;
}

namespace {
constexpr mpcons_side_kind kSide = mpcons_side_kind::st1b_ld1b;

void mpcons6_run(mp_thrarg* arg) {
  func_name = "cons6";
  trace_before(0);
  mpcons_ring_frame(arg, mpcons6_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

const mpcons_case mpcons6_case = {
    .name = "MP Cons6",
    .kind = mpcons_case_kind::ring,
    .run = mpcons6_run,
    // one side byte per thread in one line
    .threads = {.side_lines = 1, .reserved = 0, .per_thread = 1},
    .blocks = {.min_fixed = 1, .min_per_thread = 0, .scale = 10000},
    // ring from bufp + L; reverse side line after the ring memory
    .extra = {.bufs = 0, .lines = 2, .caches = 0},
    .priv = {.bufs = 0, .lines = 0, .caches = 0},
    .access = mpcons_access_rule::per_pass,
    .side = kSide,
    .geometry = mpcons6_geometry,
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
             // immediate and prefetch: no prefetch inside the walk
             mpcons_ring_walk<order_w_x_s, kSide, false>},
};
