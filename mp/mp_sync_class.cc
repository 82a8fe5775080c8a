// The "MP Synchronization Primitives Test Class": its method table and class walk.
#include "kaltor.h"

// Supplies the class for slot 4 of mp_classes, with one method that lists two cases but returns
// the result of mp_method_not_built without running them.
mp_node mp_sync_mtds[1];
// Starts at zero, which makes the class walk skip the method; a non-zero byte is passed on to the
// method's run unchanged.
unsigned char mp_sync_enable[1];

namespace {
int mp_sync_class_run(unsigned char* enable, int count, int coverage) {
  return mp_class_run_walk("mp_sync_class_run", &mp_classes[4], enable, count, coverage, "Running Sync class; number of \t\t\ttest methods =%d");
}
// The cleanup walk takes no enable bytes, so the method's cleanup is called even when its run was
// skipped.
int mp_sync_class_cleanup(int arg) { return mp_class_cleanup_walk(&mp_classes[4], arg); }
}  // namespace

void mp_sync_class_init() {
  mp_sync_mtds[0] = mp_sync_atomic_mtd;
}

const mp_node mp_sync_class = {
    .name = "MP Synchronization Primitives Test Class",
    .run = {.cls = mp_sync_class_run},
    .children = {.nodes = mp_sync_mtds},
    .nchildren = 1,
    .cleanup = mp_sync_class_cleanup,
    .data = nullptr,
};

// ---------------------------------------------------------------------------
// MP Sync Primitives Method: not built yet. Its run reports so and fails.
namespace {
int mp_sync_atomic_mtd_run(unsigned char, int, int) { return mp_method_not_built("MP Sync Primitives Method"); }
int mp_sync_atomic_mtd_cleanup(int) { return 0; }
}  // namespace

extern const mp_tcase mp_sync_atomic_tcases[2];
const mp_tcase mp_sync_atomic_tcases[2] = {
    {.name = "MP ldstub test", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
    {.name = "MP swap test", .run = mp_case_not_built, .cleanup = nullptr, .data = nullptr},
};

// nchildren counts the two cases here, while in the class record it counts methods, so the class
// run's message reports 1.
const mp_node mp_sync_atomic_mtd = {
    .name = "MP Sync Primitives Method",
    .run = {.method = mp_sync_atomic_mtd_run},
    .children = {.cases = mp_sync_atomic_tcases},
    .nchildren = 2,
    .cleanup = mp_sync_atomic_mtd_cleanup,
    .data = nullptr,
};
