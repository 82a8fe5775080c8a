// Placeholder until the method is built.
#include "kaltor.h"

// ---------------------------------------------------------------------------
// MP E-Cache mpcons test method: not built yet. Its run reports so and fails.
namespace {
int mp_ecache_mpcons_mtd_run(unsigned char, int, int) { return mp_method_not_built("MP E-Cache mpcons test method"); }
int mp_ecache_mpcons_mtd_cleanup(int) { return 0; }
}  // namespace

extern const mp_tcase mpcons_test_cases[17];
const mp_tcase mpcons_test_cases[17] = {
    {.name = "MP Cons1", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons2", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons3", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons4", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons5", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons6", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons7", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons8", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons9", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons10", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons11", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons12", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons13", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons14", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons15", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons16", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP Cons17", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
};

const mp_node mp_ecache_mpcons_mtd = {
    .name = "MP E-Cache mpcons test method",
    .run = {.method = mp_ecache_mpcons_mtd_run},
    .children = {.cases = mpcons_test_cases},
    .nchildren = 17,
    .cleanup = mp_ecache_mpcons_mtd_cleanup,
    .data = &mpcons_opt_data,
};
