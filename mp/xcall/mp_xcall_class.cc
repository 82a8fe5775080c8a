// The "MP CPU Crosscalls Test Class": its method table and class walk.
#include "mp_testmatrix.h"

// Presents two crosscall methods as one class node whose run and cleanup delegate to the shared
// class walks; the method table stays zeroed until the init function copies the nodes in.
mp_node mp_xcall_mtds[2];
unsigned char mp_xcall_enable[2];

namespace {
int mp_xcall_class_run(unsigned char* enable, int count, int coverage) {
  // The walk gets slot 0 of mp_classes, not mp_xcall_class itself, so this class must sit first
  // there.
  return mp_class_run_walk("mp_xcall_class_run", &mp_classes[0], enable, count, coverage, "Running Xcall class; number of \t\t\ttest methods =%d");
}
int mp_xcall_class_cleanup(int arg) { return mp_class_cleanup_walk(&mp_classes[0], arg); }
}  // namespace

void mp_xcall_class_init() {
  mp_xcall_mtds[0] = mp_xcall_sig_mtd;
  mp_xcall_mtds[1] = mp_xcall_munmap_mtd;
}

const mp_node mp_xcall_class = {
    .name = "MP CPU Crosscalls Test Class",
    .run = {.cls = mp_xcall_class_run},
    .children = {.nodes = mp_xcall_mtds},
    .nchildren = 2,
    .cleanup = mp_xcall_class_cleanup,
    .data = nullptr,
};
