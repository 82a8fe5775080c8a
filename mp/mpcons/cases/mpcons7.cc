// "MP Cons7": as "MP Cons6" with a side halfword per thread: two bytes
// stored one after the other and read back as one halfword, so a store that
// overtakes the other within the CPU shows as a wrong half.
#include "zeltest.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Ring memory bufsize bytes from bufp + linesize. Side halfword bufp +
// ((8k + 2 (id - 1)) mod linesize), fixed for the walk; in reverse mode in
// the line just after the ring memory. Ids up to linesize / 2 keep the side
// halfwords distinct. Its bytes are the side value of the step and of its
// complement (n = 2, id 1, step 1: 0x05 then 0xF9, read back as 0x05F9).
mpcons_geom mpcons7_geometry(const mpcons_geom_in& in) {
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
  g.side1 = in.bufp + (8 * in.k + 2 * (uint32_t(in.id) - 1)) % in.linesize +
            (in.reverse ? in.bufsize + in.linesize : 0);
  g.side2 = 0;
  return g;
}

namespace {
constexpr mpcons_side_kind kSide = mpcons_side_kind::st2b_ld1h;

void mpcons7_run(mp_thrarg* arg) {
  func_name = "cons7";
  trace_before(0);
  mpcons_ring_frame(arg, mpcons7_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

const mpcons_case mpcons7_case = {
    .name = "MP Cons7",
    .kind = mpcons_case_kind::ring,
    .run = mpcons7_run,
    // one side halfword per thread in one line
    .threads = {.side_lines = 1, .reserved = 0, .per_thread = 2},
    .blocks = {.min_fixed = 1, .min_per_thread = 0, .scale = 10000},
    // ring from bufp + L; reverse side line after the ring memory
    .extra = {.bufs = 0, .lines = 2, .caches = 0},
    .priv = {.bufs = 0, .lines = 0, .caches = 0},
    .access = mpcons_access_rule::per_pass,
    .side = kSide,
    .geometry = mpcons7_geometry,
    .report = mpcons_report::info3,
    .suffix = " (2)",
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
