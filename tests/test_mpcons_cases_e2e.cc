// End-to-end runs of the built kaltor with the memory-consistency cases of
// the case table: two CPUs and every CPU, plain and with all five mpcons tones, the
// default run, and a 64 MiB test memory. They load every CPU for minutes,
// so they run only when KALTOR_LONG=1 (the "long" ctest label sets it); a
// time limit (-t) turns a hang into status 124 instead of blocking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mpcons_cases.h"
#include "test_support.h"

namespace {

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  long max_rss_kib = 0;
  double seconds = 0;
  std::string out;
};

// Runs kaltor with args; its output (stdout and stderr) goes to a temporary
// file that is read back. The child's peak RSS comes from wait4.
run_result run_kaltor(const std::vector<std::string>& args) {
  run_result r;
  char path[] = "/tmp/kaltor_mpcons_e2eXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return r;
  unlink(path);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KALTOR_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KALTOR_BINARY, argv.data());
    _exit(127);
  }
  int st = 0;
  struct rusage ru = {};
  wait4(pid, &st, 0, &ru);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  r.seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.max_rss_kib = ru.ru_maxrss;
  char buf[65536];
  ssize_t n;
  off_t off = 0;
  while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
    r.out.append(buf, size_t(n));
    off += n;
  }
  close(fd);
  return r;
}

std::string two_cpus() { return test_two_cpus_item(); }

const char* kTones = "mpcons_tone=AtomicMode+ByteMode+PrefetchMode+ReverseMode+ImmediateMode";

class MpconsCasesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("KALTOR_LONG") == nullptr) GTEST_SKIP() << "long run: set KALTOR_LONG=1";
    if (test_usable_cpus(2).size() < 2) GTEST_SKIP() << "needs two CPUs in the CPU set";
  }
  // Runs the E-cache class (the memory-consistency method among it) with
  // extra sub-options and expects a pass with every case of the table run.
  void expect_cases_pass(const std::string& subopts) {
    run_result r = run_kaltor({"-d", "-t", "1500", "-o", "method=ECacheCoherency," + subopts});
    EXPECT_EQ(r.status, 0) << subopts << "\n" << tail(r.out);
    for (const mpcons_case* c : mpcons_case_table) {
      const std::string line = std::string("Running test case ") + c->name + "\n";
      EXPECT_NE(r.out.find(line), std::string::npos) << subopts << ": " << c->name << " not run";
    }
    EXPECT_EQ(r.out.find("RUN-ERROR"), std::string::npos) << subopts << "\n" << tail(r.out);
    printf("kaltor -o method=ECacheCoherency,%s: status %d, %.1f s, peak RSS %ld KiB\n",
           subopts.c_str(), r.status, r.seconds, r.max_rss_kib);
  }
  static std::string tail(const std::string& s) {
    return s.size() > 6000 ? s.substr(s.size() - 6000) : s;
  }
};

TEST_F(MpconsCasesE2E, TwoCpusPlain) { expect_cases_pass(two_cpus()); }

TEST_F(MpconsCasesE2E, TwoCpusAllTones) { expect_cases_pass(two_cpus() + "," + kTones); }

TEST_F(MpconsCasesE2E, AllCpusPlain) { expect_cases_pass("mpcons_seed=0"); }

TEST_F(MpconsCasesE2E, AllCpusAllTones) { expect_cases_pass(kTones); }

TEST_F(MpconsCasesE2E, TwoCpus64MiB) { expect_cases_pass(two_cpus() + ",mpcons_memsize=64"); }

TEST_F(MpconsCasesE2E, AllCpus64MiB) { expect_cases_pass("mpcons_memsize=64"); }

// The default run: every usable CPU, E-cache and synchronization classes.
// Its peak RSS is printed for the closing note.
TEST_F(MpconsCasesE2E, DefaultRunPasses) {
  run_result r = run_kaltor({"-t", "1500"});
  EXPECT_EQ(r.status, 0) << tail(r.out);
  printf("kaltor (default run): status %d, %.1f s, peak RSS %ld KiB\n", r.status, r.seconds,
         r.max_rss_kib);
  RecordProperty("peak_rss_kib", std::to_string(r.max_rss_kib));
}

TEST_F(MpconsCasesE2E, DefaultRunOnTwoCpusPasses) {
  run_result r = run_kaltor({"-t", "1500", "-o", two_cpus()});
  EXPECT_EQ(r.status, 0) << tail(r.out);
  printf("kaltor -o %s: status %d, %.1f s, peak RSS %ld KiB\n", two_cpus().c_str(), r.status,
         r.seconds, r.max_rss_kib);
}

}  // namespace
