// What the writers of a run's results share: the rows of the summary, the
// running case as the reporters know it, a case that ended, and each
// writer's entry points. The accounting (results.cc) owns the state
// and calls the writers with the state let go, or, for the JUnit body,
// held; every writer is async-signal-safe.
//   results.cc  case rows and their accounting, observers, the ending
//   rows.cc     what they share: the run's fields and figures, result words
//   text.cc     the case lines and the summary table
//   json.cc     the run, case and summary records of -j
//   junit.cc    the JUnit file of --junit
//   metrics.cc  the Prometheus metrics file of --metrics-file
//   state.cc    the state file of --state-file (state.h)
//   kr_text.cc  the text buffer they all write in (kr_text.h)
#pragma once

#include <cstddef>

#include "kaltor_case.h"
#include "run/records/kr_text.h"

// Report texts kept per case, for JUnit: the first text of every report
// number the case raised, and a few texts without a number.
constexpr int kNotesUnnumbered = 4;
constexpr int kNotesMax = KALTOR_CASE_REPORTS_MAX + kNotesUnnumbered;
constexpr int kNoteText = 240;
constexpr int kRowsMax = 128;  // distinct cases of a run

struct kr_note {
  int number;
  char text[kNoteText];
};

// One row of the summary: a case over every pass and try.
struct kr_row {
  const char* cls;
  const char* method;
  const char* tcase;
  int runs, passed, failed, not_run, interrupted;
  int last_pass;  // the last pass it ran in
  int cut_pass;   // a pass that stopped before it (not run there), or 0
  double duration_s;
  bool has_count;
  unsigned long long count;
  const char* count_name;
  const char* reason;  // unreached rows only (static text)
};

// The sums of the summary's rows.
struct kr_totals {
  int passed, failed, not_run, interrupted;
  double duration_s;
};

// A case that ended: its record, its start, the report numbers it raised.
struct kr_ended {
  kaltor_case_record rec;
  char start_iso[64];
  int numbers[KALTOR_CASE_REPORTS_MAX];
  int nnumbers;
  kr_note notes[kNotesMax];  // the first text of each report
  int nnotes;
};

// What the run did as a whole, for the summary: the pairs of selected CPUs
// that were neighbours in the ring of a ring case that passed, as its
// workers saw the ring (pairs_total the pairs of the selection; rings:
// whether any ring case passed), and the shares of the selected CPUs' time
// over the whole run from /proc/stat: busy (their work) and steal (the
// hypervisor running something else on them), each -1 when not read. Set
// by the ending before the writers are called.
struct kr_run_figures {
  long long pairs_adjacent;
  long long pairs_total;
  bool rings;
  int busy_percent;
  int steal_percent;
};
extern kr_run_figures kr_figures;

// The run record's fields, set before the run starts.
extern double kr_duration_s;  // the requested duration; below 0: none
extern bool kr_keep_going;
extern int kr_retest;
extern char kr_host[256];
extern char kr_run_start_iso[64];
extern double kr_run_start_wall;  // the same, in seconds since the epoch (0: not started)
// The run's id and boot count ("HOST-EPOCH-PID"; 1, then 2, 3 ... for each
// resume of a burn-in after the machine went away).
extern char kr_run_id[128];
extern int kr_boot;
// The run was interrupted (the first SIGINT of a long run): a case ended
// at the ending is interrupted, not failed. Set by
// kaltor_results_set_interrupted.
extern bool kr_interrupted;
// The inject= of this run and its fault, or null: a failure it causes is
// kaltor's self-test, never a hardware finding (the summary and the run
// and summary records say so). Set by kaltor_results_set_injected.
extern const char* kr_injected;
extern const char* kr_injected_fault;

double kr_monotonic_seconds();
// Local time as ISO 8601 with milliseconds and the UTC offset.
void kr_iso_time(double wall, char* out, size_t size);
// "passed", "failed", "not run", "interrupted" ("running" for a case that
// has not ended).
const char* kr_result_word(int result);
// A row's result: failed once any run failed, then interrupted once any
// was, passed once any passed.
const char* kr_row_result(const kr_row& r);

// The text (text.cc): the line of a case that ended, and the
// summary table with its totals. The table's rows are left out (table
// false) when a single pass passed whole: the case lines said it all.
void kr_write_case_line(const kr_ended& e);
void kr_write_summary_table(const kr_row* rows, int n, int passes, const kr_totals& totals,
                            bool table = true);

// The records of -j (json.cc); nothing without -j.
void kr_write_run_record();
void kr_write_case_start_record(const kaltor_case_record& c, const char* start_iso);
void kr_write_case_record(const kr_ended& e);
void kr_write_summary_record(const kr_row* rows, int n, int passes, const kr_totals& totals,
                             int status);

// The JUnit report (junit.cc). kr_junit_case adds one test case to
// the body (with the state held); kr_write_junit writes the whole file at
// the end of the run. Nothing without --junit.
void kr_junit_case(const char* cls, const char* method, const char* tcase, int pass, int try_no,
                   double duration, int result, const char* reason, const kr_note* notes,
                   int nnotes, const int* numbers, int nnumbers);
void kr_write_junit(const kr_row* rows, int n, int status);
void kr_junit_reset();
// The path of a report file that is made beside it and renamed over it at
// the end (--junit, --metrics-file): given, shorter than room (bytes), not
// a directory, and a file can be created there now (a missing directory,
// /proc, a read-only file system are refused before anything runs). 0, or 1
// after the report that names the option.
int kr_check_report_path(const char* option, const char* what, const char* path, size_t room);

// The report's path (--junit FILE): checked now (its directory must take a
// new file); 0, or 1 after a report of why not.
int kr_junit_set_path(const char* path);

// The metrics file (metrics.cc): the run's outcome in the Prometheus text
// format, for node_exporter's textfile collector. kr_write_metrics writes
// it at the end of the run (rows: the summary's, none for a run whose
// cases another process reports), into a new file beside the path renamed
// over it, with the ending signals held off from its creation to the
// rename; nothing without --metrics-file. status: the exit status of the
// run so far (a report file not written raises it).
void kr_write_metrics(const kr_row* rows, int n, int passes, int status);
// The file's path (--metrics-file FILE): checked now (its directory must
// take a new file); 0, or 1 after a report of why not.
int kr_metrics_set_path(const char* path);
// What the driver tells the metrics beyond the rows (results.h setters).
typedef int (*kr_hardware_reader)(const char** sources, long long* errors, int max);
extern kr_hardware_reader kr_metrics_hardware;
void kr_metrics_set_map(int pairs, int pairs_measured, int outliers);
void kr_metrics_add_band(const char* group, int band, double median_ns, int pairs);
void kr_metrics_reset();
// The metrics as text into out (for the writer and for tests): its length,
// or -1 when it does not fit. end_wall: the end of the run, in seconds
// since the epoch.
long kr_metrics_text(char* out, size_t size, const kr_row* rows, int n, int passes, int status,
                     double end_wall);
