// Processor features read once at start from CPUID.
#include <cstdint>

#include "atomic_ops.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

// Checks that the extended leaf exists before reading it, and answers false whenever either query
// fails.
bool platform_cpuid_prefetchw() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000001u) return false;
  if (!__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & (1u << 8)) != 0 || (edx & (1u << 31)) != 0;
#else
  return false;
#endif
}

// Set during dynamic initialization; until then it reads as false, which selects the read-intent
// prefetch.
bool platform_prefetchw = platform_cpuid_prefetchw();
