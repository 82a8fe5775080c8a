// MP Xcall Inter-LWP Signal Method: every ordered pair of selected CPUs
// (master, slave) meets once; a process bound to the master CPU signals a
// thread bound to the slave CPU, so the system must interrupt the slave CPU
// from the master CPU again and again.
#pragma once

#include <cstdint>

#include "mp_testmatrix.h"

// Signals the master sends per pair (before the final one that ends the
// slave's wait).
constexpr int mp_xcall_sig_nsignals = 500000;

// One pair of a stage: the master's and the slave's CPU id.
struct mp_xcall_pair {
  int32_t master;
  int32_t slave;
};

// The tournament schedule (circle method). With n CPUs, M = n rounded up
// to even; positions 1 .. M hold the selection in order, and position M
// holds -1 when n is odd (its partner sits the stage out).
// Number of positions M for n CPUs.
int mp_xcall_sig_positions(int n);
// Number of stages, 2 x (M - 1); 0 when there is nothing to pair.
int mp_xcall_sig_nstages(int n);
// Fills pos[1 .. M] from ids[0 .. n-1] (pos has M + 1 entries); returns M.
int mp_xcall_sig_fill_positions(const int* ids, int n, int* pos);
// Builds the pairs of stage r (1-based) from pos[1 .. m] into pairs (room
// for m / 2 entries) and returns how many it entered (a pair holding -1 is
// not entered). After an even stage it rotates positions 1 .. m - 1 one
// step; position m never moves.
int mp_xcall_sig_stage(int* pos, int m, int r, mp_xcall_pair* pairs);

// What one pair did, as its master saw it.
struct mp_xcall_sig_result {
  int created;         // 1 when the slave thread was created
  int slave_bound;     // 1 when the slave said it was bound before the master sent
  int sent;            // signals the kernel took from the master while the slave waited (the final one not counted)
  int sent_final;      // 1 when the final signal (after done) went out
  int received;        // handler runs in the slave (signals merge: at most sent + 1)
  int slave_off_cpu;   // handler runs on a CPU other than the slave CPU
  int slave_cpu;       // the CPU of the slave's last handler run, or -1
  int master_cpu_first;  // the master's CPU before its first signal
  int master_cpu_last;   // and after its last
  int join_error;      // thr_join's result (0, or an error number)
};

// The verdict on one pair, from what its master saw: passed, or the first
// condition of a passing pair that does not hold (mp_xcall_sig_judge).
enum class mp_xcall_sig_verdict {
  passed,
  slave_not_created,  // no slave thread, so no signal was sent
  slave_not_bound,    // the slave did not say it was bound within 30 s: nothing sent
  no_signal,          // the slave's handler never ran: no signal reached it
  off_cpu,            // the master sent from another CPU, or a handler ran off the slave CPU
};
mp_xcall_sig_verdict mp_xcall_sig_judge(const mp_xcall_pair& pair, const mp_xcall_sig_result& r);
// "passed", or what went wrong, for the pair's debug line.
const char* mp_xcall_sig_verdict_text(mp_xcall_sig_verdict v);

// One pair in the calling process: creates the slave thread, binds the
// calling thread to master, waits for the slave to be bound, sends
// nsignals SIGCONT to it, tells it to end, sends one more and joins it.
// Leaves the caller bound to master; restores the SIGCONT disposition.
// Its debug line gives the figures and the verdict.
void mp_xcall_sig_pair(int master, int slave, int nsignals, mp_xcall_sig_result* out);

// Test seam (no command-line option reaches it): when set, the slave calls
// it with the address of its done flag after it said it is bound and
// before it waits, so a test can hold it there (as a preemption would) or
// make it lose its signals. Null in the shipped program.
extern void (*mp_xcall_sig_slave_hook)(const uint32_t* done);

// The figures of one pair of the test case, after its process ended: the
// signals its master sent (the final one included), the handler runs the
// master read from its slave (received) and the handler's own count of its
// runs (handled). Reports 6180 when the handler ran more often than signals
// were sent, 6181 when received is not handled; returns 1 then (the pair
// fails), else 0.
int mp_xcall_sig_check_pair(const mp_xcall_pair& pair, uint64_t sent, uint64_t received,
                            uint64_t handled);

// The signals of the last run of the test case, as the pairs' processes
// counted them: sent by the masters (the final ones included) and received
// (the slaves' handlers' own counts); -1 when they could not be gathered.
struct mp_xcall_sig_totals {
  long long sent;
  long long received;
};
extern mp_xcall_sig_totals mp_xcall_sig_last;

// The operations named by the method. run_master ends the pair's process
// with 0 exactly when the verdict is passed. mp_xcall_sig_run sets
// arg->status to 1 when a pair failed (its process could not be made, or
// did not end with status 0: killed, or a verdict other than passed); the
// method then reports 8103 for the case and returns 1, else 0.
int mp_xcall_sig_mtd_run(unsigned char enable, int count, int coverage);
int mp_xcall_sig_cleanup(int status);
void mp_xcall_sig_run(mp_thrarg* arg);
void go_rt(int priority, int quantum_seconds, int quantum_nanoseconds);
void go_ts(int user_priority, int user_priority_limit);
[[noreturn]] void run_master(const mp_xcall_pair* pair);
void* run_slave(void* arg);

extern const mp_tcase mp_xcall_sig_cases[1];
