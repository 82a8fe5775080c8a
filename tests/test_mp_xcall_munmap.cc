// The munmap cross-call method with a shortened run time: the timer ends a
// worker with status 0, a worker killed by a signal fails the case (8103),
// the reported total is the sum of the workers' counts, failed mappings are
// not a pass, and the zero device belongs to the method run and its cleanup.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "mp_xcall_munmap.h"
#include "platform_hwerr.h"
#include "test_mp_xcall_util.h"
#include "xcall_support.h"

namespace {

TEST(XcallTimer, AlarmsEndWithZeroOtherSignalsWithOne) {
  EXPECT_EXIT(mp_xcall_timer_hdlr(SIGALRM), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(mp_xcall_timer_hdlr(SIGVTALRM), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(mp_xcall_timer_hdlr(SIGUSR1), ::testing::ExitedWithCode(1), "");
}

class XcallWorker : public ::testing::TestWithParam<bool> {};

TEST_P(XcallWorker, TimerEndsItWithStatusZero) {
  std::vector<int> cpus = xcall_test_cpus(2);
  xcall_test_select(cpus);
  bool read = GetParam();
  double t0 = xcall_test_now();
  xcall_child_result child = xcall_run_child(
      [&](int) {
        mp_xcall_munmap_seconds = 1;
        mp_xcall_munmap_devzero_fd = open("/dev/zero", O_RDONLY);
        mp_thrarg arg{};
        arg.cpuid = cpus[0];
        if (read) mp_xcall_munmap_read_run(&arg);
        mp_xcall_munmap_run(&arg);
        return 99;  // not reached: the timer ends the process
      },
      20, nullptr, 0);
  double elapsed = xcall_test_now() - t0;
  ASSERT_TRUE(child.exited) << "signal " << child.signal << "\n" << child.output;
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, XcallWorker, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "read" : "plain"; });

// "<case> worker <i> (pid <p>): <u> unmaps, <f> failed mappings" and
// "Num unmaps <total>", in output order.
struct case_counts {
  std::string name;
  long worker_sum = 0;
  int workers = 0;
};

std::vector<case_counts> parse_cases(const std::string& out, std::vector<long>* totals) {
  std::vector<case_counts> cases;
  std::regex worker_re(R"((MP Xcall munmap(?: read)?) worker (\d+) \(pid \d+\): (\d+) unmaps)");
  std::regex total_re(R"(Num unmaps (\d+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), worker_re);
       it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    if (cases.empty() || cases.back().name != name) cases.push_back({name, 0, 0});
    cases.back().worker_sum += std::stol((*it)[3]);
    cases.back().workers++;
  }
  for (auto it = std::sregex_iterator(out.begin(), out.end(), total_re);
       it != std::sregex_iterator(); ++it)
    totals->push_back(std::stol((*it)[1]));
  return cases;
}

TEST(XcallMunmapMethod, BothCasesPassAndTheTotalIsTheWorkersSum) {
  std::vector<int> cpus = xcall_test_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  xcall_test_select(cpus);
  int n = 3 * static_cast<int>(cpus.size());
  xcall_child_result child = xcall_run_child(
      [&](int) {
        mp_xcall_munmap_seconds = 2;
        int rc = mp_xcall_munmap_mtd_run(1, 5, 10);
        // The descriptor stays open until the cleanup closes it.
        if (fcntl(mp_xcall_munmap_devzero_fd, F_GETFD) < 0) return 40;
        int fd = mp_xcall_munmap_devzero_fd;
        if (mp_xcall_munmap_mtd_cleanup(-1) != 0) return 41;
        if (mp_xcall_munmap_devzero_fd != -1 || fcntl(fd, F_GETFD) >= 0) return 42;
        return rc;
      },
      60, nullptr, 0);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, 0) << child.output;

  std::vector<long> totals;
  std::vector<case_counts> cases = parse_cases(child.output, &totals);
  ASSERT_EQ(cases.size(), 2u) << child.output;
  ASSERT_EQ(totals.size(), 2u) << child.output;
  EXPECT_EQ(cases[0].name, "MP Xcall munmap");
  EXPECT_EQ(cases[1].name, "MP Xcall munmap read");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(cases[i].workers, n) << cases[i].name;
    EXPECT_GT(totals[i], 0) << cases[i].name;
    EXPECT_EQ(totals[i], cases[i].worker_sum) << cases[i].name;
  }
  EXPECT_EQ(test_count(child.output, "Spawning test case"), 2 * n);
}

TEST(XcallMunmapMethod, AKilledWorkerFailsTheCaseAndSkipsTheOther) {
  std::vector<int> cpus = xcall_test_cpus(2);
  xcall_test_select(cpus);
  bool killed = false;
  xcall_child_result child = xcall_run_child(
      [&](int) {
        mp_xcall_munmap_seconds = 4;
        return mp_xcall_munmap_mtd_run(1, 5, 10);
      },
      60, nullptr, 0,
      [&](pid_t pid) {
        // Wait until the workers are in their loops, then kill one.
        std::vector<pid_t> kids = xcall_test_children_of(pid);
        if (kids.size() < 3 * cpus.size()) return true;
        usleep(500000);
        kill(kids[1], SIGKILL);
        killed = true;
        return false;
      });
  ASSERT_TRUE(killed);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, 1) << child.output;  // the method returns the one killed worker
  EXPECT_NE(child.output.find("Test case MP Xcall munmap failed"), std::string::npos)
      << child.output;
  EXPECT_EQ(child.output.find("MP Xcall munmap read"), std::string::npos) << child.output;
  EXPECT_EQ(child.output.find("Num unmaps"), std::string::npos) << child.output;
}

TEST(XcallMunmapMethod, FailedMappingsAreReportedOnceAndFailTheCase) {
  std::vector<int> cpus = xcall_test_cpus(2);
  xcall_test_select(cpus);
  int n = static_cast<int>(cpus.size());
  mp_xcall_munmap_tally tally{};
  xcall_child_result child = xcall_run_child(
      [&](int fd) {
        mp_xcall_munmap_seconds = 1;
        mp_xcall_munmap_devzero_fd = -1;  // every mapping fails with EBADF
        mp_thrarg record{};
        record.enable = 1;
        record.cpuid = -1;
        int rc = mp_xcall_munmap_case(&mp_xcall_munmap_cases[0], &record, n, &tally);
        (void)!write(fd, &tally, sizeof tally);
        return rc;
      },
      30, &tally, sizeof tally);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, n) << child.output;
  EXPECT_EQ(tally.killed, 0);
  EXPECT_EQ(tally.unmaps, 0);
  EXPECT_GT(tally.failed_maps, n);
  EXPECT_EQ(test_count(child.output, "mmap failed: Bad file descriptor"), n) << child.output;
  EXPECT_NE(child.output.find("could not map the zero device"), std::string::npos);
}

// A companion that cannot be created leaves its worker's unmaps without a
// second CPU to invalidate: each such worker fails in its slot, and so the
// case, although every worker mapped and unmapped until its timer.
int refuse_thread(void*, size_t, void* (*)(void*), void*, long, thread_t*) { return EAGAIN; }

TEST(XcallMunmapMethod, ACompanionThatCannotBeCreatedFailsTheCase) {
  std::vector<int> cpus = xcall_test_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  xcall_test_select(cpus);
  int n = 3 * static_cast<int>(cpus.size());
  mp_xcall_munmap_tally tally{};
  xcall_child_result child = xcall_run_child(
      [&](int fd) {
        mp_xcall_munmap_seconds = 1;
        mp_xcall_munmap_thr_create = refuse_thread;
        mp_xcall_munmap_devzero_fd = open("/dev/zero", O_RDONLY);
        mp_thrarg record{};
        record.enable = 1;
        record.cpuid = -1;
        int rc = mp_xcall_munmap_case(&mp_xcall_munmap_cases[1], &record, n, &tally);
        (void)!write(fd, &tally, sizeof tally);
        return rc;
      },
      30, &tally, sizeof tally);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, n) << child.output;
  EXPECT_EQ(tally.killed, 0);
  EXPECT_GT(tally.unmaps, 0);
  EXPECT_EQ(tally.failed_maps, 0);
  EXPECT_EQ(tally.setup_failures, n);
  EXPECT_EQ(test_count(child.output, "thr_create failed: Resource temporarily unavailable"), n)
      << child.output;
  EXPECT_NE(child.output.find("workers ran without their cross-CPU set-up"), std::string::npos)
      << child.output;
}

// One CPU gives the companions no other CPU: the method says it needs two
// and fails without starting a worker.
TEST(XcallMunmapMethod, OneCpuFailsWithoutRunning) {
  std::vector<int> cpus = xcall_test_cpus(1);
  xcall_test_select(cpus);
  xcall_child_result child = xcall_run_child(
      [&](int) { return mp_xcall_munmap_mtd_run(1, 5, 10); }, 30, nullptr, 0);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, 1) << child.output;
  EXPECT_EQ(test_count_reports(child.output, 6002), 1) << child.output;
  EXPECT_EQ(test_count(child.output, "Spawning test case"), 0) << child.output;
}

// The companions make the read case's unmaps interrupt another CPU. Other
// work on the same CPUs (a real-time signal pair above all) can starve the
// companions, so this runs only from its serial ctest entry (xcall.cmake).
// Its tolerance: that entry keeps the suite's own runs off these CPUs, but
// not the rest of a shared machine (ctest -j4 on four CPUs, other jobs),
// and a companion descheduled for most of a 2 s run leaves its unmaps with
// nothing to interrupt. So the case gets up to three runs, and one of them
// must reach the count that a machine with these two CPUs free gives
// (thousands a second; the bound is 1000 over the run). A companion that
// never runs, or unmaps that never need a cross-call, fail all three.
TEST(XcallMunmapTlb, ReadCaseMakesShootdownsOnTheCompanionsCpus) {
  if (getenv("KALTOR_XCALL_SERIAL") == nullptr) GTEST_SKIP() << "runs as xcall_tlb_shootdowns";
  std::vector<int> all = xcall_test_cpus(1024);
  if (all.size() < 2) GTEST_SKIP() << "needs two CPUs";
  if (xcall_tlb_shootdowns() < 0) GTEST_SKIP() << "no TLB line in /proc/interrupts";
  xcall_test_select({all[all.size() - 2], all[all.size() - 1]});
  constexpr int kRuns = 3;
  constexpr long long kBound = 1000;
  std::string counts;
  bool reached = false;
  for (int run = 0; run < kRuns && !reached; run++) {
    mp_xcall_munmap_tally tally{};
    xcall_child_result child = xcall_run_child(
        [&](int fd) {
          mp_xcall_munmap_seconds = 2;
          mp_xcall_munmap_devzero_fd = open("/dev/zero", O_RDONLY);
          mp_thrarg record{};
          record.enable = 1;
          record.cpuid = -1;
          int rc = mp_xcall_munmap_case(&mp_xcall_munmap_cases[1], &record, 6, &tally);
          (void)!write(fd, &tally, sizeof tally);
          return rc;
        },
        30, &tally, sizeof tally);
    ASSERT_TRUE(child.exited) << child.output;
    EXPECT_EQ(child.status, 0) << child.output;
    EXPECT_GT(tally.unmaps, 0);
    counts += (counts.empty() ? "" : ", ") + std::to_string(tally.tlb_shootdowns) + " for " +
              std::to_string(tally.unmaps) + " unmaps";
    // As each unmap waits for the companion to have touched the page on its
    // CPU, nearly one an unmap (0.99 measured; 0.06 before the hand-over).
    reached = tally.tlb_shootdowns > kBound &&
              static_cast<double>(tally.tlb_shootdowns) > 0.5 * static_cast<double>(tally.unmaps);
  }
  EXPECT_TRUE(reached) << "TLB shootdowns of " << kRuns << " runs: " << counts;
}

// No descriptor left for the zero device: the method says why, runs no
// worker and fails.
TEST(XcallMunmapMethod, ZeroDeviceThatCannotBeOpenedIsReported) {
  std::vector<int> cpus = xcall_test_cpus(2);
  xcall_test_select(cpus);
  xcall_child_result child = xcall_run_child(
      [&](int) {
        int lowest = dup(0);  // every descriptor below it is in use
        if (lowest < 0) return 50;
        close(lowest);
        rlimit lim = {static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 51;
        return mp_xcall_munmap_mtd_run(1, 5, 10) == EMFILE ? 0 : 52;
      },
      60, nullptr, 0);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("open /dev/zero failed"), std::string::npos) << child.output;
  EXPECT_EQ(child.output.find("Spawning test case"), std::string::npos) << child.output;
}

TEST(XcallMunmapMethod, CleanupWithoutARunClosesNothing) {
  int saved = mp_xcall_munmap_devzero_fd;
  mp_xcall_munmap_devzero_fd = -1;
  EXPECT_EQ(mp_xcall_munmap_mtd_cleanup(-1), 0);
  EXPECT_EQ(mp_xcall_munmap_devzero_fd, -1);
  mp_xcall_munmap_devzero_fd = saved;
}

TEST(XcallMunmapMethod, ShippedRunTimeIsTwoMinutes) {
  // Every test above shortens it in a child process only.
  EXPECT_EQ(mp_xcall_munmap_seconds, 120);
}

TEST(XcallTlbCount, SumsTheTlbLineOfEveryCpu) {
  char path[] = "/tmp/kaltor_xcall_intrXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] =
      "           CPU0       CPU1       CPU2\n"
      "  0:         44          0          0  IR-IO-APIC    2-edge      timer\n"
      "NMI:          1          2          3   Non-maskable interrupts\n"
      "TLB:        737        616    1000000   TLB shootdowns\n"
      "TRM:          0          0          0   Thermal event interrupts\n";
  ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fd);
  EXPECT_EQ(xcall_tlb_shootdowns(path), 737 + 616 + 1000000);
  fd = open(path, O_WRONLY | O_TRUNC);
  ASSERT_EQ(write(fd, "NMI: 1 2\n", 9), 9);
  close(fd);
  EXPECT_EQ(xcall_tlb_shootdowns(path), -1);
  unlink(path);
  EXPECT_EQ(xcall_tlb_shootdowns("/nonexistent/interrupts"), -1);
  EXPECT_GE(xcall_tlb_shootdowns(), 0);  // this kernel has the line
}

// A read case that made no shootdown on the companions' CPUs (a
// /proc/interrupts that never rises, as under a hypervisor that flushes
// without interrupts) says so in a notice, and still passes; the plain case,
// which touches no page, says nothing. Both carry the counts in their
// records.
TEST(XcallMunmapMethod, ReadCaseWithoutShootdownsSaysSoAndPasses) {
  std::vector<int> cpus = xcall_test_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  xcall_test_select(cpus);
  char dir[] = "/tmp/kaltor_xcall_quietXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string proc = std::string(dir) + "/proc";
  ASSERT_EQ(mkdir(proc.c_str(), 0700), 0);
  FILE* f = fopen((proc + "/interrupts").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "           CPU%d       CPU%d\nRES:   7   9   Rescheduling interrupts\nTLB:   3   "
             "4   TLB shootdowns\n", cpus[0], cpus[1]);
  fclose(f);
  xcall_child_result child = xcall_run_child(
      [&](int) {
        mp_xcall_munmap_seconds = 1;
        platform_hwerr_set_root(dir);
        return mp_xcall_munmap_mtd_run(1, 5, 10);
      },
      60, nullptr, 0);
  unlink((proc + "/interrupts").c_str());
  rmdir(proc.c_str());
  rmdir(dir);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.status, 0) << child.output;
  ASSERT_EQ(test_count_reports(child.output, 8302), 1) << child.output;
  EXPECT_NE(test_report_text(child.output, 8302)
                .find("Test case MP Xcall munmap read made no TLB shootdown interrupt on the "
                      "companions' CPUs in its "),
            std::string::npos)
      << child.output;
  EXPECT_EQ(test_count(child.output, "0 TLB shootdown interrupts on the selected CPUs"), 2)
      << child.output;
}

// The interrupts a case made are counted on its CPUs only, from the TLB
// and RES lines, whatever columns the header gives the CPUs.
TEST(XcallIrqCount, TlbAndRescheduleLinesOnTheSelectedCpusOnly) {
  char dir[] = "/tmp/kaltor_xcall_irqXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string proc = std::string(dir) + "/proc";
  ASSERT_EQ(mkdir(proc.c_str(), 0700), 0);
  auto write = [&](const char* text) {
    FILE* f = fopen((proc + "/interrupts").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
  };
  write("           CPU0       CPU2       CPU5       CPU7\n"
        "RES:        10         20         30         40   Rescheduling interrupts\n"
        "TLB:         1          2          3          4   TLB shootdowns\n");
  platform_hwerr_set_root(dir);
  const int ids[] = {2, 7, 9};  // CPU 9 has no column: adds nothing
  const xcall_irq_counts before = xcall_irq_read(ids, 3);
  EXPECT_EQ(before.res, 60);
  EXPECT_EQ(before.tlb, 6);
  write("           CPU0       CPU2       CPU5       CPU7\n"
        "RES:       999         25         30        140   Rescheduling interrupts\n"
        "TLB:         1        502          3       1004   TLB shootdowns\n");
  long long tlb = 0, res = 0;
  xcall_irq_rise(before, xcall_irq_read(ids, 3), &tlb, &res);
  EXPECT_EQ(tlb, 1500);
  EXPECT_EQ(res, 105);
  // A kernel without the RES line: that count is not known, the other is.
  write("           CPU0       CPU2\nTLB:  5  6   TLB shootdowns\n");
  const xcall_irq_counts partial = xcall_irq_read(ids, 3);
  EXPECT_EQ(partial.res, -1);
  EXPECT_EQ(partial.tlb, 6);
  xcall_irq_rise(before, partial, &tlb, &res);
  EXPECT_EQ(res, -1);
  EXPECT_EQ(tlb, 0);
  platform_hwerr_set_root(nullptr);
  unlink((proc + "/interrupts").c_str());
  rmdir(proc.c_str());
  rmdir(dir);
}

}  // namespace
