// The "MP I/O Cache Class": its method table and class walk.
#include "kaltor.h"

// Connects one unbuilt method to the shared class walk: mp_iocache_class_init fills the method
// table, the class record points at that table, and the class run and cleanup hand slot 2 of
// mp_classes to the walks in mp_testmatrix.cc.
mp_node mp_iocache_mtds[1];
unsigned char mp_iocache_enable[1];

namespace {
// The index must equal the slot mp_matrix_init gives this class; otherwise the walk would pair
// these enable bytes with another class's methods.
int mp_iocache_class_run(unsigned char* enable, int count, int coverage) {
  return mp_class_run_walk("mp_io_class_run", &mp_classes[2], enable, count, coverage, "Running IO cache class; number of \t\t\ttest methods =%d ");
}
int mp_iocache_class_cleanup(int arg) { return mp_class_cleanup_walk(&mp_classes[2], arg); }
}  // namespace

void mp_iocache_class_init() {
  mp_iocache_mtds[0] = mp_iocache_kaltor_mtd;
}

const mp_node mp_iocache_class = {
    .name = "MP I/O Cache Class",
    .run = {.cls = mp_iocache_class_run},
    .children = {.nodes = mp_iocache_mtds},
    .nchildren = 1,
    .cleanup = mp_iocache_class_cleanup,
    .data = nullptr,
};

// ---------------------------------------------------------------------------
// MP I/O Cache Test Method: not built yet. Its run reports so and fails.
namespace {
int mp_iocache_kaltor_mtd_run(unsigned char, int, int) { return mp_method_not_built("MP I/O Cache Test Method"); }
int mp_iocache_kaltor_mtd_cleanup(int) { return 0; }
}  // namespace

// A const array at namespace scope has internal linkage unless declared extern first, so this line
// lets other files link to the table.
extern const mp_tcase mp_iocache_kaltor_tcases[1];
const mp_tcase mp_iocache_kaltor_tcases[1] = {
    {.name = "MP I/O Cache Test Case", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
};

const mp_node mp_iocache_kaltor_mtd = {
    .name = "MP I/O Cache Test Method",
    .run = {.method = mp_iocache_kaltor_mtd_run},
    .children = {.cases = mp_iocache_kaltor_tcases},
    .nchildren = 1,
    .cleanup = mp_iocache_kaltor_mtd_cleanup,
    .data = nullptr,
};
