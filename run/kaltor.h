// The driver, the options, the system data and the per-CPU launch.
#pragma once

#include "mp_testmatrix.h"
#include "mp_teststruct.h"
#include "zeltest.h"

// ---------------------------------------------------------------------------
// Exit statuses of a run, as the final line shows them:
//   0        every selected method passed and every cleanup succeeded
//   1        a method failed, or a report ended the run with code 1
//   2        the command line or the sub-option string was rejected
//   3        fewer than two CPUs to test (none or one): refused before any
//            class ran (KALTOR_STATUS_FEW_CPUS)
//   4        every method passed, but the machine reported hardware errors
//            during the run: EDAC counters, machine checks, the kernel log
//            (KALTOR_STATUS_HW_ERRORS; a failed method keeps its own status)
//   124      the -t time limit passed (no other ending gives 124)
//   128 + n  ended by signal n
//   other    the low 8 bits of the code of a report after which the run
//            ends: 255 (-1), 247 (-9), 236 (-20), 200, 158 (-98)
// No report code gives 3 or 4, so the status tells a machine that could not be
// tested from one that failed.
constexpr int KALTOR_STATUS_FEW_CPUS = 3;
constexpr int KALTOR_STATUS_HW_ERRORS = 4;

// ---------------------------------------------------------------------------
// Driver (kaltor.cc).
int kaltor_main(int argc, char** argv);  // what main returns
void kaltor_init();
int kaltor_run(unsigned char** enables, int count, int coverage);
// The check of the selection before any class runs: kaltor tests several
// CPUs together, so no CPU (8018) or one CPU (8017) is refused with a
// report of code KALTOR_STATUS_FEW_CPUS. Returns that status, or 0 when at
// least two CPUs are selected.
int kaltor_check_selection();
[[noreturn]] void kaltor_cleanup(int arg);
[[noreturn]] void clean_up();

extern mp_node mp_tstmatrix;
extern mp_node mp_classes[5];
extern unsigned char* mp_test_enable[5];
extern unsigned char mp_xcall_enable[2];
extern unsigned char mp_ecache_enable[3];
extern unsigned char mp_iocache_enable[1];
extern unsigned char mp_shm_enable[1];
extern unsigned char mp_sync_enable[1];
extern unsigned char mp_tstenable;  // the tone
extern int num_class_enabled;
extern int mp_glbldata_inited;

// Options (kaltor.cc).
extern mp_glblopt_t mp_glblopt;  // the options record
extern tstdata mpcons_opt_data;     // data of the mpcons method node
extern const char* kaltor_usage_msg;
int kaltor_process_args(char* suboptions);
int kaltor_routine_usage();
void kaltor_opt_init();
int kaltor_get_cpumask(char* value);
int kaltor_get_testmethod(char* value);
int kaltor_get_testtone(char* value);
int kaltor_get_mpcons_testtone(char* value);
// Reads a decimal integer option value into *field; 1 for a missing value
// or one with anything but digits: a debug line, and a report that names
// the item (names[index], the sub-option table and the item's index).
int kaltor_get_intopt(char* value, int* field, char* const* names = nullptr, int index = -1);
// The name of class k (0 .. 4, class order) in method=: "CPUXCall" ...
const char* kaltor_class_keyword(int k);

// Methods and cases that ended without running anything although they
// passed (no geometry to size their buffers by, a memory-consistency case
// that does not fit, and the like). The method that skips marks itself (or
// its case) here with the reason; the end of the run lists them. Written only by the method-run thread, between launches.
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
// Says, at the end of the run, what did not run and why: one line each.
void kaltor_report_not_run();
// Whether method is marked as not run in this process.
bool mp_method_not_run(const char* method);

// A method that needs at least `minimum` selected CPUs and has fewer says
// so (6002, code 1, with the method's name) and returns 1; else 0. The
// driver refuses a run with fewer than two CPUs before any class runs, so
// this only fires for a method called with a selection of its own.
int mp_method_needs_cpus(const char* method, int minimum);

// Class walk shared by the five class runs and cleanups (kaltor.cc).
// first_func is the class run's func_name; count_format is the extra debug
// message with the method count, or null (E-cache class).
int mp_class_run_walk(const char* first_func, const mp_node* cls, const unsigned char* enable,
                      int count, int coverage, const char* count_format);
int mp_class_cleanup_walk(const mp_node* cls, int arg);
// A method cleanup's walk of its test cases: each case cleanup (those that
// have one) in table order with arg; the first non-zero result is reported
// (4003, the case name) and returned, and the later cleanups are skipped.
int mp_method_cleanup_cases(const mp_tcase* cases, int ncases, int arg);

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

// ---------------------------------------------------------------------------
// System data and launch (mputil.cc).
extern mp_glbldata_t mp_glbldata;
extern mp_glbldata_t* mp_glbldatap;
void kaltor_glbldata_init();
void zel_get_onlinecpus(int** list, int* count);
int kaltor_get_cpuindex(int id, const int* list, int n);
void print_debug();

// The worker record of a method run: its enable byte, count and coverage,
// no CPU yet (cpuid -1), everything else zero.
mp_thrarg mp_method_arg(unsigned char enable, int count, int coverage);
// Run n workers as bound threads, worker i on CPU list[i]; returns the
// number of workers whose status is not 0 (a worker that could not be
// created counts as failed). The workers wait at a start gate until all
// exist.
int mp_run_thr(void (*run)(mp_thrarg*), mp_thrarg* record, const int* list, int n);
// The same, calling init(record) in the launching thread once all workers
// exist, before it waits for them.
int mp_run_thr_init(void (*run)(mp_thrarg*), mp_thrarg* record, const int* list, int n,
                    void (*init)(mp_thrarg*));
// Run n workers as child processes, worker i on selection entry i mod
// num_selected; returns the number of children ended by a signal. Children
// restore the default signal dispositions, die with their parent and end
// with _exit.
int mp_run_fork(void (*run)(mp_thrarg*), mp_thrarg* record, const int* list, int n);
// Worker processes a method forks itself (the signal pairs) go into the
// table of mp_run_fork's children, so that any ending of the run kills
// them and waits for them (at most 2 s in all) before kaltor ends.
// reserve empties the table and makes room for n (false: no memory, the
// children then only die with their parent); track puts pid in slot
// (0 .. n - 1); untrack clears a slot once its child was waited for.
bool mp_fork_track_reserve(int n);
void mp_fork_track(int slot, pid_t pid);
void mp_fork_untrack(int slot);
void lock2cpu(int cpuid);
int rotate(int x);
// For the workers that stay unbound (memory consistency, munmap): restrict
// the calling thread to the selected CPUs, so that the scheduler places it
// inside the selection only.
// Returns 0, or the error number of a refused restriction (reported as
// 8105 "sched_setaffinity"); the caller counts a refusal as a failure of
// its worker, which would otherwise run outside the selection.
int mp_bind_to_selection();

// ---------------------------------------------------------------------------
// Test hooks (no command-line option reaches them).
// Puts back the option and selection state as it is before any option
// processing (enable bytes, tone, options record, selection).
void kaltor_reset_options_for_test();
// When set, the launchers call it before creating worker `slot`; a non-zero
// result is taken as the error number of a failed creation.
extern int (*mp_launch_create_hook)(int slot);
