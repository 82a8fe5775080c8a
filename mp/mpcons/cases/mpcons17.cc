// "MP Cons17": the random-list ring over the memory above the first line,
// with every thread storing and reading back its side byte in a private
// line. Its slot moves with the iteration and with a slot base that each
// thread draws anew whenever it reports.
#include "zeltest.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

namespace {
// The list from bufp + linesize (the driver's extra line past the test
// memory); the side byte of iteration k in the thread's private lines, at
// 8 (base + k) + id - 1 modulo the line size. The lines are the thread's
// own: the slot base is used as drawn.
uintptr_t mpcons17_list_area(uintptr_t bufp, uint32_t line_size) { return bufp + line_size; }

uintptr_t mpcons17_list_side(uintptr_t, uintptr_t priv, uint32_t base, uint32_t k, int id,
                             uint32_t line_size) {
  return reinterpret_cast<uintptr_t>(
      cons_get_staddr(reinterpret_cast<void*>(priv), base + k, uint32_t(id), 1, line_size));
}

constexpr mpcons_side_kind kSide = mpcons_side_kind::st1b_ld1b;

void mpcons17_run(mp_thrarg* arg) {
  func_name = "cons17";
  trace_before(0);
  mpcons_list_frame(arg, mpcons17_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

// Mode 0: wait; side; write. Prefetch: read-intent prefetch of the next node
// first. Immediate: the side store after the hand-off.
const mpcons_case mpcons17_case = {
    .name = "MP Cons17",
    .kind = mpcons_case_kind::list,
    .run = mpcons17_run,
    .threads = {.side_lines = 0, .reserved = 0, .per_thread = 0},  // private side lines
    .blocks = {.min_fixed = 1, .min_per_thread = 0, .scale = 10000},
    .extra = {.bufs = 0, .lines = 1, .caches = 0},  // list area from bufp + L
    .priv = {.bufs = 0, .lines = 2, .caches = 0},
    .access = mpcons_access_rule::token,
    .side = kSide,
    .list = {.area = mpcons17_list_area, .side = mpcons17_list_side, .slot_base = nullptr},
    .report = mpcons_report::info6,
    .write_first = false,
    .walk = {mpcons_list_walk<order_w_s_x, kSide>, mpcons_list_walk<order_pf_w_s_x, kSide>,
             mpcons_list_walk<order_w_x_s, kSide>, mpcons_list_walk<order_pf_w_x_s, kSide>},
};
