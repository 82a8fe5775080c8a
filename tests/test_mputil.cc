// System data, the debug dump and the launchers: the inventory on fake
// trees, workers as real threads bound to real CPUs, workers as child
// processes, the start gate when a worker cannot be created, and rotate.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_kaltor_util.h"

namespace {

using std::chrono::steady_clock;

std::vector<int> online_list() {
  return std::vector<int>(mp_glbldata.cpu_ids, mp_glbldata.cpu_ids + mp_glbldata.num_cpus);
}
std::vector<int> selected_list() {
  return std::vector<int>(mp_glbldata.selected_ids,
                          mp_glbldata.selected_ids + mp_glbldata.num_selected);
}

// ---------------------------------------------------------------------------
// Inventory and selection on fake trees.

class MputilInventory : public ::testing::Test {
 protected:
  void SetUp() override { kaltor_init(); }
  void TearDown() override { driver_use_real_tree(); }
};

TEST_F(MputilInventory, OnlineIdsAndDefaultOrdinals) {
  driver_install_tree({0, 1, 2, 4, 5}, {0, 1, 4, 5});
  char empty[] = "";
  ASSERT_EQ(kaltor_process_args(empty), 1);
  EXPECT_EQ(online_list(), (std::vector<int>{0, 1, 4, 5}));
  EXPECT_EQ(selected_list(), (std::vector<int>{0, 1, 4, 5}));
  EXPECT_EQ(mp_glbldata.cpu_ord[4], 2);
  EXPECT_EQ(mp_glbldata.cpu_ord[5], 3);
  EXPECT_EQ(mp_glbldata.page_size, static_cast<int>(sysconf(_SC_PAGESIZE)));
  ASSERT_NE(mp_glbldata.cache_info, nullptr);
  EXPECT_EQ(mp_glbldata.cache_info->ecache_size, 1048576);
}

TEST_F(MputilInventory, InventoryOrderFollowsTheBuckets) {
  // 0 and 64 share bucket 0; the one inserted last is listed first. 3 and
  // 67 share bucket 3.
  driver_install_tree({0, 64, 3, 67, 1}, {0, 64, 3, 67, 1});
  kaltor_glbldata_init();
  EXPECT_EQ(online_list(), (std::vector<int>{64, 0, 1, 67, 3}));
  char empty[] = "";
  ASSERT_EQ(kaltor_process_args(empty), 1);
  EXPECT_EQ(mp_glbldata.cpu_ord[64], 0);
  EXPECT_EQ(mp_glbldata.cpu_ord[3], 4);
}

TEST_F(MputilInventory, CpuListedTwiceIsSelectedOnce) {
  driver_install_tree({0, 1, 1}, {0, 1});
  test_capture cap;
  char empty[] = "";
  ASSERT_EQ(kaltor_process_args(empty), 1);
  EXPECT_EQ(mp_glbldata.num_cpus, 3);
  EXPECT_EQ(selected_list(), (std::vector<int>{0, 1}));
  EXPECT_NE(cap.text().find("CPU 1 is listed twice"), std::string::npos) << cap.text();
}

// Too few CPUs to test: the inventory reports how many it found (6001),
// and the driver's check refuses the run before any class, with a report
// that says which case it is and the status of its own.
TEST_F(MputilInventory, TooFewCpusAreRefusedBeforeAnyClass) {
  struct row {
    const char* what;
    std::vector<int> ids;
    std::set<int> online;
    int init_errno;       // di_init fails with it (0: the tree reads)
    const char* subopts;
    int selected;
    int refusal;          // 8017 one CPU, 8018 none
  };
  const row rows[] = {
      {"one CPU online", {0, 1}, {1}, 0, "", 1, 8017},
      {"one CPU chosen with M=", {0, 1, 2, 5}, {0, 1, 2, 5}, 0, "M=5", 1, 8017},
      {"no CPU online", {0, 1}, {}, 0, "", 0, 8018},
      {"no CPU in the tree", {}, {}, 0, "", 0, 8018},
      {"device tree unreadable", {0, 1}, {0, 1}, EIO, "", 0, 8018},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    driver_install_tree(w.ids, w.online);
    di_test_fail_init(w.init_errno, 0);
    test_capture cap;
    std::string subopts = w.subopts;
    ASSERT_EQ(kaltor_process_args(subopts.data()), 1);
    di_test_fail_init(0, 0);
    EXPECT_EQ(mp_glbldata.num_selected, w.selected);
    EXPECT_EQ(kaltor_check_selection(), KALTOR_STATUS_FEW_CPUS);
    const std::string out = cap.text();
    if (w.init_errno != 0) {
      EXPECT_EQ(test_count_reports(out, 8003), 1) << out;
    }
    if (w.subopts[0] == '\0') {
      EXPECT_EQ(test_count_reports(out, 6001), 1) << out;
      EXPECT_NE(test_report_text(out, 6001).find(std::to_string(w.selected) + " online"),
                std::string::npos)
          << out;
    }
    EXPECT_EQ(test_count_reports(out, w.refusal), 1) << out;
    EXPECT_EQ(test_count_reports(out, w.refusal == 8017 ? 8018 : 8017), 0) << out;
    // The lock-trace text is not the one-CPU text any more.
    EXPECT_EQ(test_count_reports(out, 6000), 0) << out;
  }
  // Two CPUs pass the check silently.
  driver_install_tree({0, 1}, {0, 1});
  test_capture cap;
  char empty[] = "";
  ASSERT_EQ(kaltor_process_args(empty), 1);
  EXPECT_EQ(kaltor_check_selection(), 0);
  EXPECT_EQ(test_reports(cap.text()).size(), 0u) << cap.text();
}

// Every parse builds the inventory afresh (the old one is freed) and the
// selection with it: a second parse of the same string selects the same
// CPUs, neither more nor stale ones.
TEST_F(MputilInventory, ParsingTwiceRebuildsInventoryAndSelection) {
  driver_install_tree({0, 1, 2, 3}, {0, 1, 2, 3});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    test_capture cap;
    char m[] = "M=2+1";
    ASSERT_EQ(kaltor_process_args(m), 1) << cap.text();
    EXPECT_EQ(online_list(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(selected_list(), (std::vector<int>{2, 1}));
    EXPECT_EQ(mp_glbldata.cpu_ord[1], 1);
    ASSERT_NE(mp_glbldata.cache_info, nullptr);
    EXPECT_EQ(mp_glbldata.cache_info->ecache_size, 1048576);
  }
}

TEST_F(MputilInventory, NoCacheRecordLeavesCacheInfoNull) {
  driver_install_tree({0, 1}, {});
  test_capture cap;
  kaltor_glbldata_init();
  EXPECT_EQ(mp_glbldata.num_cpus, 0);
  EXPECT_EQ(mp_glbldata.cache_info, nullptr);
  print_debug();
  EXPECT_NE(cap.text().find("CPU Cache info is not available"), std::string::npos);
}

TEST(MputilCpuIndex, FirstMatchOrAbsent) {
  const int list[] = {4, 0, 7, 0};
  EXPECT_EQ(kaltor_get_cpuindex(4, list, 4), 0);
  EXPECT_EQ(kaltor_get_cpuindex(0, list, 4), 1);
  EXPECT_EQ(kaltor_get_cpuindex(7, list, 4), 2);
  EXPECT_EQ(kaltor_get_cpuindex(7, list, 2), 1025);  // only the first n count
  EXPECT_EQ(kaltor_get_cpuindex(5, list, 4), 1025);
  EXPECT_EQ(kaltor_get_cpuindex(-1, list, 4), 1025);
  EXPECT_EQ(kaltor_get_cpuindex(4, list, 0), 1025);
  EXPECT_EQ(kaltor_get_cpuindex(4, list, -3), 1025);
}

TEST_F(MputilInventory, DebugDumpShowsMatrixCpusAndCache) {
  driver_install_tree({0, 1, 4}, {0, 1, 4});
  std::string s = "M=4+0,method=ECacheCoherency";
  ASSERT_EQ(kaltor_process_args(s.data()), 1);
  test_capture cap;
  print_debug();
  std::string out = cap.text();
  const char* expected[] = {
      "Data structures of kaltor is as below :",
      "Number of classes is 5",
      "Parsing Class MP CPU Crosscalls Test Class, number 0, number of test methods is 2",
      "MP Xcall munmap Method class, num 1, enable = 0, Number of test cases = 2",
      "\t\t MP Xcall munmap read case",
      "Parsing Class MP E-Cache Class, number 1, number of test methods is 3",
      "MP E-Cache mpcons test method class, num 1, enable = 1, Number of test cases = 17",
      "\t\t MP Cons17 case",
      "Parsing Class MP Synchronization Primitives Test Class, number 4, number of test methods "
      "is 1",
      "MP Sync Primitives Method class, num 0, enable = 0, Number of test cases = 2",
      "Cpu Ids in the system - 3 numbers: 0-1,4",
      "Index 0 ID is 0\n",  // the harness trims the trailing blank
      "Index 2 ID is 4\n",
      "Cpu Ids selected - 2 numbers: 4,0",
      "Index 0 ID is 4 Ord is 0",
      "Index 1 ID is 0 Ord is 1",
      // One message: the harness shows its line feeds as " | ".
      "CPU Cache info is taken :- | \tecache_size = 1048576 | \tecache_line_size = 64 | "
      "\tecache_associativity = 16 | \tdcache_size = 32768 | \tdcache_line_size = 64 | "
      "\tdcache_associativity = 8 | \tl2cache_size = 0 | \tl2cache_line_size = 0 | "
      "\tl2cache_associativity = 0 | \ticache_size = 65536 | \ticache_line_size = 64 | "
      "\ticache_associativity = 4 | \tCpu name = FakeCPU",
  };
  size_t pos = 0;
  for (const char* e : expected) {
    size_t p = out.find(e, pos);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << e << "\n" << out;
    pos = p;
  }
}

// ---------------------------------------------------------------------------
// rotate.

TEST(MputilRotate, RingTokens) {
  int saved = mp_glbldata.num_selected;
  struct {
    int n, x, token;
  } cases[] = {
      {4, -1, 0}, {4, 0, -1}, {4, 1, 2}, {4, 2, -3}, {4, 3, 0},  {1, -1, 0}, {1, 0, 0},
      {1, 5, 0},  {5, 3, 4},  {5, 4, 0}, {5, 0, -1}, {5, -3, -2}, {3, 2147483647, 2},
  };
  for (const auto& c : cases) {
    mp_glbldata.num_selected = c.n;
    EXPECT_EQ(rotate(c.x), c.token) << "n " << c.n << " x " << c.x;
  }
  mp_glbldata.num_selected = saved;
}

// ---------------------------------------------------------------------------
// Ring orders of the passes: Walecki's decomposition of the complete graph.

// For n CPUs: every cycle is a Hamiltonian cycle (each index once), the
// first is the ordinal order, and the cycles between them make every pair
// neighbours; for n odd each pair exactly once (edge-disjoint); the orders
// start again after the last cycle.
TEST(MputilRingOrder, CyclesAreHamiltonianFirstOrdinalAndCoverEveryPair) {
  std::vector<int> sizes;
  for (int n = 2; n <= 64; n++) sizes.push_back(n);
  sizes.push_back(255);
  sizes.push_back(384);
  for (int n : sizes) {
    const int cycles = mp_ring_cycles(n);
    ASSERT_EQ(cycles, n / 2) << n;
    std::vector<int> seen(static_cast<size_t>(n) * n, 0);  // times pair (a, b), a < b, adjacent
    std::vector<int> order(n), again(n);
    for (int c = 1; c <= cycles; c++) {
      mp_ring_order(n, c, order.data());
      std::vector<int> sorted = order;
      std::sort(sorted.begin(), sorted.end());
      for (int k = 0; k < n; k++) ASSERT_EQ(sorted[k], k) << "n " << n << " cycle " << c;
      if (c == 1) {
        for (int k = 0; k < n; k++) ASSERT_EQ(order[k], k) << "n " << n;
      }
      // A ring of two CPUs has its one pair once.
      for (int k = 0; k < (n == 2 ? 1 : n); k++) {
        const int a = std::min(order[k], order[(k + 1) % n]);
        const int b = std::max(order[k], order[(k + 1) % n]);
        seen[static_cast<size_t>(a) * n + b]++;
      }
      mp_ring_order(n, c + cycles, again.data());
      EXPECT_EQ(again, order) << "n " << n << " cycle " << c << " again";
    }
    for (int a = 0; a < n; a++)
      for (int b = a + 1; b < n; b++) {
        const int times = seen[static_cast<size_t>(a) * n + b];
        ASSERT_GE(times, 1) << "n " << n << " pair " << a << "," << b << " never adjacent";
        if (n % 2 == 1) {
          ASSERT_EQ(times, 1) << "n " << n << " pair " << a << "," << b;
        }
      }
  }
}

// The pass's order goes into the system data: the ring order as the
// selection order, the ordinals from it; pass 1 and every pass after the
// last cycle bring the given order back, whatever order the user gave.
TEST(MputilRingOrder, PassOrderIsTheSystemDataOrdinalsAndTheGivenOrderReturns) {
  const int given[5] = {13, 3, 7, 9, 1};
  int ids[5];
  memcpy(ids, given, sizeof ids);
  mp_glbldata_t saved = mp_glbldata;
  mp_ring_reset();
  mp_glbldata.selected_ids = ids;
  mp_glbldata.num_selected = 5;
  for (int k = 0; k < 5; k++) mp_glbldata.cpu_ord[given[k]] = static_cast<uint16_t>(k);
  EXPECT_EQ(mp_ring_set_pass(2), 2);
  int order[5];
  mp_ring_order(5, 2, order);
  for (int k = 0; k < 5; k++) {
    EXPECT_EQ(ids[k], given[order[k]]) << k;
    EXPECT_EQ(mp_glbldata.cpu_ord[ids[k]], k) << k;
    EXPECT_EQ(mp_ring_given_ids()[k], given[k]);
  }
  EXPECT_EQ(mp_ring_cycle(), 2);
  EXPECT_EQ(mp_ring_set_pass(3), 1);  // two cycles for five CPUs
  for (int k = 0; k < 5; k++) {
    EXPECT_EQ(ids[k], given[k]) << k;
    EXPECT_EQ(mp_glbldata.cpu_ord[given[k]], k) << k;
  }
  mp_ring_set_pass(4);
  mp_ring_reset();
  for (int k = 0; k < 5; k++) EXPECT_EQ(ids[k], given[k]) << k;
  mp_glbldata = saved;
}

// ---------------------------------------------------------------------------
// The repeats of a case: however the threads race to the decision, every
// one does the same number of rounds; without a case time that is one; a
// worker that asks to stop ends them a round later at the most. The
// threads meet once a round, as the workers of a ring or a hand-shake do.

std::vector<uint32_t> rounds_of_threads(int threads, double case_time, int stop_in_round) {
  mp_set_case_time(case_time);
  mp_repeats r;
  mp_repeats_arm(&r);
  std::vector<uint32_t> done(threads, 0);
  std::vector<std::thread> t;
  std::barrier meet(threads);
  for (int i = 0; i < threads; i++)
    t.emplace_back([&, i] {
      for (uint32_t k = 1;; k++) {
        meet.arrive_and_wait();
        done[i] = k;
        if (i == 0 && static_cast<int>(k) == stop_in_round) mp_repeats_stop(&r);
        if (!mp_repeats_next(&r, k)) break;
      }
    });
  for (std::thread& x : t) x.join();
  mp_set_case_time(0);
  EXPECT_EQ(mp_repeats_end(&r), done[0]);
  return done;
}

TEST(MputilRepeats, EveryWorkerDoesTheRoundsTheFirstAskerDecided) {
  std::vector<uint32_t> once = rounds_of_threads(4, 0, 0);
  EXPECT_EQ(once, std::vector<uint32_t>(4, 1));
  std::vector<uint32_t> timed = rounds_of_threads(4, 0.05, 0);
  EXPECT_GT(timed[0], 1u);
  EXPECT_EQ(timed, std::vector<uint32_t>(4, timed[0]));
  std::vector<uint32_t> stopped = rounds_of_threads(4, 60, 3);
  EXPECT_GE(stopped[0], 3u);
  EXPECT_LE(stopped[0], 4u);
  EXPECT_EQ(stopped, std::vector<uint32_t>(4, stopped[0]));
  // Left at one round: a worker started outside an armed case works once.
  EXPECT_FALSE(mp_repeats_next(&mp_case_repeats, 1));
}

// ---------------------------------------------------------------------------
// Thread launch, on this machine's CPUs.

class MputilLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_use_real_tree();
    kaltor_init();
    char empty[] = "";
    ASSERT_EQ(kaltor_process_args(empty), 1);
    ASSERT_GE(mp_glbldata.num_selected, 1);
    mp_launch_create_hook = nullptr;
  }
  void TearDown() override { mp_launch_create_hook = nullptr; }

  mp_thrarg record() const {
    mp_thrarg r{};
    r.enable = 1;
    r.count = 5;
    r.coverage = 10;
    r.cpuid = -1;
    r.status = 0;
    r.ordinal = 0;
    r.data = nullptr;
    return r;
  }
};

std::atomic<int> g_ran{0};

void worker_counts(mp_thrarg*) { g_ran.fetch_add(1); }

TEST_F(MputilLaunch, NoWorkers) {
  g_ran = 0;
  mp_thrarg r = record();
  EXPECT_EQ(mp_run_thr(worker_counts, &r, mp_glbldata.selected_ids, 0), 0);
  EXPECT_EQ(mp_run_thr_init(worker_counts, &r, mp_glbldata.selected_ids, 0, nullptr), 0);
  EXPECT_EQ(mp_run_fork(worker_counts, &r, mp_glbldata.selected_ids, 0), 0);
  EXPECT_EQ(g_ran.load(), 0);
}

// Status by CPU id (the ids are labels here; nobody binds).
void worker_status_by_id(mp_thrarg* a) {
  a->status = static_cast<int16_t>(a->cpuid == 11 ? 5 : a->cpuid == 12 ? -1 : 0);
}

TEST_F(MputilLaunch, FailingWorkersAreCountedInSlotOrder) {
  const int list[] = {10, 11, 12};
  mp_thrarg r = record();
  test_capture cap;
  EXPECT_EQ(mp_run_thr(worker_status_by_id, &r, list, 3), 2);
  std::string out = cap.text();
  size_t a = out.find("Error occured in thread running on CPU 11");
  size_t b = out.find("Error occured in thread running on CPU 12");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_EQ(out.find("running on CPU 10"), std::string::npos);
  EXPECT_NE(out.find("Spawning test case on CPUid 12, ord"), std::string::npos);
  EXPECT_EQ(r.status, 0);  // the caller's record is copied, not shared
  EXPECT_EQ(mp_run_thr_init(worker_status_by_id, &r, list, 3, nullptr), 2);
}

// Every worker binds, then waits until all workers of the launch are inside
// the body at the same time, and checks it runs on its own CPU.
std::atomic<int> g_inside{0};
int g_expected = 0;

void worker_bound(mp_thrarg* a) {
  lock2cpu(a->cpuid);
  g_inside.fetch_add(1);
  auto deadline = steady_clock::now() + std::chrono::seconds(20);
  while (g_inside.load() < g_expected && steady_clock::now() < deadline) sched_yield();
  bool all = g_inside.load() >= g_expected;
  bool on_cpu = true;
  for (int i = 0; i < 50 && on_cpu; i++) on_cpu = platform_current_cpu() == a->cpuid;
  int16_t st = 0;
  if (!all) st = 1;
  if (!on_cpu) st = 2;
  if (a->ordinal != mp_glbldata.cpu_ord[a->cpuid]) st = 3;
  a->status = st;
}

TEST_F(MputilLaunch, WorkersRunTogetherEachBoundToItsCpu) {
  g_inside = 0;
  g_expected = mp_glbldata.num_selected;
  mp_thrarg r = record();
  test_capture cap;
  EXPECT_EQ(mp_run_thr(worker_bound, &r, mp_glbldata.selected_ids, mp_glbldata.num_selected), 0)
      << cap.text();
  EXPECT_EQ(g_inside.load(), g_expected);
  // Nothing joinable is left.
  EXPECT_NE(thr_join(0, nullptr, nullptr), 0);
}

// A worker that cannot bind to its CPU runs unbound (it still reaches the
// end of its body) but did not test the CPU it stands for: the launch counts
// it as failed, in slot order, and a bound worker of the same launch passes.
std::atomic<int> g_unbound_ran{0};

void worker_binds_to_label(mp_thrarg* a) {
  lock2cpu(a->cpuid);
  g_unbound_ran.fetch_add(1);
}

TEST_F(MputilLaunch, WorkerThatCannotBindFailsItsLaunch) {
  g_unbound_ran = 0;
  const int list[] = {mp_glbldata.selected_ids[0], 100000};  // no such CPU
  mp_thrarg r = record();
  test_capture cap;
  EXPECT_EQ(mp_run_thr(worker_binds_to_label, &r, list, 2), 1);
  EXPECT_EQ(g_unbound_ran.load(), 2);
  const std::string out = cap.text();
  EXPECT_NE(out.find("processor_bind failed"), std::string::npos) << out;
  EXPECT_NE(out.find("Error occured in thread running on CPU 100000"), std::string::npos) << out;
  EXPECT_EQ(out.find("running on CPU " + std::to_string(list[0]) + "\n"), std::string::npos);
  // Binding outside a launch (the driver thread) only reports.
  lock2cpu(100000);
}

// A worker that ends its thread with thr_exit still has its status seen.
void worker_thr_exit(mp_thrarg* a) {
  a->status = 9;
  thr_exit(nullptr);
}

TEST_F(MputilLaunch, WorkerMayEndItsThreadWithThrExit) {
  mp_thrarg r = record();
  EXPECT_EQ(mp_run_thr(worker_thr_exit, &r, mp_glbldata.selected_ids, mp_glbldata.num_selected),
            mp_glbldata.num_selected);
}

int fail_slot_1(int slot) { return slot == 1 ? EAGAIN : 0; }

TEST_F(MputilLaunch, FailedCreationReleasesTheOthersAndCounts) {
  g_ran = 0;
  const int list[] = {mp_glbldata.selected_ids[0], mp_glbldata.selected_ids[0],
                      mp_glbldata.selected_ids[0]};
  mp_thrarg r = record();
  mp_launch_create_hook = fail_slot_1;
  test_capture cap;
  auto start = steady_clock::now();
  EXPECT_EQ(mp_run_thr(worker_counts, &r, list, 3), 1);
  EXPECT_EQ(mp_run_thr_init(worker_counts, &r, list, 3, nullptr), 1);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(g_ran.load(), 0);  // no worker touched the test
  EXPECT_EQ(test_count(cap.text(), "thr_create failed: Resource temporarily unavailable"), 2)
      << cap.text();
  EXPECT_NE(thr_join(0, nullptr, nullptr), 0);
}

// init runs in the launching thread with the caller's record, after all
// workers exist and while they run: the workers wait for it.
std::atomic<int> g_init_done{0};
mp_thrarg* g_init_arg = nullptr;

void worker_waits_for_init(mp_thrarg* a) {
  auto deadline = steady_clock::now() + std::chrono::seconds(20);
  while (g_init_done.load() == 0 && steady_clock::now() < deadline) sched_yield();
  a->status = static_cast<int16_t>(g_init_done.load() == 0 ? 1 : 0);
}
void init_releases(mp_thrarg* a) {
  g_init_arg = a;
  g_init_done = 1;
}

TEST_F(MputilLaunch, InitRunsWhileWorkersWait) {
  g_init_done = 0;
  mp_thrarg r = record();
  test_capture cap;
  int n = mp_glbldata.num_selected;
  EXPECT_EQ(mp_run_thr_init(worker_waits_for_init, &r, mp_glbldata.selected_ids, n, init_releases),
            0);
  EXPECT_EQ(g_init_arg, &r);
  std::string out = cap.text();
  size_t spawned = out.find("spawned " + std::to_string(n) + " threads");
  size_t waiting = out.find("waiting for " + std::to_string(n) + " threads");
  ASSERT_NE(spawned, std::string::npos) << out;
  ASSERT_NE(waiting, std::string::npos);
  EXPECT_LT(spawned, waiting);
  EXPECT_NE(out.find("enable=1"), std::string::npos);
}

TEST_F(MputilLaunch, BindToSelectionKeepsUnboundWorkersInside) {
  if (mp_glbldata.num_cpus < 2) GTEST_SKIP() << "needs two CPUs";
  // Select the last two online CPUs, so the set differs from the whole.
  int a = mp_glbldata.cpu_ids[mp_glbldata.num_cpus - 1];
  int b = mp_glbldata.cpu_ids[mp_glbldata.num_cpus - 2];
  kaltor_reset_options_for_test();
  std::string s = "M=" + std::to_string(a) + "+" + std::to_string(b);
  ASSERT_EQ(kaltor_process_args(s.data()), 1);
  cpu_set_t got;
  CPU_ZERO(&got);
  std::thread t([&] {
    mp_bind_to_selection();
    sched_getaffinity(0, sizeof got, &got);
  });
  t.join();
  EXPECT_EQ(CPU_COUNT(&got), 2);
  EXPECT_TRUE(CPU_ISSET(a, &got));
  EXPECT_TRUE(CPU_ISSET(b, &got));
}

// ---------------------------------------------------------------------------
// Process launch.

// Shared with the children: each appends its CPU id.
struct fork_log {
  std::atomic<int> n;
  int ids[64];
  pid_t pids[64];
};

fork_log* map_log() {
  void* p = mmap(nullptr, sizeof(fork_log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                 -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  memset(p, 0, sizeof(fork_log));
  return static_cast<fork_log*>(p);
}

void child_by_ordinal(mp_thrarg* a) {
  fork_log* log = static_cast<fork_log*>(a->data);
  int k = log->n.fetch_add(1);
  log->ids[k] = a->cpuid;
  if (a->ordinal == 1) raise(SIGUSR1);  // the parent ignores it; the child must not
  _exit(1);                             // an exit code is not a failure
}

TEST_F(MputilLaunch, ForkSixWorkersOnTwoCpus) {
  if (mp_glbldata.num_cpus < 2) GTEST_SKIP() << "needs two CPUs";
  kaltor_reset_options_for_test();
  int c0 = mp_glbldata.cpu_ids[0], c1 = mp_glbldata.cpu_ids[1];
  std::string s = "M=" + std::to_string(c0) + "+" + std::to_string(c1);
  ASSERT_EQ(kaltor_process_args(s.data()), 1);

  fork_log* log = map_log();
  mp_thrarg r = record();
  r.data = log;
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ign, &old);
  test_capture cap;
  int errors = mp_run_fork(child_by_ordinal, &r, mp_glbldata.selected_ids, 6);
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(errors, 3);  // the three ordinal-1 children died of SIGUSR1
  ASSERT_EQ(log->n.load(), 6);
  int on0 = 0, on1 = 0;
  for (int i = 0; i < 6; i++) (log->ids[i] == c0 ? on0 : on1)++;
  EXPECT_EQ(on0, 3);
  EXPECT_EQ(on1, 3);
  // Spawned on entries 0, 1, 0, 1, 0, 1.
  std::string out = cap.text();
  size_t pos = 0;
  for (int i = 0; i < 6; i++) {
    std::string e = "Spawning test case on CPUid " + std::to_string(i % 2 ? c1 : c0) + ", ord " +
                    std::to_string(i % 2) + ", enable = 1";
    size_t p = out.find(e, pos);
    ASSERT_NE(p, std::string::npos) << e << "\n" << out;
    pos = p + 1;
  }
  // No child is left, not even a zombie.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  munmap(log, sizeof(fork_log));
}

void child_returns(mp_thrarg* a) {
  fork_log* log = static_cast<fork_log*>(a->data);
  log->n.fetch_add(1);
}

TEST_F(MputilLaunch, ForkChildThatReturnsPassesAndFailedForkAborts) {
  fork_log* log = map_log();
  mp_thrarg r = record();
  r.data = log;
  EXPECT_EQ(mp_run_fork(child_returns, &r, mp_glbldata.selected_ids, 4), 0);
  EXPECT_EQ(log->n.load(), 4);

  log->n = 0;
  mp_launch_create_hook = fail_slot_1;
  test_capture cap;
  EXPECT_EQ(mp_run_fork(child_returns, &r, mp_glbldata.selected_ids, 4), 1);
  EXPECT_EQ(log->n.load(), 0);  // the started children left without running
  EXPECT_NE(cap.text().find("fork failed: Resource temporarily unavailable"), std::string::npos);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  munmap(log, sizeof(fork_log));
}

void child_hangs(mp_thrarg* a) {
  fork_log* log = static_cast<fork_log*>(a->data);
  int k = log->n.fetch_add(1);
  log->pids[k] = getpid();
  for (;;) pause();
}

bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t p = line.rfind(')');
  return p != std::string::npos && p + 2 < line.size() && line[p + 2] == 'Z';
}

TEST_F(MputilLaunch, EndingTheRunLeavesNoChildBehind) {
  fork_log* log = map_log();
  mp_thrarg r = record();
  r.data = log;
  EXPECT_EXIT(
      {
        zel_set_output_fd(2);
        std::thread([log] {
          // End the run once every child is inside its body.
          auto deadline = steady_clock::now() + std::chrono::seconds(10);
          while (log->n.load() < 3 && steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          test_exit(3);
        }).detach();
        mp_run_fork(child_hangs, &r, mp_glbldata.selected_ids, 3);
        _exit(0);  // not reached
      },
      ::testing::ExitedWithCode(3), "");
  ASSERT_EQ(log->n.load(), 3);
  for (int i = 0; i < 3; i++) {
    auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (!process_gone(log->pids[i]) && steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(process_gone(log->pids[i])) << log->pids[i];
  }
  munmap(log, sizeof(fork_log));
}

}  // namespace
