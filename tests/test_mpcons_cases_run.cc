// The memory-consistency cases of the case table run for real: two threads
// on two CPUs hand their tokens around small test memories in every mode; the
// side bytes of "MP Cons4" and "MP Cons5" are back to 0x01 after every
// iteration; the list cases with an empty list, one link and three links;
// private regions are given back; a worker beyond a case's limit takes no
// part. A consistency failure ends its case: the launch counts the
// reporting worker as failed.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <barrier>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "atomic_ops.h"
#include "run/kaltor.h"
#include "mpcons_cases.h"
#include "mpcons_cases_frame.h"
#include "mpcons_inject.h"
#include "mpcons_util.h"
#include "test_kaltor_util.h"
#include "test_mpcons_case_table.h"

namespace {

struct mode_set {
  const char* name;
  uint8_t atomic, byte, prefetch, reverse, immediate;
};
constexpr mode_set kModes[] = {
    {"plain", 0, 0, 0, 0, 0},
    {"AtomicMode", 1, 0, 0, 0, 0},
    {"ByteMode", 0, 1, 0, 0, 0},
    {"PrefetchMode", 0, 0, 1, 0, 0},
    {"ReverseMode", 0, 0, 0, 1, 0},
    {"ImmediateMode", 0, 0, 0, 0, 1},
    {"Prefetch+Immediate", 0, 0, 1, 0, 1},
    {"all five", 1, 1, 1, 1, 1},
};

// The CPUs this process may run on, up to three (two are selected; a third
// serves the test of a surplus worker where the machine has one).
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE && out.size() < 3; c++)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// A small machine for the framework: 16 KiB caches of 64-byte lines, two
// selected CPUs, the options of the mode.
struct case_env {
  cpu_cache_info ci = {};
  std::vector<int> cpus = allowed_cpus();
  std::vector<int> ids = {cpus[0], cpus[1]};
  tstdata rec = {};

  explicit case_env(const mode_set& m, int cache = 16384, int line = 64) {
    ci.ecache_size = cache;
    ci.ecache_line_size = line;
    ci.ecache_associativity = 8;
    mp_glbldata.page_size = getpagesize();
    mp_glbldata.num_selected = int(ids.size());
    mp_glbldata.selected_ids = ids.data();
    mp_glbldata.cache_info = &ci;
    // The launcher gives each worker the ordinal of its CPU.
    for (size_t i = 0; i < cpus.size(); i++) mp_glbldata.cpu_ord[cpus[i]] = uint16_t(i);
    memset(&mpcons_opt_data, 0, sizeof mpcons_opt_data);
    mpcons_opt_data.atomic_mode = m.atomic;
    mpcons_opt_data.byte_mode = m.byte;
    mpcons_opt_data.prefetch_enable = m.prefetch;
    mpcons_opt_data.reverse = m.reverse;
    mpcons_opt_data.immediate_enable = m.immediate;
    mpcons_init(&rec);
    rec.rand_seed = 4711;
  }

  // Runs case c with the given test memory on n workers (the CPUs used in
  // turn); check, when given, looks at the memory before it is released.
  int run(const mpcons_case& c, uint32_t bufsize, int n = 2,
          void (*check)(const tstdata&) = nullptr) {
    rec.bufsize = int32_t(bufsize);
    const size_t total = bufsize + mpcons_case_extra_bytes(c, rec.linesize, rec.cachesize);
    rec.bufp = mpcons_shmalloc(total);
    rec.lastwr = mpcons_shmalloc(1024);
    std::vector<int> list;
    for (int i = 0; i < n; i++) list.push_back(cpus[size_t(i)]);
    mpcons_numworkers = n;
    mp_thrarg arg = {};
    arg.cpuid = -1;
    arg.data = &rec;
    const int r = mp_run_thr(c.run, &arg, list.data(), n);
    if (check) check(rec);
    mpcons_free(rec.bufp, total);
    mpcons_free(rec.lastwr, 1024);
    rec.bufp = rec.lastwr = nullptr;
    mpcons_numworkers = 0;
    return r;
  }
};

// The fewest blocks the driver gives the case for two threads.
uint32_t blocks_for(const mpcons_case& c) { return uint32_t(mpcons_case_min_blocks(c, 2)); }

// ---------------------------------------------------------------------------

class MpconsCasesInEveryMode : public ::testing::TestWithParam<mode_set> {};

// Every walk of every case finds its routines inlined: none falls back to
// the loop that calls them through pointers (kept for fault injections).
TEST_P(MpconsCasesInEveryMode, AllSeventeenPassOnTwoCpus) {
  case_env env(GetParam());
  for (const mpcons_case* c : mpcons_case_table) {
    const uint32_t called = mpcons_walks_called.load();
    EXPECT_EQ(env.run(*c, blocks_for(*c) * uint32_t(env.rec.cachesize)), 0) << c->name;
    EXPECT_EQ(mpcons_walks_called.load(), called) << c->name << ": routines called by pointer";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MpconsCasesInEveryMode, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<mode_set>& i) {
                           std::string s = i.param.name;
                           for (char& c : s)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return s;
                         });

// The walks with write-intent prefetches are instantiated twice and the
// one with prefetchw runs where the processor has it (the tests above, on
// such a processor); the read-intent instantiations pass too.
TEST(MpconsCasesPrefetch, ReadIntentWalksPassWherePrefetchwIsMissing) {
  const bool saved = platform_prefetchw;
  for (const mode_set& m : {kModes[3], kModes[6]}) {
    platform_prefetchw = false;
    case_env env(m);
    for (const mpcons_case* c : mpcons_case_table)
      EXPECT_EQ(env.run(*c, blocks_for(*c) * uint32_t(env.rec.cachesize)), 0) << c->name;
  }
  platform_prefetchw = saved;
}

// After every iteration of "MP Cons4" and "MP Cons5" the whole test memory
// holds 0x01 again: the hook meets both workers after their restore, and
// worker 1 reads every byte while nobody writes.
std::barrier<>* hook_sync = nullptr;
const tstdata* hook_rec = nullptr;
std::atomic<int> hook_calls{0}, hook_bad{0};
void all_ones_hook(const mpcons_case&, int id, uint32_t) {
  hook_sync->arrive_and_wait();
  if (id == 1) {
    hook_calls++;
    const uint8_t* b = static_cast<const uint8_t*>(hook_rec->bufp);
    for (int32_t i = 0; i < hook_rec->bufsize; i++)
      if (load_8(b + i) != 0x01) {
        hook_bad++;
        break;
      }
  }
  hook_sync->arrive_and_wait();
}

TEST(MpconsRestore, Cons4AndCons5LeaveAllOnesAfterEveryIteration) {
  for (const mode_set& m : {kModes[0], kModes[3], kModes[4], kModes[6], kModes[7]}) {
    case_env env(m);
    env.rec.num_iter = 10;  // past the slot that wraps in "MP Cons5" (k = 7)
    std::barrier<> sync(2);
    hook_sync = &sync;
    hook_rec = &env.rec;
    for (int k : {4, 5}) {
      hook_calls = 0;
      hook_bad = 0;
      mpcons_iteration_hook = all_ones_hook;
      EXPECT_EQ(env.run(cons(k), blocks_for(cons(k)) * uint32_t(env.rec.cachesize)), 0);
      mpcons_iteration_hook = nullptr;
      EXPECT_EQ(hook_calls.load(), 10) << m.name << " case " << k;
      EXPECT_EQ(hook_bad.load(), 0) << m.name << " case " << k << ": a side byte not restored";
    }
  }
}

// The list cases: the progress words after the run give the last step each
// thread handed on, which is the number of nodes visited.
uint32_t last_step[3];
void read_progress(const tstdata& rec) {
  for (int id = 1; id <= 2; id++) last_step[id] = load_32(cons_get_nextwrp(rec.lastwr, id));
}

TEST(MpconsListCases, EmptyListOneLinkThreeLinks) {
  for (const mode_set& m : {kModes[0], kModes[3], kModes[6], kModes[7]}) {
    case_env env(m);
    for (const mpcons_case* c : mpcons_case_table) {
      if (c->kind != mpcons_case_kind::list) continue;
      const char* name = c->name;
      test_capture cap;
      // 16 bytes: one entry, no link: an empty walk that only reports.
      EXPECT_EQ(env.run(*c, 16, 2, read_progress), 0);
      EXPECT_EQ(last_step[1], 0u) << name;
      EXPECT_EQ(last_step[2], 0u) << name;
      const std::string out = cap.text();
      const char* report = c->report == mpcons_report::info5 ? " 2129 " : " 2131 ";
      size_t reports = 0;
      for (size_t p = out.find(report); p != std::string::npos; p = out.find(report, p + 1))
        reports++;
      EXPECT_EQ(reports, 5u) << name << ": one report per iteration\n" << out;
      // 32 bytes: one link; the first node, and only it, is visited.
      EXPECT_EQ(env.run(*c, 32, 2, read_progress), 0);
      EXPECT_EQ(last_step[1], 1u) << name;
      EXPECT_EQ(last_step[2], 1u) << name;
      // 64 bytes: four entries, three links, three nodes visited.
      EXPECT_EQ(env.run(*c, 64, 2, read_progress), 0);
      EXPECT_EQ(last_step[1], 3u) << name;
      EXPECT_EQ(last_step[2], 3u) << name;
    }
  }
}

// Each thread's private region is given back when its case ends.
size_t mapping_count() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  std::string line;
  while (std::getline(maps, line)) n++;
  return n;
}

TEST(MpconsPrivateMemory, ReleasedWhenTheCaseEnds) {
  case_env env(kModes[0]);
  // The cases with private regions ("MP Cons8" to "MP Cons10", "MP Cons17").
  for (const mpcons_case* c : mpcons_case_table) {
    const uint32_t bufsize = blocks_for(*c) * uint32_t(env.rec.cachesize);
    if (mpcons_case_private_size(*c, bufsize, env.rec.linesize, env.rec.cachesize) == 0) continue;
    // The first run leaves the threads' malloc arenas and stacks behind.
    EXPECT_EQ(env.run(*c, bufsize), 0);
    const size_t before = mapping_count();
    EXPECT_EQ(env.run(*c, bufsize), 0);
    EXPECT_EQ(mapping_count(), before) << c->name;
  }
}

// A worker beyond the case's limit takes no part: with 16-byte lines
// "MP Cons12" may run with 2 threads; three are launched, the third leaves
// at once and says so.
TEST(MpconsThreadLimit, SurplusWorkerLeavesAtOnce) {
  case_env env(kModes[0], 4096, 16);
  if (env.cpus.size() < 3) GTEST_SKIP() << "needs three CPUs";
  ASSERT_EQ(mpcons_case_thread_limit(cons(12), 16), 2);
  test_capture cap;
  EXPECT_EQ(env.run(cons(12), 3 * 4096, 3), 0);
  EXPECT_NE(cap.text().find("MP Cons12 runs with 2 threads, the first 2 of the 3 workers"),
            std::string::npos)
      << cap.text();
  // "MP Cons7" with 16-byte lines: limit 8, three workers all take part.
  EXPECT_EQ(env.run(cons(7), 4096, 3), 0);
}

// ---------------------------------------------------------------------------
// Fault injections: each swaps a routine at start and must end a run of the
// cases on two CPUs, in every run, with its detector's own report first.

struct injected_run {
  int status = -1;  // exit status, or -1: killed after the limit / not exited
  double seconds = 0;
  std::string out;
};

// Runs the case table in order in a child process with the injection, as
// the driver does; the child's reports go to a file read afterwards.
injected_run run_injected(const char* name) {
  char path[] = "/tmp/kaltor_injectXXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    zel_set_output_fd(fd);
    zel_set_level(ZEL_LEVEL_DEBUG);
    case_env env(kModes[0]);
    cons_fail_pause_seconds = 0;
    cons_barrier_seconds_per_thread = 1;  // the barrier's limit: 2 s on two CPUs
    if (!mpcons_inject(name)) _exit(3);
    for (const mpcons_case* c : mpcons_case_table)
      if (env.run(*c, blocks_for(*c) * uint32_t(env.rec.cachesize)) != 0) _exit(1);
    _exit(0);
  }
  injected_run r;
  int st = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &st, WNOHANG);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (w == pid) break;
    if (r.seconds > 120) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      st = -1;
      break;
    }
    usleep(2000);
  }
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  char buf[4096];
  off_t off = 0;
  for (ssize_t k; (k = pread(fd, buf, sizeof buf, off)) > 0; off += k) r.out.append(buf, size_t(k));
  close(fd);
  return r;
}

// The first detector report of a run (missed value, time-out, store check,
// barrier time-out), or -1.
int first_detector_report(const std::string& out) {
  for (const test_report& rep : test_reports(out))
    if (rep.number == 6123 || rep.number == 6124 || rep.number == 6125 || rep.number == 6140)
      return rep.number;
  return -1;
}

struct injection {
  const char* name;
  int report;       // the detector's report
  int also;         // a report that comes with it (0: none)
  double seconds;   // each run ends within this
};
// Report numbers: missed value 6123, store check 6125, barrier time-out 6140
// with the missing threads in 6141.
constexpr injection kInjections[] = {
    {"order", 6123, 0, 20},
    {"drop", 6123, 0, 20},
    {"neighbour", 6125, 0, 20},
    {"barrier", 6140, 6141, 30},
};

// Ten runs of each: its catch rate. Under ThreadSanitizer (run_tsan.sh) the
// runs are there to show that each injection's path, from the detection to
// the ending of the process, has no race, which two runs show as well as
// ten; the catch rate is the ordinary build's.
#if defined(__SANITIZE_THREAD__)
constexpr int kInjectedRuns = 2;
#else
constexpr int kInjectedRuns = 10;
#endif

TEST(MpconsInject, EveryInjectionFailsEveryRunWithItsReport) {
  for (const injection& inj : kInjections) {
    double slowest = 0;
    for (int run = 0; run < kInjectedRuns; run++) {
      const injected_run r = run_injected(inj.name);
      slowest = std::max(slowest, r.seconds);
      ASSERT_EQ(r.status, 1) << inj.name << " run " << run << "\n" << r.out;
      EXPECT_EQ(first_detector_report(r.out), inj.report) << inj.name << " run " << run << "\n"
                                                           << r.out;
      if (inj.also) {
        EXPECT_TRUE(test_has_report(r.out, inj.also)) << inj.name << "\n" << r.out;
      }
      if (inj.also == 6141) {
        // The thread whose arrival was not counted is named where it is:
        // waiting without a trace in the arrival record (6142), or gone on
        // past the barrier (6143); never as one that never came.
        EXPECT_NE(test_report_text(r.out, 6141).find("not waiting here): none (of 2)"),
                  std::string::npos)
            << r.out;
        const bool lost = test_report_text(r.out, 6142).find(": 2 (it counts 1 arrivals") !=
                          std::string::npos;
        const bool past = test_report_text(r.out, 6143).find("still wait: 2 (") != std::string::npos;
        EXPECT_TRUE(lost || past) << r.out;
      }
    }
    EXPECT_LT(slowest, inj.seconds) << inj.name;
    printf("injection %s: report %d in %d of %d runs, slowest %.2f s\n", inj.name, inj.report,
           kInjectedRuns, kInjectedRuns, slowest);
    fflush(stdout);  // before the next fork: a child's exit would print it again
  }
}

// Routines a walk has no inlined copy of run in the loop that calls them
// through their pointers: with a sound side routine of the test's own, every
// case passes, and the side-store cases took that loop.
void sound_st1b_ld1b(void* address, uint32_t b) { cons_st1b_ld1b(address, b); }

TEST(MpconsInject, UnknownRoutinesRunCalledThroughTheirPointers) {
  for (const mode_set& m : {kModes[0], kModes[7]}) {
    case_env env(m);
    mpcons_inject_st1b_ld1b = sound_st1b_ld1b;
    for (const mpcons_case* c : mpcons_case_table) {
      const uint32_t called = mpcons_walks_called.load();
      EXPECT_EQ(env.run(*c, blocks_for(*c) * uint32_t(env.rec.cachesize)), 0) << c->name;
      const bool by_pointer = mpcons_walks_called.load() > called;
      EXPECT_EQ(by_pointer, c->side == mpcons_side_kind::st1b_ld1b) << c->name;
    }
    mpcons_inject_st1b_ld1b = nullptr;
  }
}

TEST(MpconsInject, UnknownNameIsRefusedAndNothingChanges) {
  EXPECT_FALSE(mpcons_inject("lock"));
  EXPECT_FALSE(mpcons_inject(""));
  EXPECT_EQ(mpcons_inject_write, nullptr);
  EXPECT_EQ(mpcons_inject_st1b_ld1b, nullptr);
  EXPECT_EQ(cons_get_st1b_ld1b_func(), cons_st1b_ld1b);
}

}  // namespace
