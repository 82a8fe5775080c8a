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
// Inside the init routine of mp_run_thr_init: whether a worker of the
// launch could not be created, so that none runs the test body.
bool mp_launch_aborted();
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

// ---------------------------------------------------------------------------
// Ring order of a pass.
//
// Every ring of the methods goes round the selected CPUs in ordinal order,
// so in one order only the n pairs of neighbours ever hand a line to each
// other directly. The passes of a long run take their orders from Walecki's
// decomposition of the complete graph on the n selected CPUs into
// Hamiltonian cycles: (n - 1) / 2 edge-disjoint cycles for n odd; for n
// even, n / 2 cycles (each a Hamiltonian path of the decomposition of K_n
// into paths, closed) that between them hold every pair. Cycle 1 is the
// ordinal order itself, so pass 1 is the run it always was; pass p takes
// cycle ((p - 1) mod cycles) + 1, and after the last cycle the orders
// start again.

// Cycles of the decomposition for n CPUs: n / 2, at least 1.
int mp_ring_cycles(int n);
// Cycle c (from 1; taken modulo the cycle count) for n CPUs: order[k] is the
// selection index (pass-1 ordinal) of the CPU at place k of the ring.
void mp_ring_order(int n, int c, int* order);
// Puts pass's order into the system data: selected_ids in ring order and
// cpu_ord from it (the ordinal of a CPU in pass p is its place in cycle p).
// The given selection is kept aside at the first call after the selection
// was made (or changed) and is what every pass is computed from. Only the
// driver calls it, between methods, while no worker exists. Returns the
// cycle put in (1 for pass 1).
int mp_ring_set_pass(int pass);
// The cycle in the system data now (1 while the given order is in place).
int mp_ring_cycle();
// The selection as it was given (pass 1 order), num_selected entries.
const int* mp_ring_given_ids();
// The given order back, and the given selection forgotten (for tests and
// the end of a run).
void mp_ring_reset();

// ---------------------------------------------------------------------------
// Case time.
//
// With a case time each test case repeats its work until that many seconds
// have passed since its method began the case: the same rounds, passes or
// launches as the first, each checked as the first is. The case's own start
// and end (set-up, thread creation and binding, the lock cases' start, the
// sleeps between steps) happen once. 0: every case does its work once.
void mp_set_case_time(double seconds);
double mp_case_time();

// The repeats of one case. The method arms them when its case begins
// (mp_repeats_arm); the workers (or the method-run thread) ask at the end
// of each round whether another comes (mp_repeats_next). The first to ask
// for a round decides it for all of them (another round while the case
// time lasts and no worker asked to stop), so that every worker of a ring
// or hand-shake does the same number of rounds; a worker that found a
// fault stops the repeats (mp_repeats_stop), one round later at the most.
//   granted: the rounds decided so far, with kRepeatsStopped once the last
//            is decided; compare-and-swap from exactly the rounds done, so
//            the first decision of a round holds. Acquire/release: a worker
//            that sees a round granted also sees what its decider wrote
//            before.
//   stop:    set by a worker that found a fault (release), read by the
//            deciders (acquire).
//   deadline_ns: monotonic nanoseconds; written before the workers exist.
struct mp_repeats {
  uint32_t granted;
  uint32_t stop;
  long long deadline_ns;
};
// The running case's repeats (one case runs at a time).
extern mp_repeats mp_case_repeats;
// Arms r for a case that begins now: one round granted; more until the case
// time has passed (none without a case time).
void mp_repeats_arm(mp_repeats* r);
// After round done (from 1, the rounds this worker has finished): whether
// round done + 1 comes.
bool mp_repeats_next(mp_repeats* r, uint32_t done);
void mp_repeats_stop(mp_repeats* r);
// The rounds decided in all (the count the case record gives).
uint32_t mp_repeats_rounds(const mp_repeats* r);
// The same, once the case's workers have ended; r is left as it was before
// any arm (one round, no more), so that workers started outside a method's
// case do their work once.
uint32_t mp_repeats_end(mp_repeats* r);
