// The munmap worker loop (with its companion thread on another CPU) against
// a plain mmap/munmap loop in the same binary: iterations per second for
// one process and for 3 x N processes, and the TLB shootdown interrupts per
// second each run caused. Each measurement is one timed run of the workers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "atomic_ops.h"
#include "harness/zel_harness.h"
#include "mp_xcall_munmap.h"
#include "xcall_support.h"

namespace {

constexpr int run_seconds = 2;

std::vector<int>& cpus() {
  static std::vector<int> list;
  return list;
}

// Fills the harness globals and cpus() from the affinity mask. ids is static because mp_glbldata
// keeps a pointer to it after the return. cpu_ord is the inverse of ids: with CPUs 2 and 5
// allowed, ids is {2, 5}, cpu_ord[2] is 0, cpu_ord[5] is 1 and num_selected is 2.
void select_all_cpus() {
  static int ids[1024];
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  int n = 0;
  for (int c = 0; c < CPU_SETSIZE && n < 1024; ++c)
    if (CPU_ISSET(c, &set)) {
      ids[n] = c;
      mp_glbldata.cpu_ord[c] = static_cast<uint16_t>(n);
      cpus().push_back(c);
      ++n;
    }
  mp_glbldata.selected_ids = ids;
  mp_glbldata.num_selected = n;
  mp_glbldata.page_size = static_cast<int>(sysconf(_SC_PAGESIZE));
  mp_glbldatap = &mp_glbldata;
}

// Depends on select_all_cpus having filled cpus(); with 4 allowed CPUs, argument 1 gives 12
// processes.
int nprocs_for(int64_t arg) { return arg == 0 ? 1 : 3 * static_cast<int>(cpus().size()); }

// A negative tlb means there is no count, and it is reported as -1 rather than as a rate.
void report(benchmark::State& state, double unmaps, double seconds, long long tlb, int nprocs) {
  state.SetIterationTime(seconds);
  state.counters["procs"] = nprocs;
  state.counters["iter_per_s"] = unmaps / seconds;
  state.counters["iter_per_s_per_proc"] = unmaps / seconds / nprocs;
  state.counters["tlb_per_s"] = tlb >= 0 ? static_cast<double>(tlb) / seconds : -1;
}

// The method's own worker processes through the method's case runner.
void BM_WorkerLoop(benchmark::State& state, int read) {
  int nprocs = nprocs_for(state.range(0));
  for (auto _ : state) {
    mp_thrarg record{};
    record.enable = 1;
    record.cpuid = -1;
    mp_xcall_munmap_tally tally;
    mp_xcall_munmap_case(&mp_xcall_munmap_cases[read], &record, nprocs, &tally);
    if (tally.result != 0) state.SkipWithError("a worker failed");
    report(state, static_cast<double>(tally.unmaps), tally.seconds, tally.tlb_shootdowns, nprocs);
  }
}

// A plain loop: the same mapping, no companion thread, the same timer.
struct alignas(64) plain_slot {
  // The 64-byte alignment also pads the slot to 64 bytes, so neighbouring children never store
  // into the same 64-byte block.
  uint64_t count;
};

// _exit may be called from a signal handler and skips the exit handlers and stdio buffers
// inherited from the parent; status 0 marks a normal end of the run.
void plain_alarm(int) { _exit(0); }

[[noreturn]] void plain_child(plain_slot* slot, bool read) {
  // Installed before the alarm is set: SIGALRM's default action would kill the child, and the
  // parent would count that as a failure.
  signal(SIGALRM, plain_alarm);
  alarm(run_seconds);
  char local[1024];
  uint64_t n = 0;
  for (;;) {
    void* p = mmap(nullptr, 1024, PROT_READ, MAP_PRIVATE, mp_xcall_munmap_devzero_fd, 0);
    if (p == MAP_FAILED) _exit(2);
    // The copy touches the mapped page, so munmap then has a live translation to remove; without
    // it the page is never faulted in.
    if (read) {
      std::memcpy(local, p, sizeof local);
      keep_value(static_cast<char*>(local));
    }
    munmap(p, 1024);
    // Stored on every pass because the alarm can end the child at any point; the parent reads the
    // last value stored.
    store_64(&slot->count, ++n);
  }
}

void BM_PlainLoop(benchmark::State& state, int read) {
  int nprocs = nprocs_for(state.range(0));
  for (auto _ : state) {
    size_t bytes = sizeof(plain_slot) * nprocs;
    // Shared, so the children's counts are visible to the parent after they exit; anonymous memory
    // starts at zero.
    auto* slots = static_cast<plain_slot*>(
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    long long tlb0 = xcall_tlb_shootdowns();
    double t0 = xcall_monotonic_seconds();
    std::vector<pid_t> pids;
    for (int i = 0; i < nprocs; ++i) {
      pid_t pid = fork();
      if (pid == 0) plain_child(&slots[i], read != 0);
      pids.push_back(pid);
    }
    bool failed = false;
    for (pid_t pid : pids) {
      int st;
      waitpid(pid, &st, 0);
      failed |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    }
    // Taken once every child is reaped, so it covers forking and exiting as well as the
    // run_seconds of looping.
    double secs = xcall_monotonic_seconds() - t0;
    long long tlb1 = xcall_tlb_shootdowns();
    double total = 0;
    for (int i = 0; i < nprocs; ++i) total += static_cast<double>(load_64(&slots[i].count));
    munmap(slots, bytes);
    if (failed) state.SkipWithError("a plain loop failed");
    report(state, total, secs, tlb0 >= 0 ? tlb1 - tlb0 : -1, nprocs);
  }
}

void configure(benchmark::internal::Benchmark* b) {
  b->ArgName("procs_3xN")->Arg(0)->Arg(1)->Iterations(1)->Repetitions(5)->UseManualTime();
  b->ReportAggregatesOnly(true)->Unit(benchmark::kSecond);
}

// The captured 0 or 1 is both the index into mp_xcall_munmap_cases and the plain loop's read flag,
// which keeps each pair comparable.
BENCHMARK_CAPTURE(BM_WorkerLoop, munmap, 0)->Apply(configure);
BENCHMARK_CAPTURE(BM_PlainLoop, munmap, 0)->Apply(configure);
BENCHMARK_CAPTURE(BM_WorkerLoop, munmap_read, 1)->Apply(configure);
BENCHMARK_CAPTURE(BM_PlainLoop, munmap_read, 1)->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
  zel_reset_for_test();
  int devnull = open("/dev/null", O_WRONLY);
  zel_set_output_fd(devnull);
  zel_set_level(ZEL_LEVEL_QUIET);
  select_all_cpus();
  // The plain children set their alarm from the same constant.
  mp_xcall_munmap_seconds = run_seconds;
  // Opened before any benchmark runs, so forked children inherit the descriptor.
  mp_xcall_munmap_devzero_fd = open("/dev/zero", O_RDONLY);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
