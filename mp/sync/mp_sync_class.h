// The synchronization class and its lock test: every selected CPU takes a
// spin lock (ldstub or swap) many times and appends an entry to a trace
// buffer beside the lock word; a lock that lets two CPUs in loses entries.
#pragma once

#include <cstdint>

#include <atomic>

#include "mp_sync_atomic.h"
#include "mp_sync_trace.h"
#include "mp_teststruct.h"

// The lock page of the current case. Written by the method-run thread while
// no worker runs; the workers only reach it through the lock they test.
extern void* mplock_vaddr;
extern int mplock_pagesize;
extern int mplock_created;
extern void* traceptr;  // the tail cell: page start + 4104, a 64-bit address
// Entries the page's trace has room for: every acquisition of a round of
// the case (set by setup_mplock).
extern uint64_t mp_sync_trace_capacity;

extern const char* mplock_addr;
extern const char* mplock_end_test_loop;
extern const char* mplock_buff_count;

// Traced acquisitions per worker for n selected CPUs: 2048 / (17 n).
int mp_sync_iterations(int n);
// Acquisitions per worker for n selected CPUs, in every tone: the traced
// ones come first. The case's whole work is this one number.
long mp_sync_acquisitions(int n);
// Test hook: the acquisitions of a whole case (2^18; no command-line option
// reaches it), so that tests of the rounds of a case time may make a round
// short whatever the load.
extern long mp_sync_case_acquisitions;
// The value of a trace entry: cpuid * 65536 + start + 1.
int64_t mp_sync_trace_value(int cpuid, int start);
// Store a trace entry at an 8-byte slot as its big-endian image, with two
// 32-bit stores, the high word first at the lower address.
void mp_sync_store_entry(void* slot, int64_t value);
// Read an entry back from its big-endian image.
int64_t mp_sync_load_entry(const void* slot);
// What each enable byte runs: 1 traced with start = ordinal; 2 untraced pure
// atomic spinning (512 iterations); 4 traced with start = random mod N.
int mp_sync_mode(unsigned char enable);
// The next number of the 48-bit generator in xsubi, as nrand48 gives it
// (0 to 2^31 - 1), computed from xsubi alone: each worker keeps its own.
long mp_sync_rand48(unsigned short xsubi[3]);

int mp_sync_atomic_method_run(unsigned char enable, int count, int coverage);
int mp_sync_atomic_method_cleanup(int status);
void setup_mplock(int case_index);
void get_set_go(mp_thrarg* arg);
// Reports and checks the trace buffer; returns 1 when an entry among the
// first N * P is unwritten (the buffer is corrupted), else 0.
int print_trace_buffer();
// The walk of print_trace_buffer: formats entries lines of four, hands each
// line with the number of entries walked so far to emit, and returns 1 when
// an entry is all zero.
int mp_sync_trace_walk(const void* head, int entries,
                       void (*emit)(int walked, const char* line, void* ctx), void* ctx);
void clean_mplock();
void mp_sync_ldstub_run(mp_thrarg* arg);
void mp_sync_swap_run(mp_thrarg* arg);
int mp_sync_ldstub_cleanup(int status);
int mp_sync_swap_cleanup(int status);

// The trace append of one acquisition: the entry at slot, then the tail
// moved on (a release store). Test hook and fault seam: mp_sync_append_hook
// replaces it for both workers when set (read once by each worker).
typedef void (*mp_sync_append_fn)(void* slot, int64_t value, void* tail_cell, uint64_t next_tail);
void mp_sync_append(void* slot, int64_t value, void* tail_cell, uint64_t next_tail);
extern mp_sync_append_fn mp_sync_append_hook;

// The state of the running case that its workers share with the method-run
// thread (mp_sync_worker.cc), cleared by setup_mplock (mp_sync_case_reset)
// while no worker runs:
//   mp_sync_stop: set (exchange) by the first report of a lock check; every
//     worker leaves at its next check (after a release, or when a spin
//     budget runs out in a take).
//   mp_sync_acquired: the acquisitions the workers made, all rounds.
//   mp_sync_round_made: those of the round under way (of the last round
//     once the workers ended), for the trace check.
//   mp_sync_trace_failures: rounds whose trace check failed.
extern uint32_t mp_sync_stop;
extern std::atomic<uint64_t> mp_sync_acquired;
extern std::atomic<uint64_t> mp_sync_round_made;
extern uint32_t mp_sync_trace_failures;
void mp_sync_case_reset();
// Entries of the rounds before the last (the trace of a round is emptied
// before the next).
uint64_t mp_sync_round_base();

// The body both workers share, with the lock taken by take (mode as for
// mplock, the watch for its waiting loads; it returns 0 with the lock held,
// non-zero when it gave up waiting), the critical section ended by leave
// (the holder record's exit value, then the release) and the mode-2 delay
// divided by delay_divisor above 100 (50 for ldstub, 10 for swap). In every
// tone the worker checks the holder record after the take (nobody inside,
// an even count) and before the release (still its own entry), and its
// take watches the record across each release it waits for; with the trace
// it checks at every take that the tail and the last entry are what the
// record's count says, and watches them across the release too; a take
// that waits checks once a spin budget whether every other worker waits as
// well with the lock word set. What differs is reported (6010, 6012, 6014,
// 6015; once per worker and check), counted in mp_sync_exclusion_failures,
// and stops the case. Returns 0, or 1 after a take that gave up (reported
// as 6011).
typedef int (*mp_sync_take_fn)(void* lock_word, int mode, mp_sync_watch* watch);
typedef void (*mp_sync_leave_fn)(void* lock_word, void* record, uint64_t exit_value);
int mp_sync_lock_loop(mp_thrarg* arg, mp_sync_take_fn take, mp_sync_leave_fn leave,
                      int delay_divisor);
// After a case whose workers all ended normally: the holder record must say
// nobody inside (an even count) and count an entry and an exit for each of
// the acquisitions acquisitions (the workers' own count of what they made);
// 0, or 1 after the report (6013).
int mp_sync_check_record(uint64_t acquisitions);
// How long a worker waits for the lock: 200 times the slowest wait of the
// case so far, at least 10 s, at most mp_sync_lock_limit_ms (and that when
// it is below 10 s, as in the tests and the self-test); a worker's first
// take waits out the start as well, mp_sync_start_delay_ms more (within the
// same ceiling).
int64_t mp_sync_wait_limit_ns(int64_t slowest_ns);
// The slowest wait for the lock of the current case, but for the workers'
// first takes (ns; cleared by setup_mplock, raised by the workers with an
// atomic maximum).
extern uint64_t mp_sync_slowest_wait;
// Exclusion failures seen by the workers of the current case (cleared by
// setup_mplock, added to atomically by the workers, read by the method run
// after the launch: a non-zero count fails the case as a lost entry does).
extern uint32_t mp_sync_exclusion_failures;
// Test hooks (no command-line option reaches them): when set, both workers
// take the lock with mp_sync_take_hook instead of mplock_timed /
// mplock_swap_timed, and end their critical sections with
// mp_sync_leave_hook instead of mp_sync_leave, so that a test can show that
// the checks catch a lock that does not exclude or a release that overtakes
// the critical section's stores. Read once by each worker before its loop.
extern mp_sync_take_fn mp_sync_take_hook;
extern mp_sync_leave_fn mp_sync_leave_hook;
// Test hook: how long get_set_go holds the lock before the start signal
// (5000 ms; no command-line option reaches it). The gate of the launch
// already has every worker created before get_set_go runs, so tests that
// show the method's tally, not the start, may shorten it.
extern int mp_sync_start_delay_ms;
