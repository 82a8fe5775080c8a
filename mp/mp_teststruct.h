// Records shared by the driver, the launchers and the methods.
#pragma once

#include <cstdint>

#include "prominfo_util.h"

// System data, built once before the matrix runs and read-only while workers
// run (every worker reads it concurrently, nobody writes it).
struct mp_glbldata_t {
  int page_size;
  int num_selected;      // selected CPUs; 0 until the options fill the selection
  int num_cpus;          // online CPUs found
  int* cpu_ids;          // online CPU ids, num_cpus entries, inventory order
  int* selected_ids;     // selected CPU ids, selection order
  cpu_cache_info* cache_info;  // first online CPU with a record, or null
  uint16_t cpu_ord[1024];      // ordinal of each selected CPU, by CPU id
};

// Options record, written only while the options are processed.
struct mp_glblopt_t {
  int count;
  int coverage;
  uint8_t lock_buf;
  uint8_t atomic_mode;
  uint8_t byte_mode;
  uint8_t immediate_enable;
  uint8_t random_enable;
  uint8_t reverse;
  uint8_t prefetch_enable;
  uint8_t trigger_enable;
  uint8_t offset_enable;
  int num_tmout_iterations;
  int cpu_wait_count;
  int num_loop;
  int mem_size;
  int rand_seed;
};

// Worker parameter record. The launcher copies the caller's record for every
// worker and fills cpuid and ordinal; each worker reads its own copy and
// writes only its own status, which the launcher reads after the join.
struct mp_thrarg {
  uint8_t enable;
  int count;
  int coverage;
  int cpuid;
  int16_t status;
  int16_t ordinal;
  void* data;
};

// Memory-consistency run record: the options record mpcons_opt_data (its
// leading fields filled from mp_glblopt) and the record the memory-
// consistency driver keeps for one method run. Workers only read it.
struct tstdata {
  uint8_t lock_buf;
  uint8_t atomic_mode;
  uint8_t byte_mode;
  uint8_t immediate_enable;
  uint8_t random_enable;
  uint8_t reverse;
  uint8_t prefetch_enable;
  uint8_t trigger_enable;
  int32_t offset_enable;
  int32_t num_tmout_iterations;
  int32_t cpu_wait_count;
  int32_t num_loop;
  int32_t mem_size;
  int32_t rand_seed;
  void* bufp;    // test memory of the current case
  void* lastwr;  // progress area of the current case (1024 bytes)
  int32_t size;
  int32_t linesize;
  int32_t bufsize;
  int32_t cachesize;
  int32_t subblocks;
  int32_t num_iter;
  int32_t num_pass;
};
