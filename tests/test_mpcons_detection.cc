// What a memory-consistency detection says and how it ends its case: the
// reports name the writer (the reader's predecessor, or the checking thread
// itself) with the CPU that thread noted for itself, and the case ends at
// once, without a barrier time-out after the report. The workers are bound
// the other way round from the launch's plan, so a CPU taken from the plan
// instead of from what the writer noted names the wrong one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kaltor_case.h"
#include "mpcons_cases.h"
#include "mpcons_inject.h"
#include "mpcons_util.h"
#include "mputil.h"
#include "platform.h"
#include "test_kaltor_util.h"

namespace {

// The case of the launch and the CPUs the workers are bound to: ordinal k
// (ring id k + 1) runs on bound[k].
const mpcons_case* g_case = nullptr;
std::vector<int> g_bound;

void bound_worker(mp_thrarg* arg) {
  processor_bind(P_LWPID, P_MYID, g_bound[size_t(arg->ordinal)], nullptr);
  g_case->run(arg);
}

int swapped_launch(const mpcons_case& c, const tstdata* record, int workers) {
  g_case = &c;
  mp_thrarg a = mp_method_arg(1, 5, 10);
  a.data = const_cast<tstdata*>(record);
  return mp_run_thr(bound_worker, &a, mp_glbldatap->selected_ids, workers);
}

// The ring id and CPU a "CPU c (thread t) reports:" header names.
bool header_of(const std::string& text, int* cpu, int* thread) {
  return sscanf(text.c_str(), "CPU %d (thread %d) reports:", cpu, thread) == 2;
}

struct detection_row {
  const char* injection;
  const char* tcase;
  int report;
  int reader;  // the ring id that reports
  int writer;  // the ring id the report names as the writer
};

// drop: ring id 1 drops a store, its successor (id 2) misses the value;
// neighbour: a store-check byte goes next door, and the checking thread
// (either: both check) names itself.
constexpr detection_row kRows[] = {
    {"drop", "MP Cons1", 6123, 2, 1},
    {"neighbour", "MP Cons5", 6125, 0, 0},
};

TEST(MpconsDetection, ReportsNameTheWritersNotedCpuAndTheCaseEndsAtOnce) {
  if (test_select_cpus(2) < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  const int* ids = mp_glbldatap->selected_ids;
  g_bound = {ids[1], ids[0]};
  for (const detection_row& row : kRows) {
    SCOPED_TRACE(row.injection);
    kaltor_case_select_only("MP E-Cache mpcons test method", row.tcase);
    ASSERT_TRUE(mpcons_inject(row.injection));
    mpcons_launch_hook = swapped_launch;
    cons_barrier_seconds_per_thread = 5;  // a barrier that times out after all: within the test
    test_capture cap;
    const auto t0 = std::chrono::steady_clock::now();
    const int r = mp_ecache_mpcons_run(1, 5, 10);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    mpcons_launch_hook = nullptr;
    mpcons_inject_write = nullptr;
    mpcons_inject_st1b_ld1b = nullptr;
    cons_barrier_seconds_per_thread = 120;
    kaltor_case_select_only(nullptr, nullptr);
    const std::string out = cap.text();

    EXPECT_NE(r, 0) << out;
    EXPECT_NE(test_report_text(out, 8103).find(row.tcase), std::string::npos) << out;
    EXPECT_EQ(test_count_reports(out, 6140), 0) << out;
    EXPECT_LT(seconds, 3.0) << out;
    const std::vector<test_report> reps = test_reports(out);
    bool seen = false;
    for (size_t k = 1; k < reps.size(); ++k) {
      if (reps[k].number != row.report) continue;
      seen = true;
      int cpu = -1, thread = -1;
      ASSERT_EQ(reps[k - 1].number, 2116) << out;
      ASSERT_TRUE(header_of(reps[k - 1].text, &cpu, &thread)) << reps[k - 1].text;
      const int reader = row.reader ? row.reader : thread;
      const int writer = row.writer ? row.writer : thread;
      EXPECT_EQ(thread, reader) << out;
      EXPECT_EQ(cpu, g_bound[size_t(reader - 1)]) << out;
      const std::string named = "writer: thread " + std::to_string(writer) + " on CPU " +
                                std::to_string(g_bound[size_t(writer - 1)]) + " ";
      EXPECT_NE(reps[k].text.find(named), std::string::npos) << named << "\n" << reps[k].text;
    }
    EXPECT_TRUE(seen) << out;
  }
}

// The built binary on two CPUs with the faults of the self-test: the run
// ends (its final line) within 3 s of the first missed value, no barrier
// time-out follows, and the report names the writer's CPU beside the
// reader's, both of the selection.
double clock_of(const std::string& line) {
  int h = 0, m = 0;
  double s = 0;
  if (sscanf(line.c_str(), "%*s %d:%d:%lf", &h, &m, &s) != 3) return -1;
  return h * 3600.0 + m * 60.0 + s;
}

TEST(MpconsDetection, InjectedRunsEndWithinThreeSecondsOfTheFirstMissedValue) {
  const std::vector<int> cpus = test_usable_cpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  for (const char* injection : {"order", "drop"}) {
    SCOPED_TRACE(injection);
    char path[] = "/tmp/kaltor_detectXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    const pid_t pid = fork();
    if (pid == 0)
      test_exec_kaltor({"-o", test_cpu_item(cpus) + ",inject=" + injection}, fd, cpus);
    int st = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        FAIL() << "still running after 60 s";
      }
      usleep(10000);
    }
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (ssize_t k; (k = pread(fd, buf, sizeof buf, off)) > 0; off += k) out.append(buf, size_t(k));
    close(fd);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << out;
    EXPECT_EQ(test_count_reports(out, 6140), 0) << out;
    double first = -1, last = -1;
    std::string line;
    for (size_t p = 0, nl; p < out.size(); p = nl + 1) {
      nl = out.find('\n', p);
      if (nl == std::string::npos) nl = out.size();
      line = out.substr(p, nl - p);
      const std::vector<test_report> one = test_reports(line);
      if (one.empty()) continue;
      if (one[0].number == 6123 && first < 0) first = clock_of(line);
      if (one[0].type == "RESULT") last = clock_of(line);
    }
    ASSERT_GE(first, 0) << out;
    ASSERT_GE(last, 0) << out;
    EXPECT_LT(last - first, 3.0) << out;
    const std::vector<test_report> reps = test_reports(out);
    for (size_t k = 1; k < reps.size(); ++k) {
      if (reps[k].number != 6123) continue;
      int cpu = -1, thread = -1;
      ASSERT_TRUE(header_of(reps[k - 1].text, &cpu, &thread)) << reps[k - 1].text;
      EXPECT_TRUE(cpu == cpus[0] || cpu == cpus[1]) << reps[k - 1].text;
      int writer_cpu = -1, writer = -1;
      const size_t at = reps[k].text.find("writer: thread ");
      ASSERT_NE(at, std::string::npos) << reps[k].text;
      ASSERT_EQ(sscanf(reps[k].text.c_str() + at, "writer: thread %d on CPU %d", &writer,
                       &writer_cpu), 2)
          << reps[k].text;
      EXPECT_EQ(writer, thread == 1 ? 2 : thread - 1) << reps[k].text;
      EXPECT_TRUE(writer_cpu == cpus[0] || writer_cpu == cpus[1]) << reps[k].text;
      break;
    }
  }
}

}  // namespace
