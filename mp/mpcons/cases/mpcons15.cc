// "MP Cons15": the token handed along a linked list that the reporter lays
// out at random over the test memory before every iteration; every thread
// finds the next node only by reading the pointer another CPU stored.
// Thread 1 sometimes hands each node on before waiting for it.
#include "zeltest.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

namespace {
// The list over the whole test memory; no side store.
uintptr_t mpcons15_list_area(uintptr_t bufp, uint32_t) { return bufp; }

// Waiting first: wait; write (prefetch mode: read-intent prefetch of the
// next node first). Thread 1 writing first: write; wait (prefetch mode:
// write-intent prefetch of the next node first).
constexpr mpcons_order cons15_write_first = {{op_write, op_wait}};
constexpr mpcons_order cons15_write_first_pf = {{op_pf_ring_w, op_write, op_wait}};

constexpr mpcons_side_kind kSide = mpcons_side_kind::none;

void mpcons15_run(mp_thrarg* arg) {
  func_name = "cons15";
  trace_before(0);
  mpcons_list_frame(arg, mpcons15_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

const mpcons_case mpcons15_case = {
    .name = "MP Cons15",
    .kind = mpcons_case_kind::list,
    .run = mpcons15_run,
    .threads = {.side_lines = 0, .reserved = 0, .per_thread = 0},  // no bound from the line
    .blocks = {.min_fixed = 1, .min_per_thread = 0, .scale = 10000},
    .extra = {.bufs = 0, .lines = 0, .caches = 0},
    .priv = {.bufs = 0, .lines = 0, .caches = 0},
    .access = mpcons_access_rule::token,
    .side = kSide,
    .list = {.area = mpcons15_list_area, .side = nullptr, .slot_base = nullptr},
    .report = mpcons_report::info5,
    .write_first = true,
    .walk = {mpcons_list_walk<order_w_x, kSide>, mpcons_list_walk<order_pf_w_x, kSide>,
             mpcons_list_walk<cons15_write_first, kSide>,
             mpcons_list_walk<cons15_write_first_pf, kSide>},
};
