// The driver and the option processor: the entry point, the run of the
// matrix and its cleanup, and the sub-option string (kaltor.cc,
// kaltor_options.cc). The matrix, the system data and the launchers are
// the layer below (mp_testmatrix.h, mputil.h).
#pragma once

#include "mp_testmatrix.h"
#include "mp_teststruct.h"
#include "mputil.h"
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
//   5        every method passed, but a report file that was asked for
//            (--junit, --state-file) could not be written
//            (KALTOR_STATUS_REPORT_FILE; a failed run keeps its own status)
// No report code gives 3, 4 or 5, so the status tells a machine that could
// not be tested from one that failed.
constexpr int KALTOR_STATUS_FEW_CPUS = 3;
constexpr int KALTOR_STATUS_HW_ERRORS = 4;
constexpr int KALTOR_STATUS_REPORT_FILE = 5;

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

extern mp_node mp_tstmatrix;  // the test node: the five classes of mp_classes
extern unsigned char mp_tstenable;  // the tone
extern int num_class_enabled;
extern int mp_glbldata_inited;

// Options (kaltor_options.cc).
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

// Says, at the end of the run, what did not run and why: one line each.
void kaltor_report_not_run();

// ---------------------------------------------------------------------------
// Test hook (no command-line option reaches it).
// Puts back the option and selection state as it is before any option
// processing (enable bytes, tone, options record, selection).
void kaltor_reset_options_for_test();
