// Fault injections and the self-test. `-o inject=NAME` puts one software
// fault into one method for a run, by swapping at start a routine the
// method chooses (a seam: a function pointer read once before the workers
// start), never by a branch in a loop; the run must end failed with the
// report of the detector that exists to see that fault. `kaltor --selftest`
// runs every injection in turn, each in a child process, and says which
// detectors fired on this machine.
#pragma once

// One injection: the fault, the method it goes into, the routine that puts
// it in, and the report that shows its own detector caught it. Another
// detector's report is no catch: a run that shows the fault only through a
// neighbouring check (a trace check for a lock take, a time-out for a
// missed value) proves nothing about the detector the fault is for.
struct kaltor_injection {
  const char* name;           // the value of inject=
  const char* fault;          // what goes wrong
  int cls;                    // class index in the matrix (kaltor order)
  int method;                 // method index in the class
  const char* method_option;  // the method= name of the class
  const char* method_name;    // the method, as the table shows it
  // Puts the fault in; false when this build does not have it.
  bool (*swap)();
  int report;                 // the report of the fault's own detector: required
  int confirm[2];             // one of these must come too, when the list is not
                              // empty (0 ends it): the barrier time-out must also
                              // name the thread whose arrival went wrong
  const char* detector;       // what sees the fault
};

// Every injection, in the order the self-test runs them.
const kaltor_injection* kaltor_injections(int* n);
const kaltor_injection* kaltor_injection_find(const char* name);
// Whether a run that raised the reports numbers[0 .. n - 1] caught the
// injection's fault: its report, and one of its confirmations if it has any.
bool kaltor_injection_caught(const kaltor_injection* injection, const int* numbers, int n);

// The inject= sub-option: records the name (0), or reports an unknown name
// with the valid ones, or a second injection, and returns 1.
int kaltor_inject_option(const char* value);
// After the sub-options were read and before the defaults: with an
// injection, selects its method when no method was named, or checks that
// the named methods include it, then puts the fault in. 0, or 1 after a
// report (the command line is then rejected).
int kaltor_inject_select(int* classes_enabled);
// The injection of this run, or null.
const kaltor_injection* kaltor_inject_current();

// Registers --selftest; called by kaltor_main before test_init.
void kaltor_inject_init();
// After the selection was checked: when --selftest was given, runs the
// self-test and ends the process with its status (0: every injection
// caught, 1: not every one; 2 when method= or inject= was also given:
// classes_enabled, the classes the sub-options named). Each row runs
// run_main (the driver's entry, with the options as before any processing)
// in a child process of its own. Returns when it was not given.
void kaltor_selftest_if_asked(int classes_enabled, int (*run_main)(int argc, char** argv));
// Whether --selftest was given.
bool kaltor_selftest_requested();

// How long each row of the self-test may take (seconds; 0: 120 s and 8 s a
// selected CPU). A row's run that ends without its fault caught (a machine
// too busy for two CPUs to meet at the lock, a run slowed past a shortened
// limit) is run again while the row has time left, up to
// kaltor_selftest_tries runs; the run at the deadline is killed.
extern int kaltor_selftest_run_seconds;
constexpr int kaltor_selftest_tries = 3;

// For tests: no injection chosen, no self-test asked for, and the seams
// put back (of the memory-consistency method, the barrier's only).
void kaltor_inject_reset_for_test();
