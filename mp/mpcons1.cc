// "MP Cons1": the token ring over every location of the access size, from
// the start of the test memory to its end (the end to the start in reverse
// mode), so that successive hand-offs mostly stay in one cache line.
#include "kaltor.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Locations bufp + k x size while (k + 1) x size <= bufsize; the step of
// location k is (k + 1) x size, the bytes walked so far.
mpcons_geom mpcons1_geometry(const mpcons_geom_in& in) {
  mpcons_geom g = {};
  const intptr_t dir = in.reverse ? -1 : 1;
  g.rows = 1;
  g.per_row = in.size <= in.bufsize ? in.bufsize / in.size : 0;
  g.first = in.reverse ? in.bufp + in.bufsize - in.size : in.bufp;
  g.step = dir * intptr_t(in.size);
  g.step_inc = in.size;
  g.pf_ring = dir * intptr_t(in.linesize);  // one line further in the walking direction
  g.ring_start = in.bufp;
  return g;
}

namespace {
// Prefetch mode: before the wait, the address one line further and the own
// progress word.
constexpr mpcons_order cons1_pf = {{op_pf_ring, op_pf_own, op_wait, op_write}};
}  // namespace

const mpcons_ring_case mpcons1_case = {
    .number = 1,
    .name = "MP Cons1",
    .geometry = mpcons1_geometry,
    .side_kind = side_none,
    .report = 1,
    .suffix = "",
    .barrier_start = 2,
    .barrier_end = 3,
    .barrier_pass = 4,
    .pass0 = true,
    .immediate = false,
    .prestart_own = true,
    .restore = restore_none,
    .walk = {mpcons_ring_walk<order_w_x, side_none, false>,
             mpcons_ring_walk<cons1_pf, side_none, false>,
             mpcons_ring_walk<order_w_x, side_none, false>,
             mpcons_ring_walk<cons1_pf, side_none, false>},
};

void mpcons1_run(mp_thrarg* arg) {
  func_name = "mpcons1_run";
  trace_before(0);
  mpcons_ring_frame(arg, &mpcons1_case);
  trace_after(0);
  thr_exit(nullptr);
}
