// MP Xcall munmap Method: 3 x N unbound worker processes map and unmap a
// small private mapping of the zero device as fast as they can until their
// timer ends them, so the kernel must keep invalidating translations on the
// other CPUs that run the workers' address spaces.
#pragma once

#include <cstddef>

#include "mp_testmatrix.h"
#include "mputil.h"
#include "platform.h"

// Run time of every worker process in seconds (the timer). The shipped
// value is 120; tests shorten it here and nowhere else.
extern int mp_xcall_munmap_seconds;

// How a worker creates its companion thread: thr_create. Test seam (no
// command-line option reaches it): a test swaps in a creation that fails.
extern int (*mp_xcall_munmap_thr_create)(void* stack_base, size_t stack_size,
                                         void* (*start)(void*), void* arg, long flags,
                                         thread_t* id);

// Descriptor of "/dev/zero": opened by the method run, closed by its
// cleanup; -1 while it is not open. The workers inherit it.
extern int mp_xcall_munmap_devzero_fd;

// Map-and-unmap iterations of the last case, summed over its workers.
extern long mp_xcall_munmap_cnt;

// What one case did.
struct mp_xcall_munmap_tally {
  int result;          // killed workers (mp_run_fork) plus workers whose mappings or set-up failed
  int killed;          // the mp_run_fork result: children ended by a signal
  int workers;         // workers that reached their loop (claimed a count slot)
  long unmaps;         // completed iterations, all workers
  long failed_maps;    // failed mappings, all workers
  int setup_failures;  // failed set-up steps (companion, selection), all workers
  long long tlb_shootdowns;  // TLB shootdown interrupts on the selected CPUs during the case, -1 if unknown
  long long ipis;            // rescheduling interrupts on the selected CPUs during the case, -1 if unknown
  double seconds;      // how long the case took
};

// Runs one case: n worker processes of tc->run through mp_run_fork, with a
// count slot each, and gathers the counts. Sends the per-worker counts and
// the TLB shootdowns as debug text. Returns tally->result, or an error
// number when the count slots cannot be mapped.
int mp_xcall_munmap_case(const mp_tcase* tc, mp_thrarg* record, int n,
                         mp_xcall_munmap_tally* tally);

// The operations named by the method.
int mp_xcall_munmap_mtd_run(unsigned char enable, int count, int coverage);
int mp_xcall_munmap_mtd_cleanup(int status);
[[noreturn]] void mp_xcall_munmap_run(mp_thrarg* arg);
[[noreturn]] void mp_xcall_munmap_read_run(mp_thrarg* arg);
void mp_xcall_timer_hdlr(int sig);

extern const mp_tcase mp_xcall_munmap_cases[2];
