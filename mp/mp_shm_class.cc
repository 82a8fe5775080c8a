// The "MP SHared Memory Test Class": its method table and class walk.
#include "kaltor.h"

// Supplies the class for slot 3 of mp_classes, whose one method gets its result from
// mp_method_not_built and does not go through its case table.
mp_node mp_shm_mtds[1];
unsigned char mp_shm_enable[1];

namespace {
int mp_shm_class_run(unsigned char* enable, int count, int coverage) {
  return mp_class_run_walk("mp_shm_class_run", &mp_classes[3], enable, count, coverage, "Running Shm cache class; number of \t\t\ttest methods =%d");
}
int mp_shm_class_cleanup(int arg) { return mp_class_cleanup_walk(&mp_classes[3], arg); }
}  // namespace

void mp_shm_class_init() {
  // Copies the whole record. Until then the slot is all zero, so a walk with the enable byte set
  // would call a null run pointer.
  mp_shm_mtds[0] = mp_shm_kaltor_mtd;
}

// children holds the address of the table, not its contents, so a copy of this record in
// mp_classes sees the method whether it is made before or after mp_shm_class_init.
const mp_node mp_shm_class = {
    .name = "MP SHared Memory Test Class",
    .run = {.cls = mp_shm_class_run},
    .children = {.nodes = mp_shm_mtds},
    .nchildren = 1,
    .cleanup = mp_shm_class_cleanup,
    .data = nullptr,
};

// ---------------------------------------------------------------------------
// MP Shared Memory Test Method: not built yet. Its run reports so and fails.
namespace {
int mp_shm_kaltor_mtd_run(unsigned char, int, int) { return mp_method_not_built("MP Shared Memory Test Method"); }
int mp_shm_kaltor_mtd_cleanup(int) { return 0; }
}  // namespace

extern const mp_tcase mp_shm_kaltor_tcases[1];
const mp_tcase mp_shm_kaltor_tcases[1] = {
    {.name = "MP Shared Memory Test Case", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
};

const mp_node mp_shm_kaltor_mtd = {
    .name = "MP Shared Memory Test Method",
    .run = {.method = mp_shm_kaltor_mtd_run},
    .children = {.cases = mp_shm_kaltor_tcases},
    .nchildren = 1,
    .cleanup = mp_shm_kaltor_mtd_cleanup,
    .data = nullptr,
};
