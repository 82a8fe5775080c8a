// What a run tells about its test cases: a line per case when it ends, the
// summary table before the final line, the structured records of -j (run,
// case, summary) and the JUnit report of --junit.
//
// The reporters follow the case record (kaltor_case.h) as an observer and
// the error messages through the harness's report hook. The summary and the
// JUnit report are made by an exit hook, so that every ending has them: the
// end of the run, a failure, test_exit from a worker thread (the running
// case is then ended as failed first), the time limit, and SIGINT/SIGTERM.
// Everything an ending writes is built without stdio or allocation and
// with a lock that is only tried in a signal handler, so that it is safe
// there too; a signal that finds the reporters' lock held gives no summary.
#pragma once

#include <cstdint>
#include <string>

#include "kaltor_case.h"

// Registers the reporters and the --junit and --metrics-file options
// (forgetting the paths of an earlier run of this process: the self-test's
// runs). kaltor_main calls it before test_init.
void kaltor_results_init();

// The run record, once the options and the selection are known (after
// "Starting kaltor"). A seed of 0 for the random lists is fixed here (the
// time now), so that the record holds the seed the cases use.
void kaltor_results_start();

// The long-run fields of the run record: the requested duration in seconds
// (below 0: none, null in the record), whether the run goes on after a
// failure, and the number of retests of a failed case. Defaults: none,
// false, 0. Set them before kaltor_results_start.
// The run does not run the matrix after all (the self-test runs each of its
// runs in a child that reports for itself): no summary, no JUnit, no
// records of cases at its end.
void kaltor_results_withdraw();
void kaltor_results_set_run_fields(double duration_s, bool keep_going, int retest);
// The cases of the first pass of a resumed burn-in that ran in its earlier
// boot (method and case names, static texts): a summary that never reaches
// them again lists them as not run because they ran in pass `pass` before
// the machine went away.
void kaltor_results_set_ran_before(const char* const* methods, const char* const* cases, int n,
                                   int pass);
// The run's id and boot count for the run record (before
// kaltor_results_start); without it the run record gives null and 1.
void kaltor_results_set_run_id(const char* run_id, int boot);

// The summary, the summary record, the JUnit report and the metrics file,
// once. The exit hook calls it; a running case is ended as failed first. A
// run that began and was withdrawn (the map alone, the self-test) writes
// its metrics file alone.
void kaltor_results_finish();

// The run was interrupted (the long run's first SIGINT): a case that an
// ending finds running is interrupted in the JUnit report, not failed.
void kaltor_results_set_interrupted();

// The fault this run injects (inject=NAME; what goes wrong), before
// kaltor_results_start: the records carry it and the summary says it.
void kaltor_results_set_injected(const char* name, const char* fault);

// The JUnit report's path (--junit FILE): checked now (its directory must
// take a new file); 0, or 1 after a report of why not.
int kaltor_results_set_junit(const char* path);

// What the metrics file of --metrics-file says beyond the cases, told by
// the driver. The hardware errors come from reader when the ending writes
// the file (it may run in a signal handler: reader must be
// async-signal-safe): it fills sources[] (static names) and errors[] for
// each error source that could be read, at most max, and returns how many.
void kaltor_results_set_hardware_reader(int (*reader)(const char** sources, long long* errors,
                                                      int max));
// The hand-off map of the run: its pairs, those measured, its outliers, and
// then each band of each group (its name, static text; the band from 1 for
// the fastest; its median in ns; its pairs).
void kaltor_results_set_map(int pairs, int pairs_measured, int outliers);
void kaltor_results_add_map_band(const char* group, int band, double median_ns, int pairs);

// The pairs of CPUs handed on directly so far (the summary's "CPU pairs
// handed on directly") in the form the state file keeps them: with ids the
// selected CPU ids in ascending order, the pair of ids[i] and ids[j] (i > j)
// is bit i(i - 1)/2 + j, four bits a hexadecimal digit, the lowest bit of
// the first digit first. *count: the pairs set.
std::string kaltor_results_pairs_hex(const int* ids, int n, long long* count);
// Pairs handed on in earlier boots of a resumed burn-in, in that form: they
// count in this run's summary. Returns the pairs added, -1 when hex is not
// of that form for n CPUs.
int kaltor_results_add_pairs_hex(const int* ids, int n, const char* hex);

// For tests: forget every case and option, keep the registrations.
void kaltor_results_reset_for_test();
// For tests: the compact CPU list of ids the records use ("0-7,12").
const char* kaltor_results_cpu_text(const int* ids, int n, char* out, int size);
