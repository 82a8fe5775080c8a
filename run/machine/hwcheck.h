// What the hardware reported during the run. The machine's own error
// sources are read once before the methods run and once after: the EDAC
// counters of the memory controllers, the machine-check and thermal lines
// of /proc/interrupts, and the kernel log from the start of the run on.
// Anything new is reported with its source, counter or line and count;
// errors fail the run with KALTOR_STATUS_HW_ERRORS when the methods passed
// (a failed method keeps its status, and the findings are still reported).
// A source that cannot be read is said once and left out: its absence is
// neither an error nor a pass.
//
// The machine-check lines of /proc/interrupts are also read when each test
// case begins and ends (a case observer, between launches), so that a rise
// is tied to the case that ran (8272).
//
// Nothing here runs while workers run: no thread, no polling.
#pragma once

#include <string>

// Registers --allow-corrected-errors (before test_init).
void kaltor_hwcheck_init();
// The reading at the start (after the options, before any class runs), with
// the notice of what is not checked. Also registers the exit hook that
// reports the findings when the run ends another way (a worker ending the
// process, the time limit); not from a signal handler. Adds the case
// observer.
void kaltor_hwcheck_begin();
// The reading at the end and its reports, once. status is the run's status
// so far (0: the methods passed). Returns the status to end with: status
// when it is not 0, KALTOR_STATUS_HW_ERRORS when the hardware reported
// errors that fail the run, else 0. Later calls return the same.
int kaltor_hwcheck_end(int status);
// The reading at the end of pass `pass` of a --duration run (between
// passes): the findings since the last reading, their reports, and 8273
// with the pass; the next reading counts from here. Returns how many
// findings fail the run (the verdict is still kaltor_hwcheck_end's).
long kaltor_hwcheck_pass_end(int pass);
// What kaltor_hwcheck_end decided for a passing run (0 before it ran):
// the status the cleanups end with.
int kaltor_hwcheck_status();
// The error sources that could be read at the start ("edac", "mce",
// "kmsg", at most max) with the errors each reported so far (every
// reading: the passes' and the end's; thermal events left out), into
// sources[] and errors[]; returns how many. Reads plain words only, so the
// ending may call it from a signal handler.
int kaltor_hwcheck_errors_by_source(const char** sources, long long* errors, int max);

// Corrected errors are reported and do not fail the run.
extern bool kaltor_hw_allow_corrected;

// What a kernel log line reports, or null when it is none of the kinds
// kaltor looks for ("uncorrected error", "corrected error", "machine check",
// "lockup or stall", "hung task", "thermal event"). *fails: whether that
// kind fails the run (corrected errors: unless allowed).
const char* kaltor_hw_kmsg_kind(const std::string& text, bool* fails, bool* corrected);

// For tests: forget the readings and the decision.
void kaltor_hwcheck_reset_for_test();
