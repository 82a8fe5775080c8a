// "MP Cons1": the token ring over every location of the access size, from
// the start of the test memory to its end (the end to the start in reverse
// mode), so that successive hand-offs mostly stay in one cache line.
#include "zeltest.h"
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

constexpr mpcons_side_kind kSide = mpcons_side_kind::none;

void mpcons1_run(mp_thrarg* arg) {
  func_name = "mpcons1_run";
  trace_before(0);
  mpcons_ring_frame(arg, mpcons1_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

const mpcons_case mpcons1_case = {
    .name = "MP Cons1",
    .kind = mpcons_case_kind::ring,
    .run = mpcons1_run,
    .threads = {.side_lines = 0, .reserved = 0, .per_thread = 0},  // no bound from the line
    .blocks = {.min_fixed = 1, .min_per_thread = 0, .scale = 10000},
    .extra = {.bufs = 0, .lines = 0, .caches = 0},
    .priv = {.bufs = 0, .lines = 0, .caches = 0},
    .access = mpcons_access_rule::per_iteration,
    .side = kSide,
    .geometry = mpcons1_geometry,
    .report = mpcons_report::info1,
    .suffix = "",
    .barrier_start = 2,
    .barrier_end = 3,
    .barrier_pass = 4,
    .pass0 = true,
    .immediate = false,
    .prestart_own = true,
    .restore = mpcons_restore::none,
    .walk = {mpcons_ring_walk<order_w_x, kSide, false>,
             mpcons_ring_walk<cons1_pf, kSide, false>,
             mpcons_ring_walk<order_w_x, kSide, false>,
             mpcons_ring_walk<cons1_pf, kSide, false>},
};
