// The inter-LWP signal method: its tournament schedule as a table, one
// signal pair for real on two CPUs, and the whole case with and without the
// real-time class.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "atomic_ops.h"
#include "mp_xcall_lwp.h"
#include "test_mp_xcall_util.h"

namespace {

using Stage = std::vector<std::pair<int, int>>;

std::vector<Stage> schedule(const std::vector<int>& ids) {
  int n = static_cast<int>(ids.size());
  int m = mp_xcall_sig_positions(n);
  std::vector<int> pos(m + 1, 0);
  EXPECT_EQ(mp_xcall_sig_fill_positions(ids.data(), n, pos.data()), m);
  std::vector<Stage> stages;
  std::vector<mp_xcall_pair> pairs(m / 2 + 1);
  for (int r = 1; r <= mp_xcall_sig_nstages(n); ++r) {
    int k = mp_xcall_sig_stage(pos.data(), m, r, pairs.data());
    Stage s;
    for (int i = 0; i < k; ++i) s.emplace_back(pairs[i].master, pairs[i].slave);
    stages.push_back(s);
  }
  return stages;
}

// CPU ids that are not 0 .. n-1, so that a mix-up of ids and positions shows.
std::vector<int> ids_for(int n) {
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) ids.push_back(10 + 3 * i);
  return ids;
}

TEST(XcallSigSchedule, PartExamples) {
  const int a = 10, b = 13, c = 16, d = 19;
  EXPECT_EQ(schedule({a}), (std::vector<Stage>{{}, {}}));
  EXPECT_EQ(schedule({a, b}), (std::vector<Stage>{{{a, b}}, {{b, a}}}));
  EXPECT_EQ(schedule({a, b, c}),
            (std::vector<Stage>{{{a, c}}, {{c, a}}, {{b, a}}, {{a, b}}, {{c, b}}, {{b, c}}}));
  EXPECT_EQ(schedule({a, b, c, d}), (std::vector<Stage>{{{a, c}, {b, d}},
                                                        {{c, a}, {d, b}},
                                                        {{b, a}, {c, d}},
                                                        {{a, b}, {d, c}},
                                                        {{c, b}, {a, d}},
                                                        {{b, c}, {d, a}}}));
}

TEST(XcallSigSchedule, RotationKeepsLastPositionAndTurnsTheRest) {
  std::vector<int> pos = {0, 1, 2, 3, 4};
  mp_xcall_pair pairs[2];
  mp_xcall_sig_stage(pos.data(), 4, 1, pairs);
  EXPECT_EQ(pos, (std::vector<int>{0, 1, 2, 3, 4}));  // odd stages leave the table
  mp_xcall_sig_stage(pos.data(), 4, 2, pairs);
  EXPECT_EQ(pos, (std::vector<int>{0, 2, 3, 1, 4}));
}

class XcallSigScheduleSize : public ::testing::TestWithParam<int> {};

TEST_P(XcallSigScheduleSize, EveryOrderedPairOnceNoCpuTwiceInAStage) {
  int n = GetParam();
  std::vector<int> ids = ids_for(n);
  std::vector<Stage> stages = schedule(ids);
  int m = n % 2 == 0 ? n : n + 1;
  EXPECT_EQ(static_cast<int>(stages.size()), 2 * (m - 1));
  EXPECT_EQ(mp_xcall_sig_nstages(n), n % 2 == 0 ? 2 * (n - 1) : 2 * n);

  std::map<std::pair<int, int>, int> met;
  for (size_t r = 0; r < stages.size(); ++r) {
    EXPECT_EQ(static_cast<int>(stages[r].size()), n / 2) << "stage " << r + 1;
    std::set<int> busy;
    for (auto [master, slave] : stages[r]) {
      EXPECT_NE(master, slave);
      EXPECT_TRUE(busy.insert(master).second) << "CPU " << master << " twice in stage " << r + 1;
      EXPECT_TRUE(busy.insert(slave).second) << "CPU " << slave << " twice in stage " << r + 1;
      met[{master, slave}]++;
    }
    // Stages come in twos: the even one is the odd one with roles exchanged.
    if (r % 2 == 1) {
      Stage swapped;
      for (auto [master, slave] : stages[r - 1]) swapped.emplace_back(slave, master);
      std::sort(swapped.begin(), swapped.end());
      Stage even = stages[r];
      std::sort(even.begin(), even.end());
      EXPECT_EQ(even, swapped) << "stage " << r + 1;
    }
  }
  EXPECT_EQ(static_cast<int>(met.size()), n * (n - 1));
  for (int x : ids)
    for (int y : ids)
      if (x != y) {
        EXPECT_EQ((met[{x, y}]), 1) << x << " -> " << y;
      }
}

INSTANTIATE_TEST_SUITE_P(Sizes, XcallSigScheduleSize, ::testing::Values(1, 2, 3, 4, 5, 6, 15, 64));

TEST(XcallSigSchedule, FiveCpusTenStagesOfTwoPairs) {
  std::vector<Stage> stages = schedule(ids_for(5));
  ASSERT_EQ(stages.size(), 10u);
  for (const Stage& s : stages) EXPECT_EQ(s.size(), 2u);
}

TEST(XcallSigSchedule, NoCpuNoStage) {
  EXPECT_EQ(mp_xcall_sig_nstages(0), 0);
  EXPECT_EQ(mp_xcall_sig_positions(0), 0);
}

// The signal case's count is n (n - 1) pairs of signals: the schedule the
// case runs must hold exactly that many pairs, for even and odd n.
TEST(ResultsCounts, SignalScheduleHoldsEveryOrderedPairOnce) {
  for (int n = 2; n <= 9; n++) {
    std::vector<int> ids(n);
    for (int i = 0; i < n; i++) ids[i] = 100 + i;
    const int m = mp_xcall_sig_positions(n);
    std::vector<int> pos(m + 1);
    mp_xcall_sig_fill_positions(ids.data(), n, pos.data());
    std::vector<mp_xcall_pair> pairs(m / 2 + 1);
    std::set<std::pair<int, int>> seen;
    int total = 0;
    for (int r = 1; r <= mp_xcall_sig_nstages(n); r++) {
      const int k = mp_xcall_sig_stage(pos.data(), m, r, pairs.data());
      total += k;
      for (int i = 0; i < k; i++) seen.insert({pairs[i].master, pairs[i].slave});
    }
    EXPECT_EQ(total, n * (n - 1)) << n;
    EXPECT_EQ(static_cast<int>(seen.size()), n * (n - 1)) << n;
  }
}

// ---------------------------------------------------------------------------
// The verdict: each condition of a passing pair, broken alone, fails it with
// its own reason; beyond the first handler run the count is not judged.

TEST(XcallSigVerdict, EachConditionFailsThePairAlone) {
  const mp_xcall_pair pair = {10, 13};
  const mp_xcall_sig_result good = {.created = 1, .slave_bound = 1, .sent = 500000,
                                    .received = 4000, .slave_off_cpu = 0, .slave_cpu = 13,
                                    .master_cpu_first = 10, .master_cpu_last = 10,
                                    .join_error = 0};
  using V = mp_xcall_sig_verdict;
  struct row {
    const char* what;
    void (*spoil)(mp_xcall_sig_result*);
    V verdict;
  };
  const row rows[] = {
      {"nothing wrong", [](mp_xcall_sig_result*) {}, V::passed},
      {"no signal received", [](mp_xcall_sig_result* r) { r->received = 0; }, V::no_signal},
      {"a single signal received", [](mp_xcall_sig_result* r) { r->received = 1; }, V::passed},
      {"slave not created", [](mp_xcall_sig_result* r) { r->created = 0; }, V::slave_not_created},
      {"slave not bound", [](mp_xcall_sig_result* r) { r->slave_bound = 0; }, V::slave_not_bound},
      {"master started elsewhere", [](mp_xcall_sig_result* r) { r->master_cpu_first = 11; },
       V::off_cpu},
      {"master ended elsewhere", [](mp_xcall_sig_result* r) { r->master_cpu_last = 11; },
       V::off_cpu},
      {"one handler run off the slave CPU", [](mp_xcall_sig_result* r) { r->slave_off_cpu = 1; },
       V::off_cpu},
  };
  for (const row& w : rows) {
    mp_xcall_sig_result r = good;
    w.spoil(&r);
    EXPECT_EQ(mp_xcall_sig_judge(pair, r), w.verdict) << w.what;
    std::string text = mp_xcall_sig_verdict_text(mp_xcall_sig_judge(pair, r));
    EXPECT_EQ(text == "passed", w.verdict == V::passed) << w.what << ": " << text;
  }
  // Roles matter: the same figures judged for the reversed pair put the
  // master off its CPU.
  EXPECT_EQ(mp_xcall_sig_judge({13, 10}, good), V::off_cpu);
}

// ---------------------------------------------------------------------------
// One pair for real.

void expect_pair_on_its_cpus(const mp_xcall_sig_result& r, int a, int b, int nsignals) {
  EXPECT_EQ(r.created, 1);
  EXPECT_EQ(r.slave_bound, 1);
  EXPECT_EQ(r.sent, nsignals);
  EXPECT_GT(r.received, 0);
  EXPECT_LE(r.received, nsignals + 1);  // standard signals merge, never multiply
  EXPECT_EQ(r.slave_off_cpu, 0) << "the slave's handler ran away from CPU " << b;
  EXPECT_EQ(r.slave_cpu, b);
  EXPECT_EQ(r.master_cpu_first, a);
  EXPECT_EQ(r.master_cpu_last, a);
  EXPECT_EQ(r.join_error, 0);
}

TEST(XcallSigPair, SignalsCrossFromMasterCpuToSlaveCpu) {
  std::vector<int> cpus = xcall_test_cpus(2);
  ASSERT_GE(cpus.size(), 2u) << "needs two CPUs";
  xcall_test_select(cpus);
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  for (auto [a, b] : {std::pair{cpus[0], cpus[1]}, std::pair{cpus[1], cpus[0]}}) {
    mp_xcall_sig_result r;
    mp_xcall_sig_pair(a, b, mp_xcall_sig_nsignals, &r);
    SCOPED_TRACE(testing::Message() << "master " << a << " slave " << b);
    expect_pair_on_its_cpus(r, a, b, mp_xcall_sig_nsignals);
  }
  sched_setaffinity(0, sizeof saved, &saved);
}

TEST(XcallSigPair, SameWhenTheRealTimeClassIsRefused) {
  std::vector<int> cpus = xcall_test_cpus(2);
  ASSERT_GE(cpus.size(), 2u) << "needs two CPUs";
  xcall_test_select(cpus);
  int a = cpus[0], b = cpus[1];
  mp_xcall_sig_result r{};
  xcall_child_result child = xcall_run_child(
      [&](int result_fd) {
        xcall_test_drop_privileges();
        go_rt(50, 0, -2);
        mp_xcall_sig_result in_child;
        mp_xcall_sig_pair(a, b, 20000, &in_child);
        (void)!write(result_fd, &in_child, sizeof in_child);
        return 0;
      },
      60, &r, sizeof r);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("Cannot enter the real-time scheduling class RT"), std::string::npos)
      << child.output;
  expect_pair_on_its_cpus(r, a, b, 20000);
}

// ---------------------------------------------------------------------------
// The whole case: one child per pair and stage, markers 31 and 32 for each
// ordered pair, back to time-sharing afterwards.

void run_whole_case(bool drop, xcall_child_result* child) {
  *child = xcall_run_child(
      [&](int) {
        if (drop) xcall_test_drop_privileges();
        int rc = mp_xcall_sig_mtd_run(1, 5, 10);
        int policy = sched_getscheduler(0);
        if (policy != SCHED_OTHER) return 3;
        return rc == 0 ? 0 : 4;  // 4: the method failed a pair
      },
      120, nullptr, 0);
}

void expect_markers_for_every_pair(const std::string& out, const std::vector<int>& cpus) {
  for (int x : cpus)
    for (int y : cpus) {
      if (x == y) continue;
      std::string begin = "master CPU " + std::to_string(x) + " starts signalling slave CPU " +
                          std::to_string(y);
      std::string end =
          "master CPU " + std::to_string(x) + " finished with slave CPU " + std::to_string(y);
      EXPECT_NE(out.find(begin), std::string::npos) << begin << "\n" << out;
      EXPECT_NE(out.find(end), std::string::npos) << end;
    }
}

TEST(XcallSigCase, AllPairsRunAndTheClassReturnsToTimeSharing) {
  std::vector<int> cpus = xcall_test_cpus(3);
  ASSERT_GE(cpus.size(), 2u);
  xcall_test_select(cpus);
  xcall_child_result child;
  run_whole_case(false, &child);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, 0) << child.output;
  expect_markers_for_every_pair(child.output, cpus);
  if (geteuid() == 0) {
    EXPECT_EQ(child.output.find("Cannot enter the real-time"), std::string::npos) << child.output;
  }
  EXPECT_EQ(test_count(child.output, "sent 500000 signals"),
            static_cast<int>(cpus.size() * (cpus.size() - 1)))
      << child.output;
  EXPECT_EQ(test_count(child.output, "on another CPU): passed"),
            static_cast<int>(cpus.size() * (cpus.size() - 1)))
      << child.output;
  // The case's counts are the pairs' own, as their processes counted them:
  // every send the kernel took (the final one of each pair included), and
  // every run of a slave's handler.
  const long long pairs = static_cast<long long>(cpus.size() * (cpus.size() - 1));
  long long received = 0;
  const std::regex pair_line("slave CPU [0-9]+ received ([0-9]+) \\(");
  for (std::sregex_iterator m(child.output.begin(), child.output.end(), pair_line), e; m != e; ++m)
    received += std::stoll((*m)[1].str());
  std::smatch totals;
  const std::regex totals_line("([0-9]+) signals sent, ([0-9]+) received;");
  ASSERT_TRUE(std::regex_search(child.output, totals, totals_line)) << child.output;
  EXPECT_EQ(std::stoll(totals[1].str()), pairs * (mp_xcall_sig_nsignals + 1));
  EXPECT_EQ(std::stoll(totals[2].str()), received);
  EXPECT_GE(received, pairs);
}

TEST(XcallSigCase, GoesOnAsAnOrdinaryUser) {
  std::vector<int> cpus = xcall_test_cpus(2);
  ASSERT_GE(cpus.size(), 2u);
  xcall_test_select(cpus);
  xcall_child_result child;
  run_whole_case(true, &child);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("Cannot enter the real-time scheduling class RT"), std::string::npos)
      << child.output;
  expect_markers_for_every_pair(child.output, cpus);
}

// A pair whose process dies (here: killed from outside during its signals)
// fails the case: the error names the pair and the signal, 8103 follows,
// the method returns 1, and the next stage still runs.
TEST(XcallSigCase, APairKilledFromOutsideFailsTheCase) {
  std::vector<int> cpus = xcall_test_cpus(2);
  ASSERT_GE(cpus.size(), 2u);
  xcall_test_select(cpus);
  bool killed = false;
  xcall_child_result child = xcall_run_child(
      [&](int) { return mp_xcall_sig_mtd_run(1, 5, 10); }, 120, nullptr, 0,
      [&](pid_t pid) {
        std::vector<pid_t> kids = xcall_test_children_of(pid);
        if (kids.empty()) return true;
        kill(kids[0], SIGKILL);
        killed = true;
        return false;
      });
  ASSERT_TRUE(killed);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, 1) << child.output;
  EXPECT_NE(child.output.find("was killed by signal 9"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("Test case MP Xcall Inter-LWP Signal failed"), std::string::npos)
      << child.output;
  // The stage after the killed pair's still ran to its end.
  EXPECT_NE(child.output.find("master CPU " + std::to_string(cpus[1]) + " finished with slave CPU " +
                              std::to_string(cpus[0])),
            std::string::npos)
      << child.output;
}

// A slave that cannot be bound (its CPU does not exist) takes the signals
// on some other CPU: the pair's process says so and ends with 1, which the
// case counts as a pair that did not run.
TEST(XcallSigCase, ASlaveOffItsCpuEndsThePairWithOne) {
  std::vector<int> cpus = xcall_test_cpus(1);
  ASSERT_GE(cpus.size(), 1u);
  xcall_test_select(cpus);
  xcall_child_result child = xcall_run_child(
      [&](int) -> int {
        mp_xcall_pair p = {cpus[0], 1000};
        run_master(&p);  // ends the process
      },
      120, nullptr, 0);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, 1) << child.output;
  EXPECT_NE(child.output.find("slave's"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("arrived on another CPU"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("): failed: not on the pair's CPUs"), std::string::npos)
      << child.output;
}

// One CPU makes no pair: the method says that it needs two and fails.
TEST(XcallSigCase, OneCpuRunsNoPairAndFails) {
  std::vector<int> cpus = xcall_test_cpus(1);
  xcall_test_select(cpus);
  xcall_child_result child;
  run_whole_case(false, &child);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, 4) << child.output;
  EXPECT_EQ(test_count_reports(child.output, 6002), 1) << child.output;
  EXPECT_NE(test_report_text(child.output, 6002).find("MP Xcall Inter-LWP Signal Method"),
            std::string::npos)
      << child.output;
  EXPECT_EQ(child.output.find("starts signalling"), std::string::npos) << child.output;
}

// ---------------------------------------------------------------------------
// A slave that gets no signal, and one kept from waiting until done.

// Holds the slave, as a preemption from "bound" to the end of the sends
// would: it reaches its loop only once done is set, and never waits.
void hold_until_done(const uint32_t* done) {
  while (load_32(done, acquire) == 0) cpu_relax();
}
// Also loses every signal: SIG_IGN discards what is pending.
void hold_and_lose_signals(const uint32_t* done) {
  hold_until_done(done);
  signal(SIGCONT, SIG_IGN);
}

TEST(XcallSigPair, ASlaveHeldUntilDoneStillCountsASignal) {
  std::vector<int> cpus = xcall_test_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  xcall_test_select(cpus);
  mp_xcall_sig_result r{};
  xcall_child_result child = xcall_run_child(
      [&](int result_fd) {
        mp_xcall_sig_slave_hook = hold_until_done;
        mp_xcall_sig_result in_child;
        mp_xcall_sig_pair(cpus[0], cpus[1], 20000, &in_child);
        (void)!write(result_fd, &in_child, sizeof in_child);
        return 0;
      },
      60, &r, sizeof r);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(r.sent, 20000);
  EXPECT_GE(r.received, 1) << child.output;
  EXPECT_EQ(mp_xcall_sig_judge({cpus[0], cpus[1]}, r), mp_xcall_sig_verdict::passed)
      << child.output;
}

// The whole case with slaves that receive nothing: every pair fails, named.
TEST(XcallSigCase, ASlaveThatReceivesNothingFailsItsPairNamed) {
  std::vector<int> cpus = xcall_test_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  xcall_test_select(cpus);
  xcall_child_result child = xcall_run_child(
      [&](int) {
        mp_xcall_sig_slave_hook = hold_and_lose_signals;
        return mp_xcall_sig_mtd_run(1, 5, 10) == 0 ? 0 : 4;
      },
      120, nullptr, 0);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, 4) << child.output;
  for (auto [a, b] : {std::pair{cpus[0], cpus[1]}, std::pair{cpus[1], cpus[0]}}) {
    std::string named = "master CPU " + std::to_string(a) + ", slave CPU " + std::to_string(b) +
                        ": the slave received none of the 500000 signals";
    EXPECT_EQ(test_count(child.output, named), 1) << named << "\n" << child.output;
  }
  EXPECT_EQ(test_count(child.output, "failed: the slave received no signal"), 2) << child.output;
  EXPECT_EQ(test_count_reports(child.output, 8103), 1) << child.output;
}

}  // namespace
