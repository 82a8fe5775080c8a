// Placeholder until the method is built.
#include "kaltor.h"

// ---------------------------------------------------------------------------
// MP Xcall Inter-LWP Signal Method: not built yet. Its run reports so and fails.
namespace {
int mp_xcall_sig_mtd_run(unsigned char, int, int) { return mp_method_not_built("MP Xcall Inter-LWP Signal Method"); }
int mp_xcall_sig_mtd_cleanup(int) { return 0; }
}  // namespace

extern const mp_tcase mp_xcall_sig_cases[1];
const mp_tcase mp_xcall_sig_cases[1] = {
    {.name = "MP Xcall Inter-LWP Signal", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
};

const mp_node mp_xcall_sig_mtd = {
    .name = "MP Xcall Inter-LWP Signal Method",
    .run = {.method = mp_xcall_sig_mtd_run},
    .children = {.cases = mp_xcall_sig_cases},
    .nchildren = 1,
    .cleanup = mp_xcall_sig_mtd_cleanup,
    .data = nullptr,
};
