// "MP Cons16": the random-list ring over the memory above the first line,
// with every thread storing and reading back its side byte in that first
// line at every node. Its slot moves with the iteration and with a slot base
// that each thread draws anew whenever it reports.
#include "kaltor.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Mode 0: wait; side; write. Prefetch: read-intent prefetch of the next node
// first. Immediate: the side store after the hand-off.
const mpcons_list_case mpcons16_case = {
    .number = 16,
    .name = "MP Cons16",
    .write_first = false,
    .walk = {mpcons_list_walk<order_w_s_x, side_1b>, mpcons_list_walk<order_pf_w_s_x, side_1b>,
             mpcons_list_walk<order_w_x_s, side_1b>, mpcons_list_walk<order_pf_w_x_s, side_1b>},
};

void mpcons16_run(mp_thrarg* arg) {
  func_name = "cons16";
  trace_before(0);
  mpcons_list_frame(arg, &mpcons16_case);
  trace_after(0);
  thr_exit(nullptr);
}
