// What a run learns from the state file an earlier run left, and a burn-in
// that goes on after the machine went away (--resume). The long run
// (longrun.cc) calls it with its options and runs the passes from where
// the burn-in stopped; this file decides, and calls nothing of longrun.cc.
#pragma once

#include <string>

// Before the run record: reads the state file (null: none) and decides
// this run's id and boot; with resume (--resume), where the burn-in goes
// on. Refusals end the run with status 2 (kaltor_longrun_prepare says
// which).
void kaltor_resume_prepare(bool resume, double duration_s, const char* state_file);
// After the run record: what became of the run the state file named, and
// where a resumed burn-in goes on. duration_s: the duration asked.
void kaltor_resume_report(const char* state_file, double duration_s);
// The run's id (a fresh one when prepare did not run) and boot count.
const char* kaltor_resume_run_id();
int kaltor_resume_boot();

// Where a resumed burn-in goes on, in the names its state file gives.
struct kaltor_resume_point {
  bool active;            // the run goes on with the burn-in of its state file
  int pass;               // the pass it begins with
  int cases_before;       // cases of that pass begun before the point
  bool from_start;        // the pass begins from its start
  bool after_pass_end;    // ... because the pass before it had ended
  // The case that was running when the machine went away: it runs first
  // (with its retests), then the cases after it. Empty: none was running.
  std::string run_first_method, run_first_case;
  int run_first_try;      // 1, or the retest it was in (then the pass's other cases are done)
  // Otherwise the case the pass goes on with (between cases).
  std::string next_method, next_case;
  double work_s;          // seconds of work done before
  int boots;              // this run's boot count
};
const kaltor_resume_point& kaltor_resume_point_now();

// The run's id, the start of its burn-in (ISO 8601), the boot id and the
// host, as the state file keeps them.
const std::string& kaltor_resume_run_start();
const std::string& kaltor_resume_boot_id();
const std::string& kaltor_resume_host();

// For tests: as before any run.
void kaltor_resume_reset_for_test();
