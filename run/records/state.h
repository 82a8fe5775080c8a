// The state file of --state-file: one JSON line that says, after a reset or
// a hang, where the run was. Written (to FILE.tmp, synced, renamed over
// FILE) when a pass begins, when a case begins and when it ends, and at
// the end of the run with how it ended. The record of an ending by signal or time limit is
// built in advance, so that the exit hook only writes bytes.
#pragma once

#include "kaltor_case.h"

// The state file of this run at path (null: none), the run's id and start
// (ISO 8601); registers the exit hook. The long-run driver calls it before
// the first pass.
void kaltor_state_open(const char* path, const char* run_id, const char* run_start_iso);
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

// For tests: no state file, nothing written yet.
void kaltor_state_reset_for_test();
