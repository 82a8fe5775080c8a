// Lines one E-cache size apart compete for one place in the cache only when
// they are that far apart physically. A pointer chase over k lines, each one
// L2 size (512 KiB here; KALTOR_BENCH_L2 to change it) from the next, visited
// in a fixed random cycle so that no stride prefetcher helps: in memory
// mapped as the memory-consistency test memory is (2 MiB boundary, huge
// pages asked), and in 4 KiB pages. When the k lines share a set, the load
// latency climbs from L2 to L3 latency once k passes the associativity;
// with 4 KiB pages they spread over the sets the frame bits choose and stay
// in the L2. Counter load_time: seconds per load; huge_bytes: bytes of the
// walked memory in 2 MiB pages. One thread, bound to the first CPU of the
// process's set.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "mpcons_util.h"
#include "platform_memory.h"

namespace {

constexpr int kMaxLines = 64;
constexpr int kLoadsPerIteration = 4096;

size_t l2_size() {
  const char* v = getenv("KALTOR_BENCH_L2");
  const long n = v != nullptr ? atol(v) : 0;
  return n > 0 ? size_t(n) : size_t(512) << 10;
}

void bind_first_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      sched_setaffinity(0, sizeof one, &one);
      return;
    }
}

struct chase_memory {
  uint8_t* base;
  size_t length;
  int64_t huge;  // bytes in 2 MiB pages once touched
};

// huge: mapped as the test memory is; else 4 KiB pages only.
chase_memory map_memory(bool huge) {
  const size_t length = mpcons_huge_mapped_length(size_t(kMaxLines) * l2_size());
  void* a;
  if (huge) {
    a = platform_map_huge(length, nullptr);
  } else {
    a = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (a == MAP_FAILED) a = nullptr;
    if (a != nullptr) madvise(a, length, MADV_NOHUGEPAGE);
  }
  if (a == nullptr) abort();
  uint8_t* p = static_cast<uint8_t*>(a);
  for (size_t i = 0; i < length; i += 4096) p[i] = 1;  // touch: the pages are now chosen
  return {p, length, platform_huge_bytes(p, length)};
}

chase_memory& memory(bool huge) {
  static chase_memory pages_2m = map_memory(true);
  static chase_memory pages_4k = map_memory(false);
  return huge ? pages_2m : pages_4k;
}

// k lines at base + i x L2 size, linked in one random cycle; returns the
// first.
void* link_lines(uint8_t* base, int k) {
  std::vector<int> order(static_cast<size_t>(k));
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 rng(12345);
  std::shuffle(order.begin() + 1, order.end(), rng);
  const size_t step = l2_size();
  for (int i = 0; i < k; ++i) {
    void** from = reinterpret_cast<void**>(base + size_t(order[size_t(i)]) * step);
    *from = base + size_t(order[size_t((i + 1) % k)]) * step;
  }
  return base;
}

void BM_ConflictChase(benchmark::State& state) {
  bind_first_cpu();
  const int k = int(state.range(0));
  const bool huge = state.range(1) != 0;
  chase_memory& m = memory(huge);
  void* p = link_lines(m.base, k);
  for (int i = 0; i < 16 * k; ++i) p = *static_cast<void**>(p);  // warm up
  for (auto _ : state) {
    for (int i = 0; i < kLoadsPerIteration; ++i) p = *static_cast<void**>(p);
    benchmark::DoNotOptimize(p);
  }
  state.SetLabel(huge ? "2MiB-pages-as-kaltor-maps" : "4KiB-pages");
  state.counters["load_time"] = benchmark::Counter(
      double(state.iterations()) * kLoadsPerIteration,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["huge_bytes"] = double(m.huge);
}

void chase_args(benchmark::internal::Benchmark* b) {
  for (int huge : {1, 0})
    for (int k : {2, 4, 6, 8, 10, 12, 16, 24, 32, 48, 64}) b->Args({k, huge});
}
BENCHMARK(BM_ConflictChase)->Apply(chase_args);

}  // namespace

BENCHMARK_MAIN();
