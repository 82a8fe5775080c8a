// "MP Cons15": the token handed along a linked list that the reporter lays
// out at random over the test memory before every iteration; every thread
// finds the next node only by reading the pointer another CPU stored.
// Thread 1 sometimes hands each node on before waiting for it.
#include "kaltor.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

namespace {
// Waiting first: wait; write (prefetch mode: read-intent prefetch of the
// next node first). Thread 1 writing first: write; wait (prefetch mode:
// write-intent prefetch of the next node first).
constexpr mpcons_order cons15_write_first = {{op_write, op_wait}};
constexpr mpcons_order cons15_write_first_pf = {{op_pf_ring_w, op_write, op_wait}};
}  // namespace

const mpcons_list_case mpcons15_case = {
    .number = 15,
    .name = "MP Cons15",
    .write_first = true,
    .walk = {mpcons_list_walk<order_w_x, side_none>, mpcons_list_walk<order_pf_w_x, side_none>,
             mpcons_list_walk<cons15_write_first, side_none>,
             mpcons_list_walk<cons15_write_first_pf, side_none>},
};

void mpcons15_run(mp_thrarg* arg) {
  func_name = "cons15";
  trace_before(0);
  mpcons_list_frame(arg, &mpcons15_case);
  trace_after(0);
  thr_exit(nullptr);
}
