// The ring of a case as its workers saw it. A bound ring (the E-cache token
// ring, the I/O-cache turns, the shared-memory neighbour check) claims that
// every two neighbours of its ring order handed a line to each other. The
// workers say what really happened: each notes the CPU it runs on before
// and after its hand-off loop, and which worker handed on to it; after the
// launch the method-run thread follows the hand-offs from the worker at
// place 0 round the ring. That is the case's ring_seen, and a ring_seen that
// is not its ring order (a worker not on its CPU, places taken from a stale
// table, a worker that moved, hand-offs that do not close into one ring)
// fails the case: it did not test the pairs it names.
//
// Nothing of this is inside a hand-off loop: a worker notes twice (two
// sched_getcpu calls and a few stores to its own line) and reads one word
// at the end.
#pragma once

#include "mp_teststruct.h"

// Which way the hand-offs go: each place receives from the place before it
// (the token ring, the I/O-cache turns), or from the place after it (the
// shared-memory check: ordinal k reads the chunk ordinal k + 1 wrote).
enum mp_ring_way { MP_RING_FROM_BEFORE, MP_RING_FROM_AFTER };

// Before a launch, on the method-run thread: the launch's n CPUs in the
// order they are launched (list[i] for worker i) and the way the hand-offs
// go. Clears every note.
void mp_ring_seen_arm(const int* list, int n, mp_ring_way way);

// In a worker of the launch, right after it bound itself and before its
// first hand-off: notes the CPU it runs on and its place (its ordinal), and
// tells the place it hands on to that it is its sender (a release store
// that the worker's own first hand-on, a release, follows).
void mp_ring_seen_start(const mp_thrarg* arg);
// In the same worker after its last hand-off: notes the CPU again and reads
// who handed on to its place (it has received from that worker by then).
void mp_ring_seen_end(const mp_thrarg* arg);

// After the launch, on the method-run thread, with the launch's result
// (its failed workers): follows the hand-offs and gives the running case
// its ring_seen when they close into one ring. When the launch passed, a
// ring_seen that is not the case's ring order (6170), a worker that moved
// (6171) and hand-offs that do not close (6172) are reported, and it
// returns 1: the case fails. Else 0. Nothing is checked when a worker of
// the launch failed: its own report says why.
int mp_ring_seen_finish(int launch_result);

// The notes of one launch: worker i was launched for CPU launched[i], took
// place[i], ran on cpu_start[i] before its hand-offs and cpu_end[i] after
// them, and was handed on to by worker from[i]. -1 where it noted nothing
// (from: where nobody told it).
struct mp_ring_notes {
  int n;
  mp_ring_way way;
  const int* launched;
  const int* place;
  const int* cpu_start;
  const int* cpu_end;
  const int* from;
};
enum mp_ring_verdict {
  MP_RING_CLOSED = 0,   // the hand-offs close into one ring of all n workers
  MP_RING_OPEN,         // they do not (a place twice or never, a sender twice)
  MP_RING_INCOMPLETE,   // a worker noted nothing
};
// Follows the hand-offs of notes from the worker at place 0. When they
// close, seen[0 .. n-1] gets the CPU each worker ran on before its
// hand-offs, in the order the hand-offs went round. *moved: the first
// worker whose CPUs before and after differ (-1: none).
mp_ring_verdict mp_ring_seen_follow(const mp_ring_notes& notes, int* seen, int* moved);

// Test seam (no command-line option reaches it): when set, the workers take
// their CPU from it instead of sched_getcpu.
extern int (*mp_ring_seen_cpu_hook)();
