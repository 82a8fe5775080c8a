// The data every method shares and the launchers that start one worker per
// selected CPU: the system data (page size, online and selected CPUs with
// their ordinals, the cache record), the options record, and bound threads
// or child processes started all at once (mputil.cc).
#pragma once

#include <sys/types.h>

#include "mp_teststruct.h"

// ---------------------------------------------------------------------------
// System data.
extern mp_glbldata_t mp_glbldata;
extern mp_glbldata_t* mp_glbldatap;
void kaltor_glbldata_init();
void zel_get_onlinecpus(int** list, int* count);
int kaltor_get_cpuindex(int id, const int* list, int n);
// The matrix, the CPUs and the cache record as debug text.
void print_debug();

// n CPU ids as a compact list in their order: runs of consecutive ascending
// ids joined ("0-63,128-191", "3,2" for a selection that starts at 3).
// Cut with "..." when it does not fit size bytes. Returns out.
const char* kaltor_cpu_list_text(const int* ids, int n, char* out, int size);

// The options record, filled by the option processor before any class runs
// and read-only after, and the options part of the memory-consistency run
// record (the data of the memory-consistency method's node).
extern mp_glblopt_t mp_glblopt;
extern tstdata mpcons_opt_data;

// ---------------------------------------------------------------------------
// Launch.

// The worker record of a method run: its enable byte, count and coverage,
// no CPU yet (cpuid -1), everything else zero.
mp_thrarg mp_method_arg(unsigned char enable, int count, int coverage);
// Run n workers as bound threads, worker i on CPU list[i]; returns the
// number of workers whose status is not 0 (a worker that could not be
// created counts as failed). The workers wait at a start gate until all
// exist.
int mp_run_thr(void (*run)(mp_thrarg*), mp_thrarg* record, const int* list, int n);
// The same, calling init(record) in the launching thread once all workers
// exist, before it waits for them.
int mp_run_thr_init(void (*run)(mp_thrarg*), mp_thrarg* record, const int* list, int n,
                    void (*init)(mp_thrarg*));
// Run n workers as child processes, worker i on selection entry i mod
// num_selected; returns the number of children ended by a signal. Children
// restore the default signal dispositions, die with their parent and end
// with _exit.
int mp_run_fork(void (*run)(mp_thrarg*), mp_thrarg* record, const int* list, int n);
// Worker processes a method forks itself (the signal pairs) go into the
// table of mp_run_fork's children, so that any ending of the run kills
// them and waits for them (at most 2 s in all) before kaltor ends.
// reserve empties the table and makes room for n (false: no memory, the
// children then only die with their parent); track puts pid in slot
// (0 .. n - 1); untrack clears a slot once its child was waited for.
bool mp_fork_track_reserve(int n);
void mp_fork_track(int slot, pid_t pid);
void mp_fork_untrack(int slot);
void lock2cpu(int cpuid);
int rotate(int x);
// For the workers that stay unbound (memory consistency, munmap): restrict
// the calling thread to the selected CPUs, so that the scheduler places it
// inside the selection only.
// Returns 0, or the error number of a refused restriction (reported as
// 8105 "sched_setaffinity"); the caller counts a refusal as a failure of
// its worker, which would otherwise run outside the selection.
int mp_bind_to_selection();

// Test hook (no command-line option reaches it): when set, the launchers
// call it before creating worker `slot`; a non-zero result is taken as the
// error number of a failed creation.
extern int (*mp_launch_create_hook)(int slot);
