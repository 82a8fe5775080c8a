// The E-cache coherency method: a 16-bit token handed from CPU to CPU in
// ordinal order through one cache line, then through one line per hand-off.
#pragma once

#include <cstddef>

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
size_t mp_ecache_kaltor_buffer_size();
