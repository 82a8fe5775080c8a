// "MP Cons7": as "MP Cons6" with a side halfword per thread: two bytes
// stored one after the other and read back as one halfword, so a store that
// overtakes the other within the CPU shows as a wrong half.
#include "kaltor.h"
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

const mpcons_ring_case mpcons7_case = {
    .number = 7,
    .name = "MP Cons7",
    .geometry = mpcons7_geometry,
    .side_kind = side_2b_1h,
    .report = 3,
    .suffix = " (2)",
    .barrier_start = 2,
    .barrier_end = 3,
    .barrier_pass = 4,
    .pass0 = false,
    .immediate = true,
    .prestart_own = true,
    .restore = restore_none,
    .walk = {mpcons_ring_walk<order_w_s_x, side_2b_1h, false>,
             mpcons_ring_walk<order_pf_w_s_x, side_2b_1h, false>,
             mpcons_ring_walk<order_w_x_s, side_2b_1h, false>,
             mpcons_ring_walk<order_pf_w_x_s, side_2b_1h, false>},
};

void mpcons7_run(mp_thrarg* arg) {
  func_name = "cons7";
  trace_before(0);
  mpcons_ring_frame(arg, &mpcons7_case);
  trace_after(0);
  thr_exit(nullptr);
}
