// The shared-memory class and its method: one page-sized chunk per selected
// CPU of a System V segment, written with the ordinal's pattern by its CPU,
// read back by that CPU and then by the previous CPU of the ring.
#pragma once

#include <cstdint>

#include "mp_teststruct.h"

// Module state, written by the method-run thread while no worker runs.
extern int shmem_id;          // -1 when there is no segment
extern char* shmem_addr;      // null when not attached
extern long shmem_pagesize;   // segment bytes: N * page_size
extern long chunk_size;       // 32-bit words per chunk: page_size / 4

// Seam for the tests: called right after shmget made the segment, while it
// is not yet marked for removal (null by default).
extern void (*mp_shm_unmarked_hook)();

// (~k) << ((k + 16) mod 32), in 32 bits.
uint32_t mp_shm_pattern(int ordinal);
int next_CpuOrd(int ordinal);

int mp_shm_kaltor_method_run(unsigned char enable, int count, int coverage);
int mp_shm_kaltor_method_cleanup(int status);
void setup_shmem_test();
void mp_shm_kaltor_run(mp_thrarg* arg);
void write_shmem(int ordinal, int cpuid);
// Returns 0 when the chunk compared was intact, -1 at the first mismatch
// (reported as 2002).
int read_shmem(int ordinal, int cpuid, int cycle);
void init_chunk(void* start, void* end);
int mp_shm_kaltor_cleanup(int status);
