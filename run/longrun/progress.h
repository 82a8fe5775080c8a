// Progress of a long test case: a thread that looks at the running case
// once a second and, for a case running longer than 10 s, rewrites one
// status line on a terminal at most every 10 s, or sends a progress record
// every 30 s in the JSON output. Nothing at -q, and nothing in plain text
// that is not a terminal (a log file keeps only whole lines).
#pragma once

#include "kaltor_case.h"

enum kaltor_progress_mode : int {
  KALTOR_PROGRESS_NONE = 0,
  KALTOR_PROGRESS_TERMINAL = 1,  // a status line rewritten in place
  KALTOR_PROGRESS_RECORDS = 2,   // progress records (-j)
};

constexpr double KALTOR_PROGRESS_AFTER_S = 10.0;        // a case is long from here on
constexpr double KALTOR_PROGRESS_LINE_EVERY_S = 10.0;   // terminal
constexpr double KALTOR_PROGRESS_RECORD_EVERY_S = 30.0; // JSON records

// The mode the output level, the output form and the output's terminal
// give.
kaltor_progress_mode kaltor_progress_mode_now();

// Starts the progress thread in that mode (nothing in mode none). Returns
// 0, or the error number of a refused thread (the run goes on without
// progress).
int kaltor_progress_start();
// Stops it and takes its status line away; waits at most for the tick
// under way. Nothing when it does not run.
void kaltor_progress_stop();
bool kaltor_progress_running();

// The progress thread does its work holding this lock: a fork from the
// method-run thread takes it so that the child finds no lock (the running
// case's, the status line's) held by a thread it does not have.
void kaltor_progress_hold();
void kaltor_progress_release();

// What one tick does: the case c (null: none runs) at monotonic time now.
// Remembers in *st when it last reported on which case; returns true when
// it reported (through zel_status_line or a message).
struct kaltor_progress_state {
  double case_start;  // start of the case reported on, 0 for none
  double last;        // when it was last reported, 0 for not yet
  bool line_shown;
};
bool kaltor_progress_tick(kaltor_progress_state* st, const kaltor_case_record* c, double now,
                          kaltor_progress_mode mode);
