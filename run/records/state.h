// The state file of --state-file: one JSON line that says, after a reset or
// a hang, where the run was and how far its burn-in had come. Written (to
// FILE.tmp, synced, renamed over FILE) when a pass begins, when a case
// begins and when it ends, and at the end of the run with how it ended.
// The record of an ending by signal or time limit is built in advance, so
// that the exit hook only writes bytes. It is read back at the start of
// the next run with that file (kaltor_state_read), as outside input: a
// file cut by a reset, or garbled, reads as no state file kaltor can use.
#pragma once

#include <string>
#include <vector>

#include "kaltor_case.h"

// What a state file says about the run that wrote it besides its case:
// who it is (id, host, boot), what it was asked (duration, selection,
// sub-options) and how far it has come.
struct kaltor_state_run {
  const char* run_id;         // "HOST-EPOCH-PID"; a resumed burn-in keeps its id
  const char* run_start_iso;  // when the burn-in began
  const char* boot_id;        // this boot's id ("" when not read)
  const char* host;
  int boot;                   // 1; 2, 3 ... for each resume after the machine went away
  double duration_s;          // --duration; 0 or below: none
  const int* selection;       // the selected CPU ids in the order given
  int nselection;
  const char* suboptions;
};

// The state file of this run at path (null: none) and the run it
// describes; registers the exit hook. The long-run driver calls it before
// the first pass.
void kaltor_state_open(const char* path, const kaltor_state_run& run);
// How far the burn-in has come: whole passes done, seconds of work (all its
// boots), and the pairs of CPUs handed on so far (covered of them, in
// kaltor_results_pairs_hex's form). The long run sets it before each write.
void kaltor_state_set_progress(int passes_done, double work_s, long long pairs_covered,
                               const std::string& pairs_hex);
// Pass `pass` begins; nothing has begun in it yet.
void kaltor_state_pass_begins(int pass);
// Case c begins, the case_in_pass-th of its pass.
void kaltor_state_case_begins(const kaltor_case_record* c, int case_in_pass);
// Case c ended (its result in c); the case that comes next in the pass, or
// all null when c was the last (or a retest). The record says "between".
void kaltor_state_case_ends(const kaltor_case_record* c, const char* next_cls,
                            const char* next_method, const char* next_case);
// The run ended (how: "passed", "failed", "interrupted"); the record names
// the last case that began (null: none). Once.
void kaltor_state_finish(const kaltor_case_record* last, const char* how);

// The state-file record of a case as one JSON line (state "running"), or,
// with how, of the end of the run (state "ended"); returns its length.
int kaltor_state_format(char* out, int size, const kaltor_case_record* c, const char* how);
// The record between cases (state "between"): c ended with its result, the
// next case (null names: the pass ends); returns its length.
int kaltor_state_format_between(char* out, int size, const kaltor_case_record* c,
                                const char* next_cls, const char* next_method,
                                const char* next_case);

// ---------------------------------------------------------------------------
// Reading a state file back.

// What a state file held. Fields the file did not have keep these values.
struct kaltor_state_saved {
  std::string run_id, state, how;  // state: "running", "between" or "ended"
  long long pid = 0;
  std::string run_start;
  int pass = 0;
  int try_no = 1;
  int case_in_pass = 0;
  bool has_case = false;  // a case is named (running: the running one; between: the one that ended)
  std::string cls, method, tcase, cpus, start, result;
  bool has_next = false;  // between: the case that comes next (none: the pass ends)
  std::string next_cls, next_method, next_case;
  long long seed = 0;
  // Written by kaltor from the boot id on; empty in older state files.
  std::string boot_id, host, written;  // written: time of the write (ISO 8601, UTC)
  int boot = 1;
  bool has_progress = false;
  int passes_done = 0;
  double work_s = 0;
  double duration_s = -1;  // below 0: none asked
  long long pairs_covered = 0;
  std::string pairs;       // kaltor_results_pairs_hex's form
  bool has_selection = false;
  std::vector<int> selection;
  std::string suboptions;
};
// The longest state file read: a record of 1024 CPUs and their pairs fits.
constexpr size_t KALTOR_STATE_MAX_BYTES = 1u << 20;
// Reads path into *out: 0; ENOENT when there is no such file; EINVAL when
// it is not a state file kaltor can read (cut, garbled, too long, a field
// of the wrong kind: *why says what); another errno when it cannot be read.
int kaltor_state_read(const char* path, kaltor_state_saved* out, std::string* why);
// The same for the text of a file.
int kaltor_state_parse(const std::string& text, kaltor_state_saved* out, std::string* why);

// ---------------------------------------------------------------------------
// The previous_run record (-j, json.cc): the run the state file named
// ended with the machine (another boot). Written right after the run record.
struct kaltor_previous_run {
  const kaltor_state_saved* saved;
  const char* boot_time;  // when this boot began (ISO 8601), or null
  const char* boot_id;    // this boot's id
  const std::vector<std::string>* evidence;  // the lines quoted from pstore and the journal
  const std::vector<std::string>* pstore;    // the names of the pstore records
};
void kaltor_state_previous_run_record(const kaltor_previous_run& p);

// For tests: no state file, nothing written yet.
void kaltor_state_reset_for_test();
