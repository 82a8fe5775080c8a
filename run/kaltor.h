// The driver: the entry point, the run of the matrix and its cleanup. It
// has the sub-option string processed (kaltor_options.h) and calls the
// run layer's jobs below it: the long run (run/longrun), the records of a
// run (run/records), the map (run/map) and the machine's own reports
// (run/machine). None of them calls it back: the long run is handed the
// function that runs one pass, the self-test the function that runs one of
// its runs.
#pragma once

#include "mp_testmatrix.h"
#include "mp_teststruct.h"
#include "mputil.h"
#include "run/kaltor_options.h"
#include "run/kaltor_status.h"
#include "zeltest.h"

int kaltor_main(int argc, char** argv);  // what main returns
void kaltor_init();
// One pass of the matrix: every class in order, each with its enable byte.
int kaltor_run(unsigned char** enables, int count, int coverage);
// The check of the selection before any class runs: kaltor tests several
// CPUs together, so no CPU (8018) or one CPU (8017) is refused with a
// report of code KALTOR_STATUS_FEW_CPUS. Returns that status, or 0 when at
// least two CPUs are selected.
int kaltor_check_selection();
[[noreturn]] void kaltor_cleanup(int arg);
[[noreturn]] void clean_up();

extern mp_node mp_tstmatrix;  // the test node: the five classes of mp_classes

// Says, at the end of the run, what did not run and why: one line each.
void kaltor_report_not_run();
