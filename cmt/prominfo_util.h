// The CPU inventory read from the firmware device tree: one cache record per
// online CPU in a 64-bucket table keyed by CPU id.
#pragma once

#include <cstddef>

#include "platform.h"

struct cpu_cache_info {
  int ecache_size;
  int ecache_line_size;
  int ecache_associativity;
  int dcache_size;
  int dcache_line_size;
  int dcache_associativity;
  int l2cache_size;  // never filled
  int l2cache_line_size;
  int l2cache_associativity;
  int icache_size;
  int icache_line_size;
  int icache_associativity;
  char* cpu_name;  // 256-byte buffer
};

struct cpu_cache_node {
  cpu_cache_info* info;
  int cpuid;
  cpu_cache_node* next;
};

constexpr int CPU_HASH_BUCKETS = 64;

extern cpu_cache_node** glbl_cpu_cache_info;  // 64 bucket heads
extern int num_of_cpus;

void zel_cpu_prominfo_get();
int zel_getcpu_cacheinfo(int cpuid, cpu_cache_info** out);
int hash_cpu(int cpuid);
void insert_cpu_cache(int cpuid, cpu_cache_info* rec);
void* my_malloc(size_t size);
const char* perrmsg(int errnum);

// The firmware-property handle, valid only during the walk.
extern di_prom_handle_t di_prom_handle;

// The device-tree walk's visitor and the reading of one CPU node.
int cache_info_walker(di_node_t node, void* arg);
void init_cache_info(di_node_t node);

// CPU ids the inventory can hold: the system data indexes its ordinal table
// by id. An online CPU with a larger id is left out with a notice.
constexpr int PROMINFO_MAX_CPUID = 1024;
// cpu_name holds at most this many characters and its terminator.
constexpr int PROMINFO_NAME_MAX = 255;

// Replaceable allocator and sleep of my_malloc, so that tests can make
// memory short without waiting for real; null restores malloc / sleep.
typedef void* (*prominfo_alloc_fn)(size_t size);
typedef unsigned (*prominfo_sleep_fn)(unsigned seconds);
void prominfo_set_alloc_hook(prominfo_alloc_fn alloc);
void prominfo_set_sleep_hook(prominfo_sleep_fn sleep_fn);

// Free the table and every record in it, and set num_of_cpus to 0, so that
// a test can load several trees in one process. Records handed out by
// zel_getcpu_cacheinfo are freed too.
void prominfo_reset();
