// The hand-off rate of the memory-consistency rings: each case's walk as
// the program runs it (the walk of the case's record, with the routines the
// selectors hand out, mode 0), against a minimal walk written as plainly as
// possible with the same accesses in the same order. Walks measured:
//   "MP Cons3" line walk: one 8-byte slot per line (iteration 3: doublewords)
//   "MP Cons1" byte walk: every byte of the memory
//   "MP Cons5": byte ring, one line per location, a moving side byte in the
//     same line stored and read back before the hand-off
//   "MP Cons11": byte ring, two fixed side bytes one cache size apart
//   "MP Cons16": doubleword tokens along a random list, a fixed side byte
// Each on 2 threads and on every CPU of the process's set, each thread bound
// to its own CPU (the benchmark's label lists them). The threads stay up for
// the whole benchmark and run both walks in alternating short rounds (ABBA:
// reference, framework, framework, reference, ...), so that both see the
// same placement of the virtual CPUs and the same load; a round is one walk
// by every thread from a common start, timed by thread 1 from the release of
// the start to the arrival of the last thread.
//
// Counters: ref_handoffs_per_s and fw_handoffs_per_s (every store of a next
// value hands a location on; from the median round of each iteration, median
// over the iterations), ratio_b_over_a (framework time / minimal time: the
// median over the pairs of rounds of one iteration, median over the
// iterations),
// threads. On every CPU the walks cover an eighth of the memory.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "atomic_ops.h"
#include "mpcons_cases.h"
#include "mpcons_cases_frame.h"
#include "mpcons_util.h"
#include "platform.h"

namespace {

constexpr uint32_t kLine = 64;

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> ids;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) ids.push_back(c);
  return ids;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// ---------------------------------------------------------------------------
// A measured walk: the case, its memory and the iteration whose geometry it
// walks, and its minimal walk.
struct bench_walk;
typedef void (*ref_walk_fn)(const bench_walk& w, const mpcons_walk_args& a);

struct bench_walk {
  const mpcons_case* c;
  uint32_t bufsize;
  uint32_t cachesize;
  uint32_t k;  // iteration index (the access size and slot of the ring cases)
  ref_walk_fn reference;
};

[[noreturn]] void reference_missed(uintptr_t where) {
  fprintf(stderr, "minimal walk: missed value at %#lx\n", static_cast<unsigned long>(where));
  std::abort();
}

// The minimal wait: the location in its width until it holds the pattern's
// image; the predecessor's progress at the step means the value must be
// there at the re-read. The first read inline, the spin out of line, as the
// framework's waits are split: with the spin inline the ratio moves by a
// quarter either way with the placement (the polling of a waiting thread
// changes shape, not the work per location), which hides what the walks
// themselves cost.
template <typename T>
inline T load_t(uintptr_t p) {
  if constexpr (sizeof(T) == 1) return load_8(reinterpret_cast<const void*>(p));
  if constexpr (sizeof(T) == 8) return load_64(reinterpret_cast<const void*>(p));
}
template <typename T>
inline void store_t(uintptr_t p, T v) {
  if constexpr (sizeof(T) == 1) store_8(reinterpret_cast<void*>(p), v);
  if constexpr (sizeof(T) == 8) store_64(reinterpret_cast<void*>(p), v);
}
template <typename T>
[[gnu::noinline]] void ref_spin(uintptr_t p, T my, const void* pred, uint32_t step) {
  for (;;) {
    if (load_32(pred, acquire) >= step) {
      if (load_t<T>(p) == my) return;
      reference_missed(p);
    }
    if (load_t<T>(p) == my) return;
  }
}
template <typename T>
inline void ref_wait(uintptr_t p, T my, const void* pred, uint32_t step) {
  if (load_t<T>(p) != my) [[unlikely]] ref_spin<T>(p, my, pred, step);
}
template <typename T>
inline T image(uint32_t pattern) {
  return static_cast<T>(0x0101010101010101ull * static_cast<uint8_t>(pattern));
}
inline void ref_check(uintptr_t p, uint32_t b) {
  store_8(reinterpret_cast<void*>(p), static_cast<uint8_t>(b));
  if (load_8(reinterpret_cast<const void*>(p)) != (b & 0xFF)) reference_missed(p);
}
inline uint32_t side_byte(uint32_t t, int idinfo) {
  const uint32_t s = static_cast<uint32_t>(idinfo >> 8) & 31u;
  return ((t << s) | static_cast<uint32_t>(idinfo)) & 0xFFu;
}

// "MP Cons1" and "MP Cons3": wait; write.
template <typename T>
void ref_ring(const bench_walk&, const mpcons_walk_args& in) {
  const mpcons_walk_args a = in;  // in registers, as the framework's walk keeps it
  const mpcons_geom g = a.g;
  const T my = image<T>(a.myval), next = image<T>(a.nextval);
  uintptr_t r = g.first;
  uint32_t t = g.step_inc;
  for (uint32_t b = 0; b < g.per_row; b++, r += uintptr_t(g.step), t += g.step_inc) {
    ref_wait<T>(r, my, a.pred, t);
    store_t<T>(r, next);
    store_32(a.own, t, release);
  }
}

// "MP Cons5": wait; side byte in the same line, stored and read back; write.
void ref_cons5(const bench_walk&, const mpcons_walk_args& in) {
  const mpcons_walk_args a = in;
  const mpcons_geom g = a.g;
  const uint8_t my = uint8_t(a.myval), next = uint8_t(a.nextval);
  uintptr_t r = g.first;
  uint32_t t = 1;
  for (uint32_t b = 0; b < g.per_row; b++, r += uintptr_t(g.step), t++) {
    ref_wait<uint8_t>(r, my, a.pred, t);
    ref_check(r + uintptr_t(g.side_delta), side_byte(t, a.idinfo));
    store_8(reinterpret_cast<void*>(r), next);
    store_32(a.own, t, release);
  }
}

// "MP Cons11": wait; two fixed side bytes stored, then read back; write.
void ref_cons11(const bench_walk&, const mpcons_walk_args& in) {
  const mpcons_walk_args a = in;
  const mpcons_geom g = a.g;
  const uint8_t my = uint8_t(a.myval), next = uint8_t(a.nextval);
  void* s1 = reinterpret_cast<void*>(g.side1);
  void* s2 = reinterpret_cast<void*>(g.side2);
  uintptr_t r = g.first;
  uint32_t t = 1;
  for (uint32_t b = 0; b < g.per_row; b++, r += uintptr_t(g.step), t++) {
    ref_wait<uint8_t>(r, my, a.pred, t);
    const uint8_t b1 = uint8_t(side_byte(t, a.idinfo)), b2 = uint8_t(side_byte(~t, a.idinfo));
    store_8(s1, b1);
    store_8(s2, b2);
    if (load_8(s1) != b1 || load_8(s2) != b2) reference_missed(g.side1);
    store_8(reinterpret_cast<void*>(r), next);
    store_32(a.own, t, release);
  }
}

// "MP Cons16": along the list, at each node wait for the doubleword token;
// side byte; write; next node.
inline uint32_t next_of(uintptr_t node) {
  return __builtin_bswap32(load_32(reinterpret_cast<const void*>(node)));
}
void ref_cons16(const bench_walk&, const mpcons_walk_args& in) {
  const mpcons_walk_args a = in;
  const uint64_t my = image<uint64_t>(a.myval), next = image<uint64_t>(a.nextval);
  uintptr_t node = a.area;
  if (next_of(node) == 0) return;
  uint32_t t = 1;
  for (;;) {
    ref_wait<uint64_t>(node + 8, my, a.pred, t);
    ref_check(a.g.side1, side_byte(t, a.idinfo));
    store_64(reinterpret_cast<void*>(node + 8), next);
    store_32(a.own, t, release);
    node = a.area + next_of(node);
    t++;
    if (next_of(node) == 0) break;
  }
}

const bench_walk kCons3 = {&mpcons3_case, 512 << 10, 512 << 10, 3, ref_ring<uint64_t>};
const bench_walk kCons1 = {&mpcons1_case, 64 << 10, 512 << 10, 0, ref_ring<uint8_t>};
const bench_walk kCons5 = {&mpcons5_case, 512 << 10, 512 << 10, 0, ref_cons5};
const bench_walk kCons11 = {&mpcons11_case, 512 << 10, 512 << 10, 0, ref_cons11};
const bench_walk kCons16 = {&mpcons16_case, 64 << 10, 512 << 10, 0, ref_cons16};

// ---------------------------------------------------------------------------
// The memory of a walk: the test memory with the case's extra bytes, filled
// with 0x01 (the pattern of id 1), the list built for a list case; and a
// progress area.
struct walk_memory {
  uint8_t* mem = nullptr;
  size_t len = 0;
  uint8_t* progress = nullptr;
  uint32_t links = 0;
  void setup(const bench_walk& w) {
    len = w.bufsize + mpcons_case_extra_bytes(*w.c, kLine, w.cachesize);
    len = (len + 4095) & ~size_t(4095);
    mem = static_cast<uint8_t*>(aligned_alloc(2 << 20, (len + (2 << 20) - 1) & ~size_t((2 << 20) - 1)));
    progress = static_cast<uint8_t*>(aligned_alloc(4096, 4096));
    std::memset(mem, 1, len);
    std::memset(progress, 0, 4096);
    if (w.c->kind == mpcons_case_kind::list) {
      ran_init(4711);
      const uintptr_t area = mpcons_list_area(*w.c, uintptr_t(mem), kLine);
      links = uint32_t(cons_rand_init(reinterpret_cast<void*>(area), int(w.bufsize)));
    }
  }
  ~walk_memory() {
    free(mem);
    free(progress);
  }
};

// The walk's arguments for thread id of n, as the frames fill them in mode 0.
mpcons_walk_args walk_args(const bench_walk& w, const walk_memory& m, int id, int n) {
  const mpcons_case& c = *w.c;
  mpcons_walk_args a = {};
  a.own = cons_get_nextwrp(m.progress, id);
  a.pred = cons_get_lastwrp(m.progress, id, n);
  a.n = n;
  a.idinfo = (get_idsize(uint32_t(n)) << 8) | id;
  switch (c.side) {
    case mpcons_side_kind::st1b_ld1b:
      a.side.st1b_ld1b = cons_get_st1b_ld1b_func();
      break;
    case mpcons_side_kind::st2b_ld1h:
      a.side.st2b_ld1h = cons_get_st2b_ld1h_func();
      break;
    case mpcons_side_kind::st2b_ld2b:
      a.side.st2b_ld2b = cons_get_st2b_ld2b_func();
      break;
    case mpcons_side_kind::st2d_ld4w:
      a.side.st2d_ld4w = cons_get_st2d_ld4w_func();
      break;
    case mpcons_side_kind::none:
      break;
  }
  const uintptr_t bufp = reinterpret_cast<uintptr_t>(m.mem);
  const uint32_t size = mpcons_case_access_size(c, 1, w.k);
  if (c.kind == mpcons_case_kind::list) {
    a.area = mpcons_list_area(c, bufp, kLine);
    a.load = byte_mode ? loadp_by_bytes : loadp;  // cons_get_load_func without the reseed
    a.g.side1 = mpcons_list_side(c, bufp, 0, 0, w.k, id, kLine);
  } else {
    mpcons_geom_in in = {};
    in.bufp = bufp;
    in.bufsize = w.bufsize;
    in.linesize = kLine;
    in.cachesize = w.cachesize;
    in.id = id;
    in.n = n;
    in.k = w.k;
    in.size = size;
    a.g = c.geometry(in);
  }
  a.myval = cons_get_myval(int(size), id);
  a.nextval = cons_get_nextval(int(size), id, n);
  a.wait = cons_get_wait_func(int(size));
  a.write = cons_get_write_func(int(size));
  return a;
}

// Hand-offs of one round by all threads.
double handoffs_per_round(const bench_walk& w, const walk_memory& m, int n) {
  if (w.c->kind == mpcons_case_kind::list) return double(m.links) * n;
  const mpcons_walk_args a = walk_args(w, m, 1, n);
  return double(mpcons_geom_count(a.g)) * n;
}

// A spin barrier for the walking threads (process memory, not test memory).
struct spin_barrier {
  std::atomic<int> count{0};
  std::atomic<int> generation{0};
  int n = 0;
  void wait() {
    const int gen = generation.load(std::memory_order_acquire);
    if (count.fetch_add(1, std::memory_order_acq_rel) == n - 1) {
      count.store(0, std::memory_order_relaxed);
      generation.store(gen + 1, std::memory_order_release);
      return;
    }
    while (generation.load(std::memory_order_acquire) == gen) cpu_relax();
  }
};

// The walking threads of one benchmark: n threads bound to the first n CPUs,
// up for the whole benchmark. run(rounds) makes them walk the rounds (a
// round is the minimal walk when its flag is false, the case's walk when
// true) and gives the time of each.
struct walkers {
  const bench_walk w;
  walk_memory m;
  int n;
  std::vector<int> cpus;
  std::vector<std::thread> threads;
  spin_barrier sync;
  std::atomic<int> job{0};   // generation of the job; -1: leave
  std::atomic<int> done{0};  // threads done with the job
  std::vector<bool> plan;
  std::vector<double> times;
  mpcons_walk_fn walk;

  walkers(const bench_walk& bw, int threads_wanted) : w(bw), n(threads_wanted) {
    cpus = allowed_cpus();
    cpus.resize(size_t(n));
    numthreads = numcpus = n;
    linesize = int(kLine);
    cachesize = int(w.cachesize);
    m.setup(w);
    sync.n = n;
    walk = w.c->walk[0];
    for (int i = 0; i < n; ++i) threads.emplace_back([this, i] { body(i + 1); });
  }
  ~walkers() {
    job.store(-1, std::memory_order_release);
    job.notify_all();
    for (auto& t : threads) t.join();
  }
  void body(int id) {
    platform_set_affinity(&cpus[size_t(id - 1)], 1);
    mpcons_ring_id = id;
    const mpcons_walk_args a = walk_args(w, m, id, n);
    int seen = 0;
    for (;;) {
      job.wait(seen, std::memory_order_acquire);
      const int j = job.load(std::memory_order_acquire);
      if (j < 0) return;
      seen = j;
      for (size_t r = 0; r < plan.size(); ++r) {
        store_32(a.own, 0);
        sync.wait();  // everyone's progress word is 0
        const auto t0 = std::chrono::steady_clock::now();
        if (plan[r])
          walk(a);
        else
          w.reference(w, a);
        sync.wait();
        if (id == 1) times[r] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) == n - 1) done.notify_all();
    }
  }
  void run(const std::vector<bool>& rounds) {
    plan = rounds;
    times.assign(rounds.size(), 0);
    done.store(0);
    job.fetch_add(1, std::memory_order_release);
    job.notify_all();
    for (int d = done.load(); d != n; d = done.load()) done.wait(d);
  }
};

int threads_for(int64_t arg) {
  int all = static_cast<int>(allowed_cpus().size());
  if (all > 255) all = 255;
  return arg == 0 ? 2 : all;
}

// Rounds of one iteration: pairs in ABBA order.
std::vector<bool> abba(int pairs) {
  std::vector<bool> v;
  for (int p = 0; p < pairs; ++p) {
    v.push_back(p % 2 == 1);
    v.push_back(p % 2 == 0);
  }
  return v;
}

void bench_walk_pair(benchmark::State& state, const bench_walk& walk, int pairs) {
  const int n = threads_for(state.range(0));
  // On every CPU a hand-off takes many times longer: an eighth of the
  // memory keeps the rounds short.
  bench_walk w = walk;
  if (state.range(0) != 0) w.bufsize /= 8;
  walkers ws(w, n);
  const double handoffs = handoffs_per_round(w, ws.m, n);
  const std::vector<bool> plan = abba(pairs);
  ws.run(abba(2));  // warm up: pages, lines, branch predictors
  // Per iteration: the median round of each walk (a round in which the
  // host preempted a thread does not move it), and the median of the
  // ratios of the two rounds of each pair, which ran one after the other on
  // the same placement.
  std::vector<double> ta, tb, ratio;
  for (auto _ : state) {
    ws.run(plan);
    std::vector<double> a, b, pair;
    double total = 0;
    for (size_t r = 0; r < plan.size(); ++r) {
      (plan[r] ? b : a).push_back(ws.times[r]);
      total += ws.times[r];
    }
    for (size_t r = 0; r + 1 < plan.size(); r += 2)
      pair.push_back(plan[r] ? ws.times[r] / ws.times[r + 1] : ws.times[r + 1] / ws.times[r]);
    state.SetIterationTime(total);
    ta.push_back(median(a));
    tb.push_back(median(b));
    ratio.push_back(median(pair));
  }
  std::string cpus;
  for (int c : ws.cpus) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
  state.SetLabel(std::string(w.c->name) + " on CPUs " + cpus);
  state.counters["threads"] = n;
  state.counters["ref_handoffs_per_s"] = handoffs / median(ta);
  state.counters["fw_handoffs_per_s"] = handoffs / median(tb);
  state.counters["ratio_b_over_a"] = median(ratio);
}

void BM_Cons3Walk(benchmark::State& s) { bench_walk_pair(s, kCons3, 24); }
void BM_Cons1ByteWalk(benchmark::State& s) { bench_walk_pair(s, kCons1, 24); }
void BM_Cons5Walk(benchmark::State& s) { bench_walk_pair(s, kCons5, 24); }
void BM_Cons11Walk(benchmark::State& s) { bench_walk_pair(s, kCons11, 24); }
void BM_Cons16ListWalk(benchmark::State& s) { bench_walk_pair(s, kCons16, 24); }

// Arg 0: two threads (rounds take a few milliseconds: many iterations);
// arg 1: every CPU.
#define KALTOR_BENCH_WALK(fn)                                                              \
  BENCHMARK(fn)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(45);  \
  BENCHMARK(fn)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15)
KALTOR_BENCH_WALK(BM_Cons3Walk);
KALTOR_BENCH_WALK(BM_Cons1ByteWalk);
KALTOR_BENCH_WALK(BM_Cons5Walk);
KALTOR_BENCH_WALK(BM_Cons11Walk);
KALTOR_BENCH_WALK(BM_Cons16ListWalk);

}  // namespace

BENCHMARK_MAIN();
