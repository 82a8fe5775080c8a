// Placeholder until the method is built.
#include "kaltor.h"

// ---------------------------------------------------------------------------
// MP E-Cache kaltor method: not built yet. Its run reports so and fails.
namespace {
int mp_ecache_kaltor_mtd_run(unsigned char, int, int) { return mp_method_not_built("MP E-Cache kaltor method"); }
int mp_ecache_kaltor_mtd_cleanup(int) { return 0; }
}  // namespace

extern const mp_tcase mp_ecache_kaltor_tcases[2];
const mp_tcase mp_ecache_kaltor_tcases[2] = {
    {.name = "MP E-Cache Single Line", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP E-Cache Multiple Line", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
};

const mp_node mp_ecache_kaltor_mtd = {
    .name = "MP E-Cache kaltor method",
    .run = {.method = mp_ecache_kaltor_mtd_run},
    .children = {.cases = mp_ecache_kaltor_tcases},
    .nchildren = 2,
    .cleanup = mp_ecache_kaltor_mtd_cleanup,
    .data = nullptr,
};
