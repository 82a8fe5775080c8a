// The "MP E-Cache Class": its method table and class walk.
#include "mp_testmatrix.h"

// Describes the E-cache class as a node whose method table is empty until mp_ecache_class_init
// copies the method nodes in, so init must come before a walk.
mp_node mp_ecache_mtds[3];
unsigned char mp_ecache_enable[3];

namespace {
int mp_ecache_class_run(unsigned char* enable, int count, int coverage) {
  // Slot 1 of mp_classes is fixed here and in the cleanup; reordering that table would make both
  // walk another class.
  return mp_class_run_walk("mp_ecache_class_run", &mp_classes[1], enable, count, coverage, nullptr);
}
int mp_ecache_class_cleanup(int arg) { return mp_class_cleanup_walk(&mp_classes[1], arg); }
}  // namespace

void mp_ecache_class_init() {
  mp_ecache_mtds[0] = mp_ecache_kaltor_mtd;
  mp_ecache_mtds[1] = mp_ecache_mpcons_mtd;
  mp_ecache_mtds[2] = mp_ecache_datapat_mtd;
}

// nchildren must match the entries init fills.
const mp_node mp_ecache_class = {
    .name = "MP E-Cache Class",
    .run = {.cls = mp_ecache_class_run},
    .children = {.nodes = mp_ecache_mtds},
    .nchildren = 3,
    .cleanup = mp_ecache_class_cleanup,
    .data = nullptr,
};
