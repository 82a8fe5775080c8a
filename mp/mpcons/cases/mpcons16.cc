// "MP Cons16": the random-list ring over the memory above the first line,
// with every thread storing and reading back its side byte in that first
// line at every node. Its slot moves with the iteration and with a slot base
// that each thread draws anew whenever it reports.
#include "zeltest.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

namespace {
// The list from bufp + linesize (the driver's extra line past the test
// memory); the side byte of iteration k in the first line, at 8 (base + k) +
// id - 1 modulo the line size.
uintptr_t mpcons16_list_area(uintptr_t bufp, uint32_t line_size) { return bufp + line_size; }

uintptr_t mpcons16_list_side(uintptr_t bufp, uintptr_t, uint32_t base, uint32_t k, int id,
                             uint32_t line_size) {
  return reinterpret_cast<uintptr_t>(
      cons_get_staddr(reinterpret_cast<void*>(bufp), base + k, uint32_t(id), 1, line_size));
}

// The side bytes of different threads stay apart when more than 8 threads
// run: a drawn slot base is rounded down to a multiple of m, the smallest
// power of two with 8 x m >= n. Two ids then differ by less than 8 x m bytes
// while their slot bases differ by a multiple of 8 x m, so no two threads
// ever get the same byte. With up to 8 threads m is 1 and the base is used
// as drawn.
uint32_t mpcons16_slot_base(uint32_t drawn, int n) {
  uint32_t m = 1;
  while (8 * m < uint32_t(n)) m *= 2;
  return drawn & ~(m - 1);
}

constexpr mpcons_side_kind kSide = mpcons_side_kind::st1b_ld1b;

void mpcons16_run(mp_thrarg* arg) {
  func_name = "cons16";
  trace_before(0);
  mpcons_list_frame(arg, mpcons16_case);
  trace_after(0);
  thr_exit(nullptr);
}
}  // namespace

// Mode 0: wait; side; write. Prefetch: read-intent prefetch of the next node
// first. Immediate: the side store after the hand-off.
const mpcons_case mpcons16_case = {
    .name = "MP Cons16",
    .kind = mpcons_case_kind::list,
    .run = mpcons16_run,
    .threads = {.side_lines = 1, .reserved = 0, .per_thread = 1},  // one side byte per thread
    .blocks = {.min_fixed = 1, .min_per_thread = 0, .scale = 10000},
    .extra = {.bufs = 0, .lines = 1, .caches = 0},  // list area from bufp + L
    .priv = {.bufs = 0, .lines = 0, .caches = 0},
    .access = mpcons_access_rule::token,
    .side = kSide,
    .list = {.area = mpcons16_list_area,
             .side = mpcons16_list_side,
             .slot_base = mpcons16_slot_base},
    .report = mpcons_report::info6,
    .write_first = false,
    .walk = {mpcons_list_walk<order_w_s_x, kSide>, mpcons_list_walk<order_pf_w_s_x, kSide>,
             mpcons_list_walk<order_w_x_s, kSide>, mpcons_list_walk<order_pf_w_x_s, kSide>},
};
