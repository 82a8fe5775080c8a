// Long runs: the passes of a --duration run, --keep-going, the retest of a
// failed case in a child process (--retest, retest.h), the state file that
// tells after a reset what was running (--state-file, run/records/state.h),
// the check of busy CPUs before the first pass, progress (progress.h), and
// what the time-limit report says about the run. Without these options a
// run is one pass, as it always was. The driver hands the long run the
// function that runs one pass; the long run never calls the driver.
#pragma once

#include "kaltor_case.h"

struct kaltor_longrun_options {
  double duration_s;       // --duration; 0: one pass
  bool keep_going;         // --keep-going: later passes run after a failed one
  int retest;              // --retest N: reruns of a failed case
  const char* state_file;  // --state-file, or null
  double case_time_s;      // --case-time; below 0: not given (10 s with --duration, else 0)
  bool resume;             // --resume: go on with the burn-in of the state file
};
// The default case time of a --duration run.
constexpr double KALTOR_DEFAULT_CASE_TIME = 10.0;
// The case time the run uses: --case-time, else the default of its kind.
double kaltor_case_time_of_run();
extern kaltor_longrun_options kaltor_longrun_opts;

// Registers the long options; kaltor_main calls it before test_init.
void kaltor_longrun_init();

// What the driver hands the long run: the run of one pass of the matrix
// (every selected class in order; 0 when it passed), and what one pass of
// this selection is expected to take (seconds, its test cases in *cases;
// negative when not known), for the time limit's report. expected may be
// null.
struct kaltor_pass_runner {
  int (*run)(unsigned char** enables, int count, int coverage);
  double (*expected)(int* cases);
};

// Before the run record, once the options and the selection are known:
// the state file of --state-file, read back. A run it names that never
// ended either ended with the machine (another boot), was killed in this
// boot, or still runs; with --resume the burn-in it describes goes on in
// this run (the same run id, the next boot count, its work, passes and
// ring orders, the case that was running first). Refusals end the run
// here with status 2: --resume without --duration and --state-file, a
// state file of another host, one a live kaltor still writes, and with
// --resume one that cannot be read or is of another selection.
void kaltor_longrun_prepare();
// The run's id ("HOST-EPOCH-PID"; a resumed burn-in keeps its own) and its
// boot count (1; 2, 3 ... for each resume after the machine went away),
// for the records.
const char* kaltor_longrun_run_id();
int kaltor_longrun_boot();
// After the run record, before anything runs: what became of the run the
// state file named (a previous run that ended with the machine: its error,
// its previous_run record, and status 6 unless the run ends worse; one
// killed in this boot: a notice), and where a resumed burn-in goes on.
void kaltor_longrun_report_previous();

// The passes of the run: runner.run once, or again and again for
// --duration. Returns 0 when every pass passed, else the result of the
// first pass that failed. The passes stop at the first failed pass unless
// --keep-going, and after an interrupt (the first SIGINT of a --duration
// run) once the running case is over. A resumed burn-in begins with its
// pass where it stopped, and stops once the work of all its boots has
// reached --duration.
int kaltor_longrun_run(const kaltor_pass_runner& runner, unsigned char** enables, int count,
                       int coverage);

// After the last pass and the list of what did not run: the state file
// says how the run ended; an interrupted run ends here (status 130).
void kaltor_longrun_finish(int r);

// Whether the run is to stop before its next method (an interrupt came).
bool kaltor_longrun_stop_requested();

// The passes begun so far, and whether the run was interrupted.
int kaltor_longrun_passes();
bool kaltor_longrun_interrupted();

// The report the time limit adds (also called by the tests).
void kaltor_longrun_time_limit_detail();

// For tests: the options and the state of a run as before any option.
void kaltor_longrun_reset_for_test();
