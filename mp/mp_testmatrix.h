// The test matrix: the test, five classes, their methods and the methods'
// test cases, each a record with its run and cleanup operations.
#pragma once

struct mp_thrarg;
struct mp_node;
struct mp_tcase;

// The run operation of a node; which member is set depends on the level.
union mp_run_op {
  // test: (the 5 enable-byte arrays, count, coverage)
  int (*test)(unsigned char** enables, int count, int coverage);
  // class: (its enable bytes, count, coverage)
  int (*cls)(unsigned char* enable, int count, int coverage);
  // method: (its enable byte, count, coverage)
  int (*method)(unsigned char enable, int count, int coverage);
};

union mp_children {
  mp_node* nodes;         // test and classes: classes or methods
  const mp_tcase* cases;  // methods: test cases
};

// Node record for the test, the classes and the methods.
struct mp_node {
  const char* name;
  mp_run_op run;
  mp_children children;
  int nchildren;
  int (*cleanup)(int arg);  // 0 means success
  void* data;
};

// Test-case record. run is the worker body: it runs once per selected CPU,
// in a bound thread (or a child process for the munmap method), and ends its
// thread with thr_exit or returns.
struct mp_tcase {
  const char* name;
  void (*run)(mp_thrarg* arg);
  int (*cleanup)(int arg);  // or null
  void* data;               // null for every case
};

// ---------------------------------------------------------------------------
// The matrix of this test (mp_testmatrix.cc): five classes in class order
// (cross-call, E-cache, I/O cache, shared memory, synchronization), each
// with its methods, each method with its case table. The driver's test node
// holds mp_classes as its children.
constexpr int MP_NUM_CLASSES = 5;
extern mp_node mp_classes[MP_NUM_CLASSES];
// Each class's enable bytes (one per method: 0, or 1, 3, 5, 7: bit 0
// selected, bits 1 and 2 the tone), in class order.
extern unsigned char* mp_test_enable[MP_NUM_CLASSES];
extern unsigned char mp_xcall_enable[2];
extern unsigned char mp_ecache_enable[3];
extern unsigned char mp_iocache_enable[1];
extern unsigned char mp_shm_enable[1];
extern unsigned char mp_sync_enable[1];
// The name of class k (0 .. 4, class order) as method= selects it and
// as case records carry it ("CPUXCall" ...); "" for any other k.
const char* mp_class_keyword(int k);

// Builds the matrix: every class's method table, the classes in class
// order, and the enable-byte table.
void mp_matrix_init();

// Class inits, runs and cleanups (mp_*_class.cc).
void mp_xcall_class_init();
void mp_ecache_class_init();
void mp_iocache_class_init();
void mp_shm_class_init();
void mp_sync_class_init();
extern const mp_node mp_xcall_class, mp_ecache_class, mp_iocache_class, mp_shm_class,
    mp_sync_class;
extern mp_node mp_xcall_mtds[2], mp_ecache_mtds[3], mp_iocache_mtds[1], mp_shm_mtds[1],
    mp_sync_mtds[1];

// Method records (one per method file).
extern const mp_node mp_xcall_sig_mtd, mp_xcall_munmap_mtd, mp_ecache_kaltor_mtd,
    mp_ecache_mpcons_mtd, mp_ecache_datapat_mtd, mp_iocache_kaltor_mtd, mp_shm_kaltor_mtd,
    mp_sync_atomic_mtd;

// The class walk shared by the five class runs and cleanups.
// first_func is the class run's func_name; count_format is the extra debug
// message with the method count, or null (E-cache class). A method run is
// not started once the run is asked to stop (kaltor_case_stop_requested).
int mp_class_run_walk(const char* first_func, const mp_node* cls, const unsigned char* enable,
                      int count, int coverage, const char* count_format);
int mp_class_cleanup_walk(const mp_node* cls, int arg);
// A method cleanup's walk of its test cases: each case cleanup (those that
// have one) in table order with arg; the first non-zero result is reported
// (4003, the case name) and returned, and the later cleanups are skipped.
int mp_method_cleanup_cases(const mp_tcase* cases, int ncases, int arg);

// A method that needs at least `minimum` selected CPUs and has fewer says
// so (6002, code 1, with the method's name) and returns 1; else 0. The
// driver refuses a run with fewer than two CPUs before any class runs, so
// this only fires for a method called with a selection of its own.
int mp_method_needs_cpus(const char* method, int minimum);

// Methods and cases that ended without running anything although they
// passed (no geometry to size their buffers by, a memory-consistency case
// that does not fit, and the like). The method that skips marks itself (or
// its case) here with the reason; the end of the run lists them. Written
// only by the method-run thread, between launches.
struct mp_not_run_entry {
  const char* method;  // the method's name (its node's name, static)
  char reason[192];    // why it did not run
};
constexpr int MP_NOT_RUN_MAX = 64;
extern mp_not_run_entry mp_not_run[MP_NOT_RUN_MAX];
extern int mp_num_not_run;
// Marks method as not run with the reason (kept once per method; a later
// mark of the same method replaces the reason).
void mp_mark_not_run(const char* method, const char* reason);
// Whether method is marked as not run in this process.
bool mp_method_not_run(const char* method);
