// The CPU inventory read from the firmware device tree: one cache record per
// online CPU in a 64-bucket table keyed by CPU id.
#pragma once

#include <cstddef>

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
