// The test matrix: the five classes in class order with their method
// tables, the class walk that the class runs and cleanups share, the
// cleanup walk of a method's cases, and the methods marked as not run.
#include "mp_testmatrix.h"

#include <cstdio>
#include <cstring>

#include "kaltor_case.h"
#include "mputil.h"
#include "zeltest.h"

// Ties the class nodes, their enable bytes and their keywords together by one class index, and
// supplies the loops that run and clean up what hangs below a class. mp_matrix_init fills
// mp_classes, so it has to run before that table is read. The run walk obeys the enable bytes
// while the cleanup walks do not look at them, and these walks stop at the first non-zero result
// and hand it back. Separately, a table keyed by method name keeps the reasons for methods that
// did not run.
mp_node mp_classes[MP_NUM_CLASSES];
unsigned char* mp_test_enable[MP_NUM_CLASSES] = {mp_xcall_enable, mp_ecache_enable,
                                                 mp_iocache_enable, mp_shm_enable, mp_sync_enable};

const char* mp_class_keyword(int k) {
  static const char* const kKeywords[MP_NUM_CLASSES] = {
      KALTOR_CLASS_XCALL, KALTOR_CLASS_ECACHE, KALTOR_CLASS_IOCACHE, KALTOR_CLASS_SHM,
      KALTOR_CLASS_SYNC};
  return k >= 0 && k < MP_NUM_CLASSES ? kKeywords[k] : "";
}

void mp_matrix_init() {
  mp_ecache_class_init();
  mp_iocache_class_init();
  mp_sync_class_init();
  mp_shm_class_init();
  mp_xcall_class_init();

  // Struct copies whose positions must match mp_test_enable and kKeywords: index 3 is shared
  // memory in all three.
  mp_classes[0] = mp_xcall_class;
  mp_classes[1] = mp_ecache_class;
  mp_classes[2] = mp_iocache_class;
  mp_classes[3] = mp_shm_class;
  mp_classes[4] = mp_sync_class;
}

// ---------------------------------------------------------------------------
// The class walk.

int mp_class_run_walk(const char* first_func, const mp_node* cls, const unsigned char* enable,
                      int count, int coverage, const char* count_format) {
  func_name = first_func;
  trace_before(0);
  zel_message(0, ZEL_MARKER, test_name, 29, cls->name);
  if (count_format != nullptr) zel_message(0, ZEL_DEBUG, nullptr, 0, count_format, cls->nchildren);

  func_name = "MP_CLASS_RUN";
  trace_before(0);
  int r = 0;
  for (int i = 0; i < cls->nchildren; i++) {
    if (enable[i] == 0) continue;
    // A failure leaves the loop at once, so r is still 0 here and an interrupted walk returns 0.
    if (zel_sigint_requested()) break;  // an interrupted long run: no later method
    const mp_node* mtd = &cls->children.nodes[i];
    zel_printf(0, ZEL_DEBUG, nullptr, "Running Method %d of this class %s", i, mtd->name);
    // The whole enable byte is passed on, so a value of 5 reaches the method with its upper bits
    // intact.
    r = mtd->run.method(enable[i], count, coverage);
    if (r != 0) {
      zel_message(1, ZEL_ERROR, test_name, 8102, mtd->name);
      break;
    }
  }
  trace_after(0);
  zel_message(0, ZEL_MARKER, test_name, 30, cls->name);
  trace_after(0);
  return r;
}

// ---------------------------------------------------------------------------
// Methods that did not run, and methods that need two CPUs.

mp_not_run_entry mp_not_run[MP_NOT_RUN_MAX];
int mp_num_not_run = 0;

void mp_mark_not_run(const char* method, const char* reason) {
  mp_not_run_entry* e = nullptr;
  for (int i = 0; i < mp_num_not_run; i++)
    if (strcmp(mp_not_run[i].method, method) == 0) e = &mp_not_run[i];
  if (e == nullptr) {
    // With the table full a new name is dropped, but a name already listed can still get a new
    // reason.
    if (mp_num_not_run >= MP_NOT_RUN_MAX) return;
    e = &mp_not_run[mp_num_not_run++];
    // Only the pointer is kept, so the name must outlive the table; the reason is copied and cut
    // to 191 characters.
    e->method = method;
  }
  snprintf(e->reason, sizeof e->reason, "%s", reason);
}

bool mp_method_not_run(const char* method) {
  for (int i = 0; i < mp_num_not_run; i++)
    if (strcmp(mp_not_run[i].method, method) == 0) return true;
  return false;
}

int mp_method_needs_cpus(const char* method, int minimum) {
  const int n = mp_glbldatap->num_selected;
  if (n >= minimum) return 0;
  zel_message(1, ZEL_ERROR, test_name, 6002, method, minimum, n);
  return 1;
}

int mp_class_cleanup_walk(const mp_node* cls, int arg) {
  for (int i = 0; i < cls->nchildren; i++) {
    const mp_node* mtd = &cls->children.nodes[i];
    // Called without a null test, unlike a case's cleanup, so every method node needs one, and it
    // must cope with a method that was never enabled.
    int r = mtd->cleanup(arg);
    if (r != 0) {
      zel_message(0, ZEL_NOTICE, test_name, 4002, mtd->name);
      return r;
    }
  }
  return 0;
}

int mp_method_cleanup_cases(const mp_tcase* cases, int ncases, int arg) {
  for (int i = 0; i < ncases; i++) {
    if (cases[i].cleanup == nullptr) continue;
    int r = cases[i].cleanup(arg);
    if (r != 0) {
      zel_message(0, ZEL_NOTICE, test_name, 4003, cases[i].name);
      return r;
    }
  }
  return 0;
}
