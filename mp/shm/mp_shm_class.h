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

// The write of chunk ordinal with value: every word, the last one a
// release store after all the others (the chunk's completion mark). Chosen
// before the workers start; a test or a fault injection swaps it (a word
// written wrong, a last word never written). Default: mp_shm_write_chunk_words.
extern void (*mp_shm_write_chunk)(int ordinal, char* chunk, long words, uint32_t value);
void mp_shm_write_chunk_words(int ordinal, char* chunk, long words, uint32_t value);

// Seam for the tests: called by each worker between its two read cycles
// (null by default).
extern void (*mp_shm_between_reads_hook)(int ordinal);

// How long the wait on the neighbour's last word may see it unwritten
// before it reports a stall (6150) and fails, in milliseconds on the
// monotonic clock. Five minutes: the neighbour writes its chunk right at its
// start, two seconds or more before the wait. Tests shorten it.
extern long mp_shm_stall_ms;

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
