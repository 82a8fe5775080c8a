// "MP Cons17": the random-list ring over the memory above the first line,
// with every thread storing and reading back its side byte in a private
// line. Its slot moves with the iteration and with a slot base that each
// thread draws anew whenever it reports.
#include "kaltor.h"
#include "mpcons_cases_frame.h"
#include "platform.h"

// Mode 0: wait; side; write. Prefetch: read-intent prefetch of the next node
// first. Immediate: the side store after the hand-off.
const mpcons_list_case mpcons17_case = {
    .number = 17,
    .name = "MP Cons17",
    .write_first = false,
    .walk = {mpcons_list_walk<order_w_s_x, side_1b>, mpcons_list_walk<order_pf_w_s_x, side_1b>,
             mpcons_list_walk<order_w_x_s, side_1b>, mpcons_list_walk<order_pf_w_x_s, side_1b>},
};

void mpcons17_run(mp_thrarg* arg) {
  func_name = "cons17";
  trace_before(0);
  mpcons_list_frame(arg, &mpcons17_case);
  trace_after(0);
  thr_exit(nullptr);
}
