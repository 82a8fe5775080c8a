// Placeholder until the method is built.
#include "kaltor.h"

// ---------------------------------------------------------------------------
// MP Xcall munmap Method: not built yet. Its run reports so and fails.
namespace {
int mp_xcall_munmap_mtd_run(unsigned char, int, int) { return mp_method_not_built("MP Xcall munmap Method"); }
int mp_xcall_munmap_mtd_cleanup(int) { return 0; }
}  // namespace

extern const mp_tcase mp_xcall_munmap_cases[2];
const mp_tcase mp_xcall_munmap_cases[2] = {
    {.name = "MP Xcall munmap", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Xcall munmap read", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
};

const mp_node mp_xcall_munmap_mtd = {
    .name = "MP Xcall munmap Method",
    .run = {.method = mp_xcall_munmap_mtd_run},
    .children = {.cases = mp_xcall_munmap_cases},
    .nchildren = 2,
    .cleanup = mp_xcall_munmap_mtd_cleanup,
    .data = nullptr,
};
