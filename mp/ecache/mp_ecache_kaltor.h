// The E-cache coherency method: a 16-bit token handed from CPU to CPU in
// ordinal order through one cache line, then through one line per hand-off.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mp_teststruct.h"

// Cycles of the ring for n CPUs (each CPU hands the token on once a cycle).
int mp_ecache_kaltor_cycles(int n);

int mp_ecache_kaltor_method_run(unsigned char enable, int count, int coverage);
int mp_ecache_kaltor_method_cleanup(int status);
int setup_cache_consistency_test();
void ready_go();
void mp_ecache_singline_run(mp_thrarg* arg);
void mp_ecache_multline_run(mp_thrarg* arg);
int mp_ecache_singline_cleanup(int status);
int mp_ecache_multline_cleanup(int status);

// The token buffer (page-aligned, locked) and its size in bytes; null and 0
// before the setup.
void* mp_ecache_kaltor_buffer();

// The store that hands the token on: token at position (16 bits, release).
typedef void (*mp_ecache_hand_on_fn)(char* position, int16_t token);
void mp_ecache_kaltor_hand_on(char* position, int16_t token);
// Test hooks (no command-line option reaches them). When set, every worker
// of the ring hands the token on with this routine instead of the plain
// store (chosen once per worker, before its first cycle), so that a test can
// lose a token; mp_ecache_kaltor_hand_on does the real store.
extern mp_ecache_hand_on_fn mp_ecache_kaltor_hand_on_hook;
// The stall limit's ceiling: a base in seconds (300) and a quarter second
// for each selected CPU. A waiter whose position has not changed for the
// stall limit reports a stall (6160) and ends the ring.
extern int mp_ecache_kaltor_stall_seconds;
// The stall limit for n selected CPUs when the slowest step of the case so
// far (the longest a waiter saw its position unchanged before it changed) is
// slowest_step_ns: 200 times that step, at least 10 s, at most the ceiling
// (and the ceiling when it is below 10 s, as the tests and the self-test
// make it).
long long mp_ecache_kaltor_stall_limit_ns(long long slowest_step_ns, int n);
size_t mp_ecache_kaltor_buffer_size();
