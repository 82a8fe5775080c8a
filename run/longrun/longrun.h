// Long runs: the passes of a --duration run, --keep-going, the retest of a
// failed case in a child process (--retest), the state file that tells
// after a reset what was running (--state-file, kaltor_state.h), the check of busy CPUs
// before the first pass, and what the time-limit report says about the
// run. Without these options a run is one pass, as it always was.
#pragma once

#include "kaltor_case.h"

struct kaltor_longrun_options {
  double duration_s;       // --duration; 0: one pass
  bool keep_going;         // --keep-going: later passes run after a failed one
  int retest;              // --retest N: reruns of a failed case
  const char* state_file;  // --state-file, or null
  double case_time_s;      // --case-time; below 0: not given (10 s with --duration, else 0)
};
// The default case time of a --duration run.
constexpr double KALTOR_DEFAULT_CASE_TIME = 10.0;
// The case time the run uses: --case-time, else the default of its kind.
double kaltor_case_time_of_run();
extern kaltor_longrun_options kaltor_longrun_opts;

// Registers the long options; kaltor_main calls it before test_init.
void kaltor_longrun_init();

// The passes of the run: kaltor_run once, or again and again for
// --duration. Returns 0 when every pass passed, else the result of the
// first pass that failed. The passes stop at the first failed pass unless
// --keep-going, and after an interrupt (the first SIGINT of a --duration
// run) once the running case is over.
int kaltor_longrun_run(unsigned char** enables, int count, int coverage);

// After the last pass and the list of what did not run: the state file
// says how the run ended; an interrupted run ends here (status 130).
void kaltor_longrun_finish(int r);

// Whether the run is to stop before its next method (an interrupt came).
bool kaltor_longrun_stop_requested();

// For the records of the run: the passes begun so far, whether the run
// was interrupted, and the try of the cases of this process (1; 2 .. N + 1
// in the child of a retest).
int kaltor_longrun_passes();
bool kaltor_longrun_interrupted();
int kaltor_longrun_try();

// The busy-CPU check: measures the n CPUs over half a second and sends the
// notice when one is more than KALTOR_BUSY_SHARE busy. Returns how many
// are. The /proc root is platform_set_cpuload_root's.
constexpr double KALTOR_BUSY_SHARE = 0.30;
int kaltor_busy_check(const int* ids, int n);

// The report the time limit adds (also called by the tests).
void kaltor_longrun_time_limit_detail();

// Retests of a failed case: runs the class of method with only that method
// enabled (its enable byte unchanged), restricted to tcase, in a child
// process, tries times; returns how many of those runs failed. The first
// failure is not counted. For the tests as for the run.
int kaltor_retest_case(const char* method, const char* tcase, int tries, unsigned char** enables,
                       int count, int coverage);

// For tests: the options and the state of a run as before any option.
void kaltor_longrun_reset_for_test();
