// The token-ring walk, the innermost loop of the memory-consistency cases:
// (a) a reference walk written as plainly as possible with exactly the
// accesses of "MP Cons3" (one 8-byte slot per line, wait for the own
// pattern while reading the predecessor's packed 32-bit progress word, store
// the next pattern, store the step), (b) the same walk through the
// framework's wait and write routines (chosen by the selectors, called
// through pointers as the cases call them), and (c) the "MP Cons1" byte walk
// through the framework, with its own plain reference. 2 threads and every
// CPU, each thread bound to its own CPU. Counters: hand-offs per second
// (every store of a next pattern hands one location on).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "atomic_ops.h"
#include "mpcons_util.h"
#include "platform.h"

namespace {

constexpr size_t kMemory = 512 << 10;  // test memory of the walks
constexpr int kLine = 64;

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> ids;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) ids.push_back(c);
  return ids;
}

struct walk_memory {
  uint8_t* mem;
  uint8_t* progress;  // packed: one 32-bit word per id, as the progress area
  walk_memory() {
    mem = static_cast<uint8_t*>(aligned_alloc(4096, kMemory));
    progress = static_cast<uint8_t*>(aligned_alloc(4096, 4096));
  }
  void reset() {
    std::memset(mem, 1, kMemory);
    std::memset(progress, 0, 4096);
  }
};
walk_memory& memory() {
  static walk_memory m;
  return m;
}

[[noreturn]] void reference_missed() {
  fprintf(stderr, "reference walk: missed value\n");
  std::abort();
}

// (a) Cons3 reference, 8-byte slots: the same loads and stores as the
// framework's quick phase and write routine, nothing else.
void walk_reference_cons3(int id, int n, int rounds) {
  walk_memory& m = memory();
  const uint64_t my = 0x0101010101010101ull * static_cast<uint8_t>(id);
  const uint64_t next = 0x0101010101010101ull * static_cast<uint8_t>(id == n ? 1 : id + 1);
  const void* pred = m.progress + 4 * (id == 1 ? n : id - 1);
  void* own = m.progress + 4 * id;
  const uint32_t slots = kMemory / kLine;
  uint32_t step = 0;
  for (int r = 0; r < rounds; ++r) {
    uint8_t* p = m.mem;
    for (uint32_t j = 0; j < slots; ++j, p += kLine) {
      ++step;
      while (load_64(p) != my) {
        // Progress at the step: the value must be there at the re-read.
        if (load_32(pred, acquire) >= step) {
          if (load_64(p) == my) break;
          reference_missed();
        }
      }
      store_64(p, next);
      store_32(own, step, release);
    }
  }
}

// (b) Cons3 through the framework's routines.
void walk_framework_cons3(int id, int n, int rounds) {
  walk_memory& m = memory();
  const cons_wait_func_t wait = cons_get_wait_func(8);
  const cons_write_func_t write = cons_get_write_func(8);
  const uint32_t my = cons_get_myval(8, id);
  const uint32_t next = cons_get_nextval(8, id, n);
  const void* pred = cons_get_lastwrp(m.progress, id, n);
  void* own = cons_get_nextwrp(m.progress, id);
  const uint32_t slots = kMemory / kLine;
  uint32_t step = 0;
  for (int r = 0; r < rounds; ++r) {
    uint8_t* p = m.mem;
    for (uint32_t j = 0; j < slots; ++j, p += kLine) {
      ++step;
      wait(p, my, pred, step, n);
      write(p, next, own, step);
    }
  }
}

// (c) Cons1 byte walk: every byte of the memory, reference and framework.
void walk_reference_cons1(int id, int n, int rounds) {
  walk_memory& m = memory();
  const uint8_t my = static_cast<uint8_t>(id);
  const uint8_t next = static_cast<uint8_t>(id == n ? 1 : id + 1);
  const void* pred = m.progress + 4 * (id == 1 ? n : id - 1);
  void* own = m.progress + 4 * id;
  uint32_t step = 0;
  for (int r = 0; r < rounds; ++r) {
    uint8_t* p = m.mem;
    for (size_t k = 0; k < kMemory; ++k, ++p) {
      ++step;
      while (load_8(p) != my) {
        if (load_32(pred, acquire) >= step) {
          if (load_8(p) == my) break;
          reference_missed();
        }
      }
      store_8(p, next);
      store_32(own, step, release);
    }
  }
}

void walk_framework_cons1(int id, int n, int rounds) {
  walk_memory& m = memory();
  const cons_wait_func_t wait = cons_get_wait_func(1);
  const cons_write_func_t write = cons_get_write_func(1);
  const uint32_t my = cons_get_myval(1, id);
  const uint32_t next = cons_get_nextval(1, id, n);
  const void* pred = cons_get_lastwrp(m.progress, id, n);
  void* own = cons_get_nextwrp(m.progress, id);
  uint32_t step = 0;
  for (int r = 0; r < rounds; ++r) {
    uint8_t* p = m.mem;
    for (size_t k = 0; k < kMemory; ++k, ++p) {
      ++step;
      wait(p, my, pred, step, n);
      write(p, next, own, step);
    }
  }
}

typedef void (*walk_fn)(int id, int n, int rounds);

// One timed run: n threads on the first n CPUs, released together; the time
// from the release to the last thread's end.
double run_walk(walk_fn walk, int n, int rounds) {
  std::vector<int> cpus = allowed_cpus();
  memory().reset();
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      platform_set_affinity(&cpus[i], 1);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) cpu_relax();
      walk(i + 1, n, rounds);
    });
  }
  while (ready.load() != n) cpu_relax();
  auto t0 = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int threads_for(int64_t arg) {
  int all = static_cast<int>(allowed_cpus().size());
  if (all > 255) all = 255;
  return arg == 0 ? 2 : all;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// One benchmark iteration runs the reference walk and then the framework
// walk on the same threads and CPUs, so that both see the same machine; the
// counters are the medians over the iterations of each, and the median of
// the per-iteration time ratios framework / reference.
void bench_pair(benchmark::State& state, walk_fn reference, walk_fn framework,
                double handoffs_per_round, int rounds) {
  const int n = threads_for(state.range(0));
  numthreads = numcpus = n;
  const double handoffs = handoffs_per_round * rounds * n;
  std::vector<double> ta, tb, ratio;
  for (auto _ : state) {
    double a = run_walk(reference, n, rounds);
    double b = run_walk(framework, n, rounds);
    state.SetIterationTime(a + b);
    ta.push_back(a);
    tb.push_back(b);
    ratio.push_back(b / a);
  }
  state.counters["threads"] = n;
  state.counters["ref_handoffs_per_s"] = handoffs / median(ta);
  state.counters["fw_handoffs_per_s"] = handoffs / median(tb);
  state.counters["ratio_b_over_a"] = median(ratio);
}

constexpr double kSlots = kMemory / kLine;
constexpr double kBytes = kMemory;

void BM_Cons3Walk(benchmark::State& s) {
  bench_pair(s, walk_reference_cons3, walk_framework_cons3, kSlots, 20);
}
void BM_Cons1ByteWalk(benchmark::State& s) {
  bench_pair(s, walk_reference_cons1, walk_framework_cons1, kBytes, 2);
}

// Arg 0: two threads; arg 1: every CPU.
BENCHMARK(BM_Cons3Walk)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(21);
BENCHMARK(BM_Cons1ByteWalk)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(21);

}  // namespace

BENCHMARK_MAIN();
