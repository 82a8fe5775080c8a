// The driver, the options, the system data and the per-CPU launch.
#pragma once

#include "mp_testmatrix.h"
#include "mp_teststruct.h"
#include "zeltest.h"

// ---------------------------------------------------------------------------
// Driver (kaltor.cc).
int kaltor_main(int argc, char** argv);  // what main returns
void kaltor_init();
int kaltor_run(unsigned char** enables, int count, int coverage);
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
// Reads a decimal integer option value into *field; 1 (with a debug line)
// for a missing value or one with anything but digits.
int kaltor_get_intopt(char* value, int* field);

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
void lock2cpu(int cpuid);
int rotate(int x);
// For the workers that stay unbound (memory consistency, munmap): restrict
// the calling thread to the selected CPUs, so that the scheduler places it
// inside the selection only.
void mp_bind_to_selection();

// ---------------------------------------------------------------------------
// Test hooks (no command-line option reaches them).
// Puts back the option and selection state as it is before any option
// processing (enable bytes, tone, options record, selection).
void kaltor_reset_options_for_test();
// When set, the launchers call it before creating worker `slot`; a non-zero
// result is taken as the error number of a failed creation.
extern int (*mp_launch_create_hook)(int slot);
