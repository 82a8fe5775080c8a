// Exact-width memory accesses for locations that other CPUs touch at the same
// time, and the processor instructions the tests name (ldstub, swap, 64-bit
// loads and stores, prefetch, trap).
//
// Every access is one instruction of the width in its name, through
// std::atomic_ref, so the compiler can neither merge two byte stores, nor
// hoist a spin load out of its loop, nor reorder a release. On x86-64 the
// relaxed, acquire and release forms all compile to plain mov; the exchanges
// compile to xchg. Mixed-size accesses to the same bytes (a 16-bit release of
// a lock byte and its owner, 64-bit loads of words written by 32-bit
// exchanges) are outside the C++ standard but exact on g++ for x86-64; they
// are confined to these width-named primitives.
#pragma once

#include <atomic>
#include <cstdint>

namespace kaltor_atomic_detail {
template <typename T>
inline std::atomic_ref<T> ref(void* address) {
  return std::atomic_ref<T>(*static_cast<T*>(address));
}
template <typename T>
inline std::atomic_ref<T> ref(const void* address) {
  return std::atomic_ref<T>(*static_cast<T*>(const_cast<void*>(address)));
}
}  // namespace kaltor_atomic_detail

constexpr std::memory_order relaxed = std::memory_order_relaxed;
constexpr std::memory_order acquire = std::memory_order_acquire;
constexpr std::memory_order release = std::memory_order_release;
constexpr std::memory_order seq_cst = std::memory_order_seq_cst;

// Loads. The address must be aligned to the width.
inline uint8_t load_8(const void* a, std::memory_order o = relaxed) {
  return kaltor_atomic_detail::ref<uint8_t>(a).load(o);
}
inline uint16_t load_16(const void* a, std::memory_order o = relaxed) {
  return kaltor_atomic_detail::ref<uint16_t>(a).load(o);
}
inline uint32_t load_32(const void* a, std::memory_order o = relaxed) {
  return kaltor_atomic_detail::ref<uint32_t>(a).load(o);
}
inline uint64_t load_64(const void* a, std::memory_order o = relaxed) {
  return kaltor_atomic_detail::ref<uint64_t>(a).load(o);
}

// Stores. The address must be aligned to the width.
inline void store_8(void* a, uint8_t v, std::memory_order o = relaxed) {
  kaltor_atomic_detail::ref<uint8_t>(a).store(v, o);
}
inline void store_16(void* a, uint16_t v, std::memory_order o = relaxed) {
  kaltor_atomic_detail::ref<uint16_t>(a).store(v, o);
}
inline void store_32(void* a, uint32_t v, std::memory_order o = relaxed) {
  kaltor_atomic_detail::ref<uint32_t>(a).store(v, o);
}
inline void store_64(void* a, uint64_t v, std::memory_order o = relaxed) {
  kaltor_atomic_detail::ref<uint64_t>(a).store(v, o);
}

// Atomic exchanges (xchg; a full barrier on x86-64, acquire and release
// everywhere). They return the old value.
inline uint8_t exchange_8(void* a, uint8_t v) {
  return kaltor_atomic_detail::ref<uint8_t>(a).exchange(v, std::memory_order_acq_rel);
}
inline uint16_t exchange_16(void* a, uint16_t v) {
  return kaltor_atomic_detail::ref<uint16_t>(a).exchange(v, std::memory_order_acq_rel);
}
inline uint32_t exchange_32(void* a, uint32_t v) {
  return kaltor_atomic_detail::ref<uint32_t>(a).exchange(v, std::memory_order_acq_rel);
}
inline uint64_t exchange_64(void* a, uint64_t v) {
  return kaltor_atomic_detail::ref<uint64_t>(a).exchange(v, std::memory_order_acq_rel);
}

// ldstub: atomic load-and-set of a byte to 0xFF; returns the old byte.
inline uint8_t ldstub(void* a) { return exchange_8(a, 0xFF); }
// swap: atomic exchange of a 32-bit word; returns the old word.
inline uint32_t swap_32(void* a, uint32_t v) { return exchange_32(a, v); }

// Atomic add of a 32-bit word; returns the old value.
inline uint32_t fetch_add_32(void* a, uint32_t v) {
  return kaltor_atomic_detail::ref<uint32_t>(a).fetch_add(v, std::memory_order_acq_rel);
}

// Raise a 64-bit word to at least v (a compare-and-swap loop, relaxed: the
// word is a statistic that orders nothing); returns the value it held.
inline uint64_t fetch_max_64(void* a, uint64_t v) {
  auto r = kaltor_atomic_detail::ref<uint64_t>(a);
  uint64_t seen = r.load(std::memory_order_relaxed);
  while (seen < v && !r.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
  return seen;
}

// Atomic compare-and-swap of a 32-bit word (lock cmpxchg, acquire and
// release): true when the word held expected and now holds desired.
inline bool compare_exchange_32(void* a, uint32_t expected, uint32_t desired) {
  return kaltor_atomic_detail::ref<uint32_t>(a).compare_exchange_strong(
      expected, desired, std::memory_order_acq_rel, std::memory_order_acquire);
}

// Software prefetch for several reads (prefetcht0) and for a write.
//
// The write-intent prefetch is prefetchw, which fetches the line in a state
// that allows a store (exclusive) instead of shared. The compiler emits it
// for __builtin_prefetch (a, 1, 3) only when told at build time that the
// processor has it; otherwise it quietly emits prefetcht0. So it is written
// here as an instruction, and used only where CPUID says the processor has
// it (PRFCHW, which AMD names 3DNowPrefetch, or 3DNow!): platform_prefetchw
// is set once when the program starts. Elsewhere a write-intent prefetch
// is a read-intent one.
//
// prefetch_write_as<W> is one instruction, with no test: hot loops are
// instantiated for W once and the instantiation is chosen on entry
// (mpcons_cases_frame.h). prefetch_write tests the flag on each call, for
// code outside hot loops.
inline void prefetch_read(const void* a) { __builtin_prefetch(a, 0, 3); }

// Whether the processor executes prefetchw as a write-intent prefetch. Set
// from CPUID before main runs (platform_cpuid_prefetchw); tests may clear it
// to run the read-intent form.
extern bool platform_prefetchw;
// CPUID leaf 0x80000001: ECX bit 8 (PRFCHW / 3DNowPrefetch) or EDX bit 31
// (3DNow!, which brought prefetchw). False where the leaf is absent.
bool platform_cpuid_prefetchw();

template <bool W>
inline void prefetch_write_as(const void* a) {
#if defined(__x86_64__)
  if constexpr (W) {
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(a)));
    return;
  }
#endif
  __builtin_prefetch(a, 0, 3);
}
inline void prefetch_write(const void* a) {
  if (platform_prefetchw)
    prefetch_write_as<true>(a);
  else
    prefetch_write_as<false>(a);
}

// Flush the line that holds a from every cache level and wait until the
// flush is done, so the next load of it must come from memory.
inline void flush_line(const void* a) {
#if defined(__x86_64__)
  __builtin_ia32_clflush(a);
  __builtin_ia32_mfence();
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
  (void)a;
#endif
}

// A hint to the CPU that this is a spin-wait loop.
inline void cpu_relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Keep a value alive so that a loop computing it survives the optimiser.
template <typename T>
inline void keep_value(const T& v) {
  asm volatile("" : : "g"(v) : "memory");
}

// Software trap 0x71 (trap always). On x86-64 this is int3; the platform
// installs a SIGTRAP handler that returns (platform_init), so an attached
// debugger stops here and without one the failure report goes on.
inline void trap_0x71() {
#if defined(__x86_64__)
  asm volatile("int3" ::: "memory");
#endif
}
